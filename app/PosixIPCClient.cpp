#include "app/PosixIPCClient.h"

#include "app/IPCServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char* const notRunningText =
    "An existing client is not running. Start the client first so it can be connected to";
const char* const noResponseText = "No response from IPC server";
const char* const timeoutText = "IPC client timeout waiting for server...";

wxString errnoText(const char* format, int error)
{
    return wxString::Format(format, static_cast<unsigned long>(error), std::strerror(error));
}

bool pathIsFifo(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool fdIsFifo(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Writes with SIGPIPE held back, so that a server that goes away between the
// open and the write gives EPIPE instead of ending this process.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t length)
{
    sigset_t pipeSignal, oldMask, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n;
    do {
        n = ::write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    const int error = errno;

    if (n < 0 && error == EPIPE && !wasPending) {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = error;
    return n;
}

} // namespace

bool PosixIPCClient::sendRequest(const wxString& requestPipePath, const wxString& replyPipePath,
                                 const wxString& request, wxString& reply, wxString& error)
{
    using Clock = std::chrono::steady_clock;

    const std::string requestPath(requestPipePath.utf8_str());
    const std::string replyPath(replyPipePath.utf8_str());

    // Both paths must be the server's named pipes: anything else (a file, a link)
    // is never written to or read from.
    struct stat st;
    if (::lstat(requestPath.c_str(), &st) != 0) {
        error = errno == ENOENT ? wxString(notRunningText) : errnoText("IPC stat failed, error %lu (%s)", errno);
        return false;
    }
    if (!S_ISFIFO(st.st_mode) || !pathIsFifo(replyPath)) {
        error = noResponseText;
        return false;
    }

    // Fails at once (ENXIO) when no server is ready to read.
    const int requestFd = ::open(requestPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (requestFd < 0) {
        error = noResponseText;
        return false;
    }
    if (!fdIsFifo(requestFd)) {
        ::close(requestFd);
        error = noResponseText;
        return false;
    }
    const wxScopedCharBuffer utf8 = request.utf8_str();
    const std::size_t length = std::strlen(utf8.data());
    const ssize_t written = writeWithoutSigpipe(requestFd, utf8.data(), length);
    if (written < 0 || static_cast<std::size_t>(written) != length) {
        // A short write leaves errno unset; report it as the I/O error it is.
        error = errnoText("IPC client fwrite request failed, error %lu (%s)", written < 0 ? errno : EIO);
        ::close(requestFd);
        return false;
    }
    ::close(requestFd);

    const int replyFd = ::open(replyPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (replyFd < 0) {
        error = errnoText("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    if (!fdIsFifo(replyFd)) {
        ::close(replyFd);
        error = errnoText("IPC client, server response open failed, error %lu (%s)", EINVAL);
        return false;
    }

    // Read until the server's NUL, its close, the buffer bound or the time limit.
    // Until the server opens its end, poll reports nothing: a fresh reader of a
    // FIFO sees no hang-up before a writer has come.
    std::vector<char> buffer(replyBufferSize, '\0');
    std::size_t used = 0;
    bool complete = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(replyWaitMs);
    while (!complete) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fds = {replyFd, POLLIN, 0};
        const int ready = ::poll(&fds, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t got = ::read(replyFd, buffer.data() + used, buffer.size() - used);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            complete = true; // closed by the server, or a read error: what came is the reply
            break;
        }
        if (std::memchr(buffer.data() + used, '\0', static_cast<std::size_t>(got)) != nullptr)
            complete = true;
        used += static_cast<std::size_t>(got);
        if (used == buffer.size())
            complete = true;
    }
    ::close(replyFd);
    if (!complete) {
        error = timeoutText;
        return false;
    }
    const void* nul = std::memchr(buffer.data(), '\0', used);
    if (nul != nullptr)
        used = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
    reply += IPCServer::decodeUtf8(buffer.data(), used);
    return true;
}
