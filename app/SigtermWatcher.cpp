#include "app/SigtermWatcher.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
volatile sig_atomic_t sigtermSeen = 0;
int sigtermPipe[2] = {-1, -1};

// Empties the pipe; the signals it held, each once, in the order they came.
std::vector<int> drain(int fd)
{
    std::vector<int> signals;
    unsigned char buffer[64];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (std::find(signals.begin(), signals.end(), buffer[i]) == signals.end())
                signals.push_back(buffer[i]);
        }
    }
    return signals;
}
} // namespace

extern "C" void handleSigterm(int signalNumber)
{
    const int savedErrno = errno;
    if (signalNumber == SIGTERM)
        sigtermSeen = 1;
    if (sigtermPipe[1] >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        ssize_t written = write(sigtermPipe[1], &byte, 1);
        (void)written; // a full pipe already holds pending signals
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

void SigtermWatcher::installStopHandlers()
{
    // Without the pipe the handler could not tell anyone: keep the default.
    if (sigtermPipe[1] < 0)
        return;
    for (const int signalNumber : {SIGINT, SIGHUP}) {
        // Left ignored when the client was started so (nohup, a background job).
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        signal(signalNumber, handleSigterm);
    }
}

bool SigtermWatcher::sigtermReceived() { return sigtermSeen != 0; }

int SigtermWatcher::pendingSignalFd() { return sigtermPipe[0]; }

const char* SigtermWatcher::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

SigtermWatcher::~SigtermWatcher() { stop(); }

bool SigtermWatcher::start(std::function<void(int)> onSignal)
{
    if (thread_.joinable() || sigtermPipe[0] < 0)
        return false;
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        wxLogError("SIGTERM watcher pipe failed, error %lu (%s)", static_cast<unsigned long>(errno),
                   wxString(std::strerror(errno)));
        stopPipe_[0] = stopPipe_[1] = -1;
        return false;
    }
    onSignal_ = std::move(onSignal);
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
            for (const int signalNumber : drain(sigtermPipe[0]))
                onSignal_(signalNumber);
        }
    }
}
