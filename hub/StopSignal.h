#pragma once

// The one signal that stops every thread of a hub connection. raise() sets a
// flag, for loops that look between calls, and makes an eventfd readable for
// good, so that every poll() that includes it returns: a socket wait, a timed
// sleep or the writer's wait for its queue. Any thread may raise it, and more
// than once.

#include "core/UniqueFd.h"

#include <atomic>
#include <chrono>

class StopSignal {
public:
    enum class Wait { Ready, TimedOut, Stopped, Failed };

    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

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
    UniqueFd fd_; // the eventfd; without one, waits look at the flag every 100 ms
};
