#pragma once

// The memory of frames that are still arriving, and of the long messages
// they become until those have been handled, bounded across every hub
// connection of the process.
//
// A body of up to kAllowance bytes is read without asking: each connection
// may hold that much of its own, so that a hub's ordinary messages go through
// however many other hubs are half-way through big frames. A longer body first
// takes its whole size from the shared budget, waiting in turn (first come,
// first served) while the budget is used up; its reader then stops reading, so
// TCP holds that hub back. So does a frame whose message is longer than
// kAllowance: the message's size is taken with the body's, before the body is
// read, and stays taken (a FrameShare) until the protocol handler is done
// with the message. A reader never waits while it holds part of the budget
// (what its handler holds is given back without any reader), so readers
// cannot wait for each other in a circle. The memory itself is taken as the
// bytes arrive (FrameBody), never from the announced size.
//
// Threads: the connections' readers take and return; close() wakes the
// waiters after it has raised its stop signal. `mutex_` is a leaf lock.

#include "hub/StreamTransport.h"
#include "wire/MessageFormat.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class StopSignal;

class FrameBudget {
public:
    // Body bytes that one connection may hold outside the shared budget (a
    // 64 KiB transfer with its header fits).
    static constexpr size_t kAllowance = 128 * 1024;
    // The shared budget of the process: at least one frame of the largest size.
    static constexpr size_t kSharedBytes = 64 * 1024 * 1024;

    explicit FrameBudget(size_t sharedBytes);
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // The budget of every hub connection.
    static FrameBudget& process();

    // Takes `bytes` (at most the whole budget) once they are free and every
    // reader that asked earlier has been served. While it waits it calls
    // `waiting` as the wait starts, then four times a second, with false, and
    // once more as the wait ends, with true. False, with nothing taken, once
    // `stop` is raised (see wakeAll).
    bool acquire(size_t bytes, const StopSignal& stop, const std::function<void(bool ended)>& waiting);
    void release(size_t bytes);
    // Has every waiter look at its stop signal again: call after a raise.
    void wakeAll();

    size_t capacity() const { return capacity_; }
    // Shared bytes taken by bodies being read.
    size_t taken() const;
    // Readers waiting for the shared budget.
    size_t waiting() const;
    // Memory that bodies being read hold now, allowances included.
    size_t heldBytes() const { return held_.load(); }

private:
    friend class FrameBody;
    void addHeld(size_t bytes) { held_ += bytes; }
    void removeHeld(size_t bytes) { held_ -= bytes; }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t taken_ = 0;            // mutex_
    uint64_t nextTicket_ = 0;     // mutex_
    std::deque<uint64_t> queue_;  // mutex_: tickets of the waiters, oldest first
    std::atomic<size_t> held_{0};
};

// A part of the budget that a long message holds until it has been handled;
// given back when it ends. Move-only.
class FrameShare {
public:
    FrameShare() = default;
    FrameShare(FrameBudget& budget, size_t bytes) : budget_(bytes != 0 ? &budget : nullptr), bytes_(bytes) {}
    ~FrameShare() { reset(); }
    FrameShare(FrameShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_)
    {
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    FrameShare& operator=(FrameShare&& other) noexcept
    {
        if (this != &other) {
            reset();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            other.budget_ = nullptr;
            other.bytes_ = 0;
        }
        return *this;
    }
    FrameShare(const FrameShare&) = delete;
    FrameShare& operator=(const FrameShare&) = delete;

    size_t bytes() const { return bytes_; }
    // Gives the part back now.
    void reset()
    {
        if (budget_ != nullptr)
            budget_->release(bytes_);
        budget_ = nullptr;
        bytes_ = 0;
    }

private:
    FrameBudget* budget_ = nullptr;
    size_t bytes_ = 0;
};

// The body of one frame at a time for one connection's reader: a block that
// grows as the bytes arrive (to at most twice what has arrived, or 64 KiB),
// under the budget's rules above.
class FrameBody {
public:
    explicit FrameBody(FrameBudget& budget) : budget_(budget) {}
    ~FrameBody() { release(); }
    FrameBody(const FrameBody&) = delete;
    FrameBody& operator=(const FrameBody&) = delete;

    // Reads the body of `frame` (withinLimits) into the block: Done, or how
    // the stream ended (Closed also when the stop was raised, before or while
    // it waited for the budget). Calls `waiting` while it waits for the budget.
    // A message longer than kAllowance takes its part of the budget together
    // with the body's; takeShare() hands it on with the message.
    IoResult read(StreamTransport& transport, const StopSignal& stop, const FrameHeader& frame,
                  const std::function<void(bool ended)>& waiting);
    // The part of the budget that the frame's message holds (none for a short
    // one); finish() no longer gives it back.
    FrameShare takeShare();
    // The bytes read.
    const uint8_t* data() const { return block_.get(); }
    // The block of an uncompressed body, exactly the body's size, for the
    // message handed on; the frame is done.
    HubMessage take();
    // Done with the frame: returns its part of the budget and frees a block
    // that is not small enough to keep for the next frame.
    void finish();
    // Done with the frame and with the block, whatever its size.
    void release()
    {
        finish();
        freeBlock();
    }

    // Memory kept between frames.
    static constexpr size_t kKeep = 16 * 1024;
    // The first piece of a longer body.
    static constexpr size_t kFirstPiece = 64 * 1024;

private:
    bool growTo(size_t size);
    void freeBlock();

    FrameBudget& budget_;
    HubMessage block_;
    size_t capacity_ = 0;
    size_t size_ = 0;   // of the body in hand
    size_t shared_ = 0;  // taken from the shared budget for the frame in hand
    size_t message_ = 0; // the part of shared_ that its message holds
};
