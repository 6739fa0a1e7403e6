#pragma once

// Fits the hubs' connections to the descriptors they may hold
// (DescriptorBudget).
//
// Paces the connects of a round: at most `limit` attempts are in flight at
// once (each holds a socket while it resolves, connects and sets up TLS); the
// others wait for their turn, holding no descriptor. Hubs whose last attempt
// did not fail go first, the one that asked last first, so that a hub added
// later is not queued behind every hub that does not answer (each may take
// the whole connect time-out); hubs that keep failing follow in the order they
// asked.
//
// Counts the connected hubs: each holds a place (its socket and eventfds),
// at most `places` at once; a hub that connects when none is left is refused.
//
// Threads: the connect threads wait in take(); the close of a connection (main
// thread) ends its thread's wait through wake(). One lock, a leaf: nothing is
// taken under it, and a waiter holds nothing else.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

class StopSignal;

class ConnectPacer {
public:
    ConnectPacer(std::size_t limit, std::size_t places);
    ConnectPacer(const ConnectPacer&) = delete;
    ConnectPacer& operator=(const ConnectPacer&) = delete;

    // One attempt's place in flight, given back when it goes (or on release()).
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : pacer_(other.pacer_) { other.pacer_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        explicit operator bool() const { return pacer_ != nullptr; }
        void release();

    private:
        friend class ConnectPacer;
        explicit Turn(ConnectPacer* pacer) : pacer_(pacer) {}
        ConnectPacer* pacer_ = nullptr;
    };

    // Waits for a turn; `retry`: the hub's last attempt failed. An empty turn
    // once `stop` is raised (and wake() called for it).
    Turn take(const StopSignal& stop, bool retry);
    // Ends the wait of the thread that waits with `stop`, once it is raised.
    void wake(const StopSignal& stop);

    // A place for a connected hub; false when every place is held.
    bool takePlace();
    void leavePlace();

    std::size_t inFlight() const;
    std::size_t waiting() const;
    std::size_t placesTaken() const;

private:
    struct Waiter {
        explicit Waiter(const StopSignal* s) : stop(s) {}
        const StopSignal* stop;
        bool granted = false;
        std::condition_variable ready;
    };

    void giveBack();
    // Hands free turns to the first waiters. mutex_ held.
    void grant();

    const std::size_t limit_;
    const std::size_t places_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;          // mutex_
    std::size_t placesTaken_ = 0;    // mutex_
    std::deque<Waiter*> fresh_;      // mutex_
    std::deque<Waiter*> retries_;    // mutex_
};
