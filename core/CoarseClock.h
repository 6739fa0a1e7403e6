#pragma once

// A monotonic clock read from the kernel's tick-time data in the vDSO: no
// system call and no hardware clock read, where a fine clock may need both
// (an HPET clock source in a virtual machine). It moves in scheduler ticks,
// a few milliseconds, which is plenty for timeouts of seconds.

#include <chrono>
#include <cstdint>
#include <ctime>

struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }

    // Milliseconds on the CLOCK_MONOTONIC time line (the one steady_clock uses here).
    static int64_t millis() noexcept
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    }
};
