#include "hub/StopSignal.h"

#include <wx/log.h>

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

StopSignal::StopSignal()
{
    fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid())
        wxLogError("eventfd failed with error %lu (%s)", static_cast<unsigned long>(errno), strerror(errno));
}

void StopSignal::raise()
{
    raised_ = true;
    if (fd_.valid()) {
        const uint64_t one = 1;
        if (write(fd_.get(), &one, sizeof one) < 0) {
            // The counter is full: it is readable already.
        }
    }
}

StopSignal::Wait StopSignal::wait(int fd, short events, int timeoutMs) const
{
    const int64_t deadline = timeoutMs < 0 ? -1 : monotonicMillis() + timeoutMs;
    for (;;) {
        if (raised())
            return Wait::Stopped;
        int left = -1;
        if (deadline >= 0)
            left = static_cast<int>(std::max<int64_t>(0, deadline - monotonicMillis()));
        if (!fd_.valid())
            left = left < 0 ? kFallbackSliceMs : std::min(left, kFallbackSliceMs);
        pollfd fds[2];
        nfds_t count = 0;
        if (fd_.valid())
            fds[count++] = {fd_.get(), POLLIN, 0};
        if (fd >= 0)
            fds[count++] = {fd, events, 0};
        const int ready = poll(fds, count, left);
        if (ready < 0 && errno != EINTR)
            return raised() ? Wait::Stopped : Wait::Failed;
        if (raised() || (fd_.valid() && fds[0].revents != 0))
            return Wait::Stopped;
        if (ready > 0)
            return Wait::Ready;
        if (deadline >= 0 && monotonicMillis() >= deadline)
            return Wait::TimedOut;
    }
}

bool StopSignal::sleepFor(std::chrono::milliseconds delay) const
{
    return wait(-1, 0, static_cast<int>(std::min<int64_t>(delay.count(), INT32_MAX))) == Wait::TimedOut;
}
