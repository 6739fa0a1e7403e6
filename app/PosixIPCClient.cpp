#include "app/PosixIPCClient.h"

#include "app/IPCServer.h"
#include "app/SystemGroup.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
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
const char* const busyText = "Another caller is using the client; try again";
// Bounds the discarding of stale reply bytes against a writer that never stops.
const int staleReplyWaitMs = 200;

wxString errnoText(const char* format, int error)
{
    return wxString::Format(format, static_cast<unsigned long>(error), std::strerror(error));
}

wxString refusedText(const std::string& path)
{
    return wxString::Format("IPC client refused %s: not a node of a running client (owned by root, no access "
                            "for others)",
                            wxString::FromUTF8(path.c_str()));
}

// Who may command the client whose request pipe this is: root, and the
// pipe's group when the group has access.
wxString notPermittedText(const struct stat& requestPipe)
{
    if ((requestPipe.st_mode & S_IRWXG) == 0)
        return "Only root may command the client";
    const std::optional<std::string> name = SystemGroup::nameOf(requestPipe.st_gid);
    return wxString::Format("Only root and the members of the group %s may command the client",
                            name ? wxString::FromUTF8(name->c_str())
                                 : wxString::Format("%lu", static_cast<unsigned long>(requestPipe.st_gid)));
}

// A running client's own node: of the type expected, owned by root, and no
// access for others.
bool isChannelNode(const struct stat& st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == 0 && (st.st_mode & S_IRWXO) == 0;
}

// Opens a node of the channel without following a link or blocking, and
// checks it once open. None on failure, with errno: EACCES when this user may
// not open it, ELOOP (a link) or EINVAL (another node) when it is not a
// running client's own.
UniqueFd openChannelNode(const std::string& path, int flags, mode_t type, struct stat* opened = nullptr)
{
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !isChannelNode(st, type))) {
        fd.reset();
        errno = EINVAL;
    }
    if (fd.valid() && opened != nullptr)
        *opened = st;
    return fd;
}

bool isRefusal(int error) { return error == ELOOP || error == EINVAL; }

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The caller's turn on the pipes: an flock on the server's caller lock file,
// released when this object ends.
class CallerTurn {
public:
    enum class Result { Taken, NoLock, Busy, Failed };

    // Busy when another client keeps its turn beyond the deadline. A missing
    // file (a server that is going) means no turns; any other failure to open
    // and lock it is Failed, with why set (see openChannelNode): the server
    // puts its own there before it offers the pipes, so a caller never sends
    // without a turn while the server runs.
    Result take(const std::string& path, Clock::time_point deadline, int& why)
    {
        for (;;) {
            struct stat st;
            file = openChannelNode(path, O_RDONLY, S_IFREG, &st);
            const int fd = file.get();
            if (fd < 0) {
                why = errno;
                return why == ENOENT ? Result::NoLock : Result::Failed;
            }
            for (;;) {
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    break;
                if (errno == EINTR)
                    continue;
                if (errno != EWOULDBLOCK) {
                    why = errno;
                    file.reset();
                    return Result::Failed;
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
// has no reader, ENXIO), up to the deadline. None on failure, with errno.
UniqueFd openRequestPipe(const std::string& path, Clock::time_point deadline)
{
    for (;;) {
        UniqueFd fd = openChannelNode(path, O_WRONLY, S_IFIFO);
        if (fd.valid() || errno != ENXIO || Clock::now() >= deadline)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

UniqueFd openReplyPipe(const std::string& path) { return openChannelNode(path, O_RDONLY, S_IFIFO); }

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
                                 const wxString& request, wxString& reply, wxString& error, Failure& failure,
                                 std::size_t limit, int replyWait)
{
    const std::string requestPath(requestPipePath.utf8_str());
    const std::string replyPath(replyPipePath.utf8_str());
    failure = Failure::NoClient;

    // Both paths must hold a running client's pipes: anything else (a file, a
    // link, a FIFO of another user's or one that others may open) is never
    // written to or read from.
    struct stat st;
    if (::lstat(requestPath.c_str(), &st) != 0) {
        error = errno == ENOENT ? wxString(notRunningText) : errnoText("IPC stat failed, error %lu (%s)", errno);
        return false;
    }
    if (!isChannelNode(st, S_IFIFO)) {
        error = refusedText(requestPath);
        return false;
    }
    struct stat replySt;
    if (::lstat(replyPath.c_str(), &replySt) != 0) {
        error = noResponseText;
        return false;
    }
    if (!isChannelNode(replySt, S_IFIFO)) {
        error = refusedText(replyPath);
        return false;
    }
    // An open that failed: this user may not use the channel, or the node is
    // not the running client's, or otherwise.
    const auto openFailed = [&](const std::string& path, int why, const wxString& otherwise) {
        if (why == EACCES) {
            failure = Failure::NotPermitted;
            error = notPermittedText(st);
        } else {
            error = isRefusal(why) ? refusedText(path) : otherwise;
        }
        return false;
    };

    const auto requestDeadline = Clock::now() + std::chrono::milliseconds(requestWaitMs);
    CallerTurn turn;
    const std::string lockPath(IPCServer::callerLockPath(requestPipePath).utf8_str());
    int lockError = 0;
    switch (turn.take(lockPath, requestDeadline, lockError)) {
    case CallerTurn::Result::Taken:
    case CallerTurn::Result::NoLock:
        break;
    case CallerTurn::Result::Busy:
        // The client may be well: someone else holds the turn.
        failure = Failure::Busy;
        error = busyText;
        return false;
    case CallerTurn::Result::Failed:
        return openFailed(lockPath, lockError,
                          wxString::Format("IPC client, caller lock %s unusable, error %lu (%s)",
                                           wxString::FromUTF8(lockPath.c_str()),
                                           static_cast<unsigned long>(lockError), std::strerror(lockError)));
    }
    UniqueFd requestFd = openRequestPipe(requestPath, requestDeadline);
    if (!requestFd.valid()) {
        const int why = errno;
        return openFailed(requestPath, why, noResponseText);
    }

    // The server is now waiting for a request, so it writes no reply: whatever
    // the reply pipe holds is stale.
    UniqueFd replyFd = openReplyPipe(replyPath);
    if (!replyFd.valid()) {
        const int why = errno;
        return openFailed(replyPath, why, errnoText("IPC client, server response open failed, error %lu (%s)", why));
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
        const int why = errno;
        return openFailed(replyPath, why, errnoText("IPC client, server response open failed, error %lu (%s)", why));
    }
    std::string bytes;
    const ReplyResult result =
        readReply(replyFd, replyPath, bytes, limit, Clock::now() + std::chrono::milliseconds(replyWait));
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
