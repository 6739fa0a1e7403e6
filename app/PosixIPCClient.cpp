#include "app/PosixIPCClient.h"

#include "app/IPCServer.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const notRunningText =
    "An existing client is not running. Start the client first so it can be connected to";
const char* const noResponseText = "No response from IPC server";
const char* const timeoutText = "IPC client timeout waiting for server...";
// Bounds the discarding of stale reply bytes against a writer that never stops.
const int staleReplyWaitMs = 200;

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

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The caller's turn on the pipes: an flock on the server's caller lock file,
// released when this object ends.
class CallerTurn {
public:
    enum class Result { Taken, NoLock, Busy, Unusable };

    // Busy when another client keeps its turn beyond the deadline. A missing
    // file (a server that is going) means no turns; anything else at the path
    // than a regular file of the pipes' owner is Unusable, with why set: the
    // server puts its own there before it offers the pipes, so a caller never
    // sends without a turn while the server runs.
    Result take(const std::string& path, uid_t owner, Clock::time_point deadline, int& why)
    {
        for (;;) {
            file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            const int fd = file.get();
            if (fd < 0) {
                why = errno;
                return why == ENOENT ? Result::NoLock : Result::Unusable;
            }
            struct stat st;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
                file.reset();
                why = EINVAL;
                return Result::Unusable;
            }
            for (;;) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    break;
                if (errno == EINTR)
                    continue;
                if (errno != EWOULDBLOCK) {
                    why = errno;
                    file.reset();
                    return Result::Unusable;
                }
                if (Clock::now() >= deadline) {
                    file.reset();
                    return Result::Busy;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Still the file at the path? A server that started meanwhile has
            // put its own there, and its callers take turns on that one.
            struct stat now;
            if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                return Result::Taken;
            file.reset();
            if (Clock::now() >= deadline)
                return Result::Busy;
        }
    }

private:
    UniqueFd file;
};

// Opens the request pipe for writing; waits while the server is busy (the pipe
// has no reader, ENXIO), up to the deadline. None on failure.
UniqueFd openRequestPipe(const std::string& path, Clock::time_point deadline)
{
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid())
            return fdIsFifo(fd.get()) ? std::move(fd) : UniqueFd();
        if (errno != ENXIO || Clock::now() >= deadline)
            return UniqueFd();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

UniqueFd openReplyPipe(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && !fdIsFifo(fd.get())) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

// Reads and drops what an earlier exchange left in the reply pipe (a reply
// whose client had given up, kept there by another process that holds the pipe
// open). Returns at once when the pipe is empty.
void discardStaleReply(int fd, Clock::time_point deadline)
{
    std::vector<char> buffer(65536);
    while (Clock::now() < deadline) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        return;
    }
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

enum class ReplyResult { Complete, Incomplete, TooLong, TimedOut };

// Reads until the server's NUL; the bytes before it.
ReplyResult readReply(UniqueFd& fd, const std::string& path, std::string& bytes, std::size_t limit,
                      Clock::time_point deadline)
{
    // Until the server opens its end, poll reports nothing: a fresh reader of a
    // FIFO sees no hang-up before a writer has come. A writer that was there
    // when the reader came is not the server's: a copy of the server's end of
    // an earlier reply, which a child the server's process forked holds until
    // it executes. Its close is the end of nothing.
    std::vector<char> buffer(65536);
    bool started = false;
    for (;;) {
        const int left = msUntil(deadline);
        if (left == 0)
            return ReplyResult::TimedOut;
        pollfd fds = {fd.get(), POLLIN, 0};
        const int ready = ::poll(&fds, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ReplyResult::TimedOut;
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 0 && !started) {
            // Read again through a fresh reader, opened before this one goes
            // so that the pipe keeps a reader (and whatever the server writes
            // meanwhile).
            UniqueFd fresh = openReplyPipe(path);
            if (!fresh.valid())
                return ReplyResult::Incomplete;
            fd = std::move(fresh);
            continue;
        }
        if (got <= 0)
            return ReplyResult::Incomplete; // closed (or failed) before the NUL
        started = true;
        const auto* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', static_cast<std::size_t>(got)));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - buffer.data())
                                                : static_cast<std::size_t>(got);
        if (bytes.size() + take >= limit)
            return ReplyResult::TooLong;
        bytes.append(buffer.data(), take);
        if (end != nullptr)
            return ReplyResult::Complete;
    }
}

} // namespace

bool PosixIPCClient::sendRequest(const wxString& requestPipePath, const wxString& replyPipePath,
                                 const wxString& request, wxString& reply, wxString& error, std::size_t limit)
{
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

    const auto requestDeadline = Clock::now() + std::chrono::milliseconds(requestWaitMs);
    CallerTurn turn;
    const wxString lockPath = IPCServer::callerLockPath(requestPipePath);
    int lockError = 0;
    switch (turn.take(std::string(lockPath.utf8_str()), st.st_uid, requestDeadline, lockError)) {
    case CallerTurn::Result::Taken:
    case CallerTurn::Result::NoLock:
        break;
    case CallerTurn::Result::Busy:
        error = noResponseText;
        return false;
    case CallerTurn::Result::Unusable:
        error = wxString::Format("IPC client, caller lock %s unusable, error %lu (%s)", lockPath,
                                 static_cast<unsigned long>(lockError), std::strerror(lockError));
        return false;
    }
    UniqueFd requestFd = openRequestPipe(requestPath, requestDeadline);
    if (!requestFd.valid()) {
        error = noResponseText;
        return false;
    }

    // The server is now waiting for a request, so it writes no reply: whatever
    // the reply pipe holds is stale.
    UniqueFd replyFd = openReplyPipe(replyPath);
    if (!replyFd.valid()) {
        error = errnoText("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    discardStaleReply(replyFd.get(), Clock::now() + std::chrono::milliseconds(staleReplyWaitMs));
    replyFd.reset();

    const wxScopedCharBuffer utf8 = request.utf8_str();
    const std::size_t length = std::strlen(utf8.data());
    const ssize_t written = writeWithoutSigpipe(requestFd.get(), utf8.data(), length);
    if (written < 0 || static_cast<std::size_t>(written) != length) {
        // A short write leaves errno unset; report it as the I/O error it is.
        error = errnoText("IPC client fwrite request failed, error %lu (%s)", written < 0 ? errno : EIO);
        return false;
    }
    requestFd.reset();

    // Opened only now: a reader on the reply pipe tells the server that the
    // request is complete.
    replyFd = openReplyPipe(replyPath);
    if (!replyFd.valid()) {
        error = errnoText("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    std::string bytes;
    const ReplyResult result =
        readReply(replyFd, replyPath, bytes, limit, Clock::now() + std::chrono::milliseconds(replyWaitMs));
    replyFd.reset();
    switch (result) {
    case ReplyResult::Complete:
        reply += IPCServer::decodeUtf8(bytes.data(), bytes.size());
        return true;
    case ReplyResult::Incomplete:
        error = noResponseText;
        return false;
    case ReplyResult::TooLong:
        error = wxString::Format("IPC client, server reply longer than %lu bytes",
                                 static_cast<unsigned long>(limit - 1));
        return false;
    case ReplyResult::TimedOut:
        break;
    }
    error = timeoutText;
    return false;
}
