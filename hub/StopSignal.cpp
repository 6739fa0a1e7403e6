#include "hub/StopSignal.h"

#include "core/ThreadLog.h"
#include "hub/RepeatedFailureLog.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Without an eventfd only the flag tells of a raise: waits look at it this often.
constexpr int kFallbackSliceMs = 100;

int64_t monotonicMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

UniqueFd makeEventFd()
{
    UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const wxString key = "eventfd";
    if (fd.valid()) {
        for (const wxString& line : RepeatedFailureLog::process().ended(key, "then made"))
            THREAD_LOG_MESSAGE("%s", line);
        return fd;
    }
    const int error = errno;
    const wxString text =
        wxString::Format("eventfd failed with error %lu (%s)", static_cast<unsigned long>(error), strerror(error));
    for (const wxString& line : RepeatedFailureLog::process().failed(key, text))
        THREAD_LOG_ERROR("%s", line);
    return fd;
}

StopSignal::StopSignal(Fd when)
{
    if (when == Fd::Now)
        arm();
}

bool StopSignal::arm()
{
    if (owned_.valid())
        return true;
    owned_ = makeEventFd();
    if (!owned_.valid())
        return false;
    fd_ = owned_.get();
    // A raise that came first did not see the descriptor.
    if (raised())
        raise();
    return true;
}

void StopSignal::raise()
{
    raised_ = true;
    {
        // A sleeper between its look at the flag and its wait holds the lock.
        std::lock_guard<std::mutex> lock(sleepMutex_);
    }
    sleepers_.notify_all();
    const int fd = fd_.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) < 0) {
            // The counter is full: it is readable already.
        }
    }
}

StopSignal::Wait StopSignal::wait(int fd, short events, int timeoutMs) const
{
    if (fd < 0)
        return sleepFor(std::chrono::milliseconds(timeoutMs < 0 ? INT32_MAX : timeoutMs)) ? Wait::TimedOut
                                                                                          : Wait::Stopped;
    const int stopFd = fd_.load();
    const int64_t deadline = timeoutMs < 0 ? -1 : monotonicMillis() + timeoutMs;
    for (;;) {
        if (raised())
            return Wait::Stopped;
        int left = -1;
        if (deadline >= 0)
            left = static_cast<int>(std::max<int64_t>(0, deadline - monotonicMillis()));
        if (stopFd < 0)
            left = left < 0 ? kFallbackSliceMs : std::min(left, kFallbackSliceMs);
        pollfd fds[2];
        nfds_t count = 0;
        if (stopFd >= 0)
            fds[count++] = {stopFd, POLLIN, 0};
        fds[count++] = {fd, events, 0};
        const int ready = poll(fds, count, left);
        if (ready < 0 && errno != EINTR)
            return raised() ? Wait::Stopped : Wait::Failed;
        if (raised() || (stopFd >= 0 && fds[0].revents != 0))
            return Wait::Stopped;
        if (ready > 0)
            return Wait::Ready;
        if (deadline >= 0 && monotonicMillis() >= deadline)
            return Wait::TimedOut;
    }
}

bool StopSignal::sleepFor(std::chrono::milliseconds delay) const
{
    std::unique_lock<std::mutex> lock(sleepMutex_);
    return !sleepers_.wait_for(lock, delay, [this] { return raised(); });
}
