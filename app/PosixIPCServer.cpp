#include "app/PosixIPCServer.h"

#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void logErrno(const char* text, int error)
{
    wxLogError(text, static_cast<unsigned long>(error), std::strerror(error));
}

bool isFifo(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

PosixIPCServer::PosixIPCServer(Configuration* config, Application* app, bool isService,
                               const wxString& requestPipePath, const wxString& replyPipePath,
                               RequestHandler handler)
    : IPCServer(config, app, isService, requestPipePath, replyPipePath, std::move(handler))
{
}

PosixIPCServer::~PosixIPCServer()
{
    if (serverThread)
        stop();
    if (firstRequestFd >= 0)
        ::close(firstRequestFd);
    closeWakePipe();
}

bool PosixIPCServer::start()
{
    const std::string requestPath(requestPipePath.utf8_str());
    const std::string replyPath(replyPipePath.utf8_str());

    std::remove(requestPath.c_str());
    std::remove(replyPath.c_str());

    // Both pipes get mode 0666 whatever the process's mask, so that other users
    // can send commands; the mask itself is left as it was.
    const mode_t oldMask = ::umask(0);
    if (::mknod(requestPath.c_str(), S_IFIFO | 0666, 0) != 0) {
        const int error = errno;
        ::umask(oldMask);
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", requestPipePath,
                   static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    if (::mknod(replyPath.c_str(), S_IFIFO | 0666, 0) != 0) {
        const int error = errno;
        ::umask(oldMask);
        wxLogError("IPC Server (mknod server response pipe %s) failed, error %lu (%s)", replyPipePath,
                   static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    ::umask(oldMask);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        logErrno("IPC Server failed to create its wake-up pipe, error %lu (%s)", errno);
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }
    wakeReadFd = wake[0];
    wakeWriteFd = wake[1];

    firstRequestFd = openRequestPipe();
    if (firstRequestFd < 0) {
        closeWakePipe();
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }

    try {
        serverThread = std::make_unique<boost::thread>([this] { connectionThreadRoutine(); });
    } catch (const boost::thread_resource_error& e) {
        logErrno("IPC Server failed to start its thread, error %lu (%s)", e.code().value());
        ::close(firstRequestFd);
        firstRequestFd = -1;
        closeWakePipe();
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    stopRequested = true;
    if (wakeWriteFd >= 0) {
        const char byte = 1;
        while (::write(wakeWriteFd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (serverThread) {
        serverThread->join();
        serverThread.reset();
    }
    std::remove(std::string(requestPipePath.utf8_str()).c_str());
    std::remove(std::string(replyPipePath.utf8_str()).c_str());
}

void PosixIPCServer::closeWakePipe()
{
    if (wakeReadFd >= 0)
        ::close(wakeReadFd);
    if (wakeWriteFd >= 0)
        ::close(wakeWriteFd);
    wakeReadFd = wakeWriteFd = -1;
}

int PosixIPCServer::openRequestPipe()
{
    // A non-blocking open for reading returns at once, with or without a writer.
    const int fd = ::open(std::string(requestPipePath.utf8_str()).c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logErrno("IPC Server failed to open server pipe, error %lu (%s)", errno);
        return -1;
    }
    if (!isFifo(fd)) {
        ::close(fd);
        logErrno("IPC Server failed to open server pipe, error %lu (%s)", EINVAL);
        return -1;
    }
    return fd;
}

bool PosixIPCServer::waitForStop(int timeoutMs)
{
    pollfd wake = {wakeReadFd, POLLIN, 0};
    if (::poll(&wake, 1, timeoutMs) > 0)
        return true;
    return stopRequested;
}

PosixIPCServer::ReadResult PosixIPCServer::readRequestLine(int fd, std::string& line)
{
    // One line: up to and including the first line feed, or what the writer
    // sent before closing; at most requestBufferSize - 1 bytes.
    char buffer[requestBufferSize];
    const std::size_t limit = requestBufferSize - 1;
    std::size_t used = 0;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeReadFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (fds[1].revents != 0 || stopRequested)
            return ReadResult::Stopped;
        if (fds[0].revents == 0)
            continue;
        const ssize_t got = ::read(fd, buffer + used, limit - used);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadResult::Failed;
        }
        if (got == 0) {
            // The writer has closed.
            if (used == 0) {
                errno = 0;
                return ReadResult::Failed;
            }
            break;
        }
        const void* feed = std::memchr(buffer + used, '\n', static_cast<std::size_t>(got));
        if (feed != nullptr) {
            used = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) + 1;
            break;
        }
        used += static_cast<std::size_t>(got);
        if (used == limit)
            break;
    }
    const void* nul = std::memchr(buffer, '\0', used);
    if (nul != nullptr)
        used = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    line.assign(buffer, used);
    return ReadResult::Line;
}

void PosixIPCServer::sendReply(const wxString& reply)
{
    const std::string path(replyPipePath.utf8_str());

    // The client opens the reply pipe right after sending its request; one that
    // has not done so within the wait has given up, and the reply is dropped.
    const auto readerDeadline = Clock::now() + std::chrono::milliseconds(replyReaderWaitMs);
    int fd;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            break;
        const int error = errno;
        if (error != ENXIO || Clock::now() >= readerDeadline) {
            logErrno("IPC Server failed to open client pipe, error %lu (%s)", error);
            return;
        }
        if (waitForStop(5))
            return;
    }
    if (!isFifo(fd)) {
        ::close(fd);
        logErrno("IPC Server failed to open client pipe, error %lu (%s)", EINVAL);
        return;
    }

    const wxScopedCharBuffer utf8 = reply.utf8_str();
    std::string bytes(utf8.data(), utf8.length());
    bytes.push_back('\0');

    const auto writeDeadline = Clock::now() + std::chrono::milliseconds(replyWriteWaitMs);
    std::size_t sent = 0;
    int error = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            error = errno; // EPIPE: the reader has gone
            break;
        }
        const int left = msUntil(writeDeadline);
        if (left == 0) {
            error = ETIMEDOUT;
            break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeReadFd, POLLIN, 0}};
        if (::poll(fds, 2, left) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        if (fds[1].revents != 0 || stopRequested)
            break;
    }
    if (error != 0)
        logErrno("IPC fwrite failed, error %lu (%s)", error);
    ::close(fd);
}

void PosixIPCServer::connectionThreadRoutine()
{
    // A write to a reply pipe whose reader has gone fails with EPIPE; the signal
    // stays blocked on this thread instead of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    int fd = firstRequestFd;
    firstRequestFd = -1;
    while (!stopRequested) {
        if (fd < 0) {
            fd = openRequestPipe();
            if (fd < 0)
                return;
        }
        std::string line;
        const ReadResult result = readRequestLine(fd, line);
        const int error = errno;
        // Closing discards whatever followed the line, and until the reply is
        // done no new request can be sent.
        ::close(fd);
        fd = -1;
        if (result == ReadResult::Stopped)
            break;
        if (result == ReadResult::Failed) {
            logErrno("IPC fgets failed, error %lu (%s)", error);
            continue;
        }
        const wxString reply = processRequest(decodeUtf8(line.data(), line.size()));
        if (stopRequested)
            break;
        sendReply(reply);
    }
    if (fd >= 0)
        ::close(fd);
}
