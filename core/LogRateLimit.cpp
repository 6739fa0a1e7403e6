#include "core/LogRateLimit.h"

#include <algorithm>
#include <utility>

LogRateLimit::LogRateLimit(unsigned burst, std::chrono::steady_clock::duration refill, LogRateLimit* overall,
                           Clock clock)
    : cost_(std::max(refill, Duration(1))),
      capacity_(cost_ * std::max(burst, 1u)),
      overall_(overall),
      clock_(std::move(clock)),
      credit_(capacity_)
{
}

LogRateLimit::TimePoint LogRateLimit::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

bool LogRateLimit::hasRoom(TimePoint at)
{
    if (started_ && at > refilled_)
        credit_ = std::min(capacity_, credit_ + (at - refilled_));
    if (!started_ || at > refilled_)
        refilled_ = at;
    started_ = true;
    return credit_ >= cost_;
}

bool LogRateLimit::takeOne(TimePoint at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasRoom(at))
        return false;
    credit_ -= cost_;
    return true;
}

bool LogRateLimit::allow(unsigned long& unlogged)
{
    const TimePoint at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasRoom(at) || (overall_ != nullptr && !overall_->takeOne(overall_->now()))) {
        ++unlogged_;
        return false;
    }
    credit_ -= cost_;
    unlogged = unlogged_;
    unlogged_ = 0;
    return true;
}

unsigned long LogRateLimit::takeUnlogged()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned long unlogged = unlogged_;
    unlogged_ = 0;
    return unlogged;
}
