#pragma once

// A bound on the rate of log lines that others can cause (callers of the
// command pipes, hubs). Lines come from a bucket of `burst` that refills one
// line every `refill`; a line that finds it empty is not logged but counted,
// and the count goes with the next line that is logged. A limiter may share
// an overall one with others: a line is then logged only when both have room,
// and takes from both, so the overall one bounds them all together while each
// counts the lines of its own that were left out.
//
// Threads: any. Each limiter's mutex guards its bucket and count; a limiter
// holds its own while it takes the overall one's, never the other way round.

#include <chrono>
#include <functional>
#include <mutex>

class LogRateLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A full bucket. The overall limiter (if any) outlives this one.
    LogRateLimit(unsigned burst, std::chrono::steady_clock::duration refill, LogRateLimit* overall = nullptr,
                 Clock clock = Clock());
    LogRateLimit(const LogRateLimit&) = delete;
    LogRateLimit& operator=(const LogRateLimit&) = delete;

    // Whether a line may be logged now. If so, `unlogged` gets the number of
    // lines left out since the last one allowed, and that count starts anew;
    // if not, the line is counted.
    bool allow(unsigned long& unlogged);
    // Lines left out and not yet told; the count starts anew (for a last line).
    unsigned long takeUnlogged();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    TimePoint now() const;
    // Refills by the time gone since the last look; true when a line fits.
    bool hasRoom(TimePoint at);
    // Takes one line from a bucket that has room; false (nothing taken) when it has none.
    bool takeOne(TimePoint at);

    const Duration cost_;     // one line
    const Duration capacity_; // `burst` lines
    LogRateLimit* const overall_;
    const Clock clock_;
    std::mutex mutex_;
    Duration credit_;              // mutex_
    TimePoint refilled_{};         // mutex_
    bool started_ = false;         // mutex_
    unsigned long unlogged_ = 0;   // mutex_
};
