#pragma once

// The one signal that stops every thread of a hub connection. raise() sets a
// flag, for loops that look between calls, ends every timed sleep, and makes
// an eventfd readable for good, so that every poll() that includes it returns:
// a socket wait or the writer's wait for its queue. Any thread may raise it,
// and more than once.
//
// A Deferred signal makes its eventfd only when arm() runs (a connection that
// has connected), so that a hub that is still connecting, or waits for its
// close, holds no descriptor for it. Until then a wait for a descriptor looks
// at the flag every 100 ms; whoever raises it also shuts that descriptor down
// where the wait must end at once.

#include "core/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// An eventfd (CLOEXEC, non-blocking), or none once the failure is logged:
// failures that repeat are logged once and then summed up.
UniqueFd makeEventFd();

class StopSignal {
public:
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    enum class Fd { Now, Deferred };

    explicit StopSignal(Fd when = Fd::Now);
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Makes the eventfd of a Deferred signal (once; before the threads that
    // wait on it start). False when it could not be made.
    bool arm();
    void raise();
    bool raised() const { return raised_.load(); }

    // Waits until `fd` is ready for `events` (fd -1: for nothing), the timeout
    // passes (-1: never) or the signal is raised; a raised signal wins over a
    // ready fd. Failed: poll() failed, errno tells why.
    Wait wait(int fd, short events, int timeoutMs) const;
    // Sleeps for `delay`; false when the signal ended the sleep.
    bool sleepFor(std::chrono::milliseconds delay) const;

private:
    std::atomic<bool> raised_{false};
    UniqueFd owned_;             // the eventfd, once made
    std::atomic<int> fd_{-1};    // its number, for raise() on any thread
    mutable std::mutex sleepMutex_;
    mutable std::condition_variable sleepers_; // timed sleeps; raise() ends them
};
