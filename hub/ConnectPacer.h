#pragma once

// Fits the hubs' connections to the descriptors they may hold
// (DescriptorBudget).
//
// Counts the places of connected hubs: at most `places` at once, each holding
// a socket and two eventfds. A connect begins only with a place of its own, so
// a hub past the bound is never connected: it waits, holding no descriptor,
// until a place frees. A connect that fails gives its place back; one that
// starts its connection keeps it (Turn::keepPlace) until the connection goes.
//
// Paces the connects: at most `limit` attempts are in flight at once (each
// holds a socket while it resolves, connects and sets up TLS). The waiters go
// in this order:
// - those that have waited for a place, the one that has waited longest first:
//   a hub that just had a session asks again behind them, so at the bound
//   every hub gets its turn in a round;
// - those whose last attempt did not fail, the one that asked last first, so
//   that a hub added later is not queued behind every hub that does not answer
//   (each may take the whole connect time-out);
// - those that keep failing, in the order they asked.
// A waiter that finds every place held joins the first group.
//
// Threads: the connect threads wait in take(); the close of a connection (main
// thread) ends its thread's wait through wake(). One lock, a leaf: nothing is
// taken under it, and a waiter holds nothing else (the call that tells of a
// wait for a place runs without it).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class StopSignal;

class ConnectPacer {
public:
    ConnectPacer(std::size_t limit, std::size_t places);
    ConnectPacer(const ConnectPacer&) = delete;
    ConnectPacer& operator=(const ConnectPacer&) = delete;

    // One attempt's turn in flight and its place, given back when it goes (or
    // on release()); the place stays held once kept.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : pacer_(other.pacer_), place_(other.place_) { other.pacer_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        explicit operator bool() const { return pacer_ != nullptr; }
        // The place is the caller's from now on, left with leavePlace().
        void keepPlace() { place_ = false; }
        void release();

    private:
        friend class ConnectPacer;
        explicit Turn(ConnectPacer* pacer) : pacer_(pacer) {}
        ConnectPacer* pacer_ = nullptr;
        bool place_ = true; // the place goes back with the turn
    };

    // Waits for a turn and a place; `retry`: the hub's last attempt failed.
    // `noPlace` is called once, without the lock, when the wait is for a
    // place. An empty turn once `stop` is raised (and wake() called for it).
    Turn take(const StopSignal& stop, bool retry, const std::function<void()>& noPlace = nullptr);
    // Ends the wait of the thread that waits with `stop`, once it is raised.
    void wake(const StopSignal& stop);

    // A place now, for a hub that is connected already (it connected to us);
    // false when every place is held.
    bool takePlace();
    void leavePlace();

    std::size_t inFlight() const;
    std::size_t waiting() const;
    // Of those waiting, how many have waited for a place.
    std::size_t waitingForPlace() const;
    std::size_t placesTaken() const;

private:
    struct Waiter {
        explicit Waiter(const StopSignal* s) : stop(s) {}
        const StopSignal* stop;
        std::deque<Waiter*>* queue = nullptr;
        bool granted = false;
        bool noPlace = false; // has waited for a place
        bool told = false;    // noPlace has been called
        std::condition_variable ready;
    };

    void giveBack(bool place);
    // Hands free turns and places to the first waiters; when no place is left,
    // the others wait for one. mutex_ held.
    void grant();

    const std::size_t limit_;
    const std::size_t places_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;           // mutex_
    std::size_t placesTaken_ = 0;     // mutex_: kept, and those of turns
    std::deque<Waiter*> placeWaits_;  // mutex_: the longest wait first
    std::deque<Waiter*> fresh_;       // mutex_: the last asked first
    std::deque<Waiter*> retries_;     // mutex_: the first asked first
};
