#include "app/SigtermWatcher.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
volatile sig_atomic_t sigtermSeen = 0;
int sigtermPipe[2] = {-1, -1};

void drain(int fd)
{
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}
} // namespace

extern "C" void handleSigterm(int)
{
    const int savedErrno = errno;
    sigtermSeen = 1;
    if (sigtermPipe[1] >= 0) {
        const char byte = 'T';
        ssize_t written = write(sigtermPipe[1], &byte, 1);
        (void)written; // a full pipe already holds a pending SIGTERM
    }
    errno = savedErrno;
}

void SigtermWatcher::installHandlers()
{
    if (sigtermPipe[0] < 0 && pipe2(sigtermPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wxLogError("SIGTERM pipe failed, error %lu (%s)", static_cast<unsigned long>(errno),
                   wxString(std::strerror(errno)));
        sigtermPipe[0] = sigtermPipe[1] = -1;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, handleSigterm);
}

bool SigtermWatcher::sigtermReceived() { return sigtermSeen != 0; }

SigtermWatcher::~SigtermWatcher() { stop(); }

bool SigtermWatcher::start(std::function<void()> onSigterm)
{
    if (thread_.joinable() || sigtermPipe[0] < 0)
        return false;
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        wxLogError("SIGTERM watcher pipe failed, error %lu (%s)", static_cast<unsigned long>(errno),
                   wxString(std::strerror(errno)));
        stopPipe_[0] = stopPipe_[1] = -1;
        return false;
    }
    onSigterm_ = std::move(onSigterm);
    thread_ = std::thread(&SigtermWatcher::run, this);
    return true;
}

void SigtermWatcher::stop()
{
    if (thread_.joinable()) {
        const char byte = 'Q';
        ssize_t written = write(stopPipe_[1], &byte, 1);
        (void)written;
        thread_.join();
    }
    for (int& fd : stopPipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void SigtermWatcher::run()
{
    for (;;) {
        pollfd fds[2] = {{sigtermPipe[0], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents != 0) {
            drain(sigtermPipe[0]);
            onSigterm_();
        }
    }
}
