#include "app/PosixIPCServer.h"

#include "hub/RepeatedFailureLog.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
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

// The process (EMFILE) or the system (ENFILE) is out of descriptors: an open
// may succeed once some are closed.
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// A pipe that could not be opened for want of descriptors: logged once, and
// then summed up while it goes on (under `key`, until opened() is told).
void logOutOfDescriptors(const char* key, const char* text, int error)
{
    const wxString line = wxString::Format(text, static_cast<unsigned long>(error), std::strerror(error));
    for (const wxString& summary : RepeatedFailureLog::process().failed(key, line))
        wxLogError("%s", summary);
}

void opened(const char* key)
{
    for (const wxString& summary : RepeatedFailureLog::process().ended(key, "then opened"))
        wxLogMessage("%s", summary);
}

const char* const kServerPipeKey = "IPC server pipe";
const char* const kClientPipeKey = "IPC client pipe";
const char* const kServerPipeFailed = "IPC Server failed to open server pipe, error %lu (%s)";
const char* const kClientPipeFailed = "IPC Server failed to open client pipe, error %lu (%s)";

bool isFifo(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

std::string randomSuffix()
{
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto now = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
        std::memcpy(bytes, &now, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A number below limit, for spreading out retries.
unsigned randomBelow(unsigned limit)
{
    unsigned value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
        value = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    return value % limit;
}

// Takes a directory out of the way at path: removed when empty, else renamed
// whole to a fresh name beside it, without looking inside. 0 or the error.
int moveAside(const std::string& path)
{
    // Gone meanwhile (ENOENT): out of the way as well.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return errno;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string aside = path + ".moved-" + randomSuffix();
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            wxLogWarning("IPC Server moved %s, which was in the way, to %s", wxString::FromUTF8(path.c_str()),
                         wxString::FromUTF8(aside.c_str()));
            return 0;
        }
        if (errno == ENOENT)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Puts a node at path that make creates in a private directory beside it (so
// no other user can touch it before it is in place). The rename replaces what
// stands at path, a file, a link or a pipe of anyone's, without following it;
// a directory is moved aside first. A path that another user takes again
// after each move is tried for PosixIPCServer::placeWaitMs before it counts as
// taken. 0 or the error.
int placeAt(const std::string& path, const std::function<int(const std::string& fresh)>& make)
{
    std::string privateDir = path + ".XXXXXX";
    if (::mkdtemp(privateDir.data()) == nullptr)
        return errno;
    const std::string fresh = privateDir + "/node";
    int error = make(fresh);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(PosixIPCServer::placeWaitMs);
    for (int attempt = 0; error == 0; ++attempt) {
        if (::rename(fresh.c_str(), path.c_str()) == 0)
            break;
        error = errno;
        if ((error != EISDIR && error != ENOTEMPTY && error != EEXIST) || Clock::now() >= deadline)
            break;
        // Quick tries first; then a short pause, so that a loop that takes the
        // path again is not met in the same step each time.
        if (attempt >= 4)
            std::this_thread::sleep_for(std::chrono::microseconds(100 + randomBelow(900)));
        error = moveAside(path);
    }
    ::unlink(fresh.c_str());
    ::rmdir(privateDir.c_str());
    return error;
}

// A pipe, open for reading (without a writer the open returns at once).
int makeFifo(const std::string& fresh, UniqueFd& fd)
{
    if (::mknod(fresh.c_str(), S_IFIFO | 0600, 0) != 0)
        return errno;
    fd.reset(::open(fresh.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() ? 0 : errno;
}

// An empty file that callers flock for their turn.
int makeCallerLock(const std::string& fresh, UniqueFd& fd)
{
    fd.reset(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.valid() ? 0 : errno;
}

// No access for others: the owner's alone, or the owner's and the command
// group's, whatever mode the mask left at creation.
int giveChannelAccess(int fd, std::optional<gid_t> commandGroup)
{
    if (commandGroup && ::fchown(fd, static_cast<uid_t>(-1), *commandGroup) != 0)
        return errno;
    if (::fchmod(fd, commandGroup ? 0660 : 0600) != 0)
        return errno;
    return 0;
}

} // namespace

PosixIPCServer::PosixIPCServer(Configuration* config, Application* app, bool isService,
                               const wxString& requestPipePath, const wxString& replyPipePath,
                               RequestHandler handler, std::optional<gid_t> commandGroup)
    : IPCServer(config, app, isService, requestPipePath, replyPipePath, std::move(handler)),
      commandGroup(commandGroup)
{
}

PosixIPCServer::~PosixIPCServer()
{
    if (serverThread)
        stop();
    firstRequest.reset();
    closeWakePipe();
}

bool PosixIPCServer::start()
{
    const std::string requestPath(requestPipePath.utf8_str());
    const std::string replyPath(replyPipePath.utf8_str());

    // Both pipes and the caller lock get the channel's access whatever the
    // process's mask; the mask itself is left as it was. Whatever another
    // user left at a path is replaced or moved aside; a start that cannot do
    // that fails and names the path. The caller lock comes first: a caller
    // that finds the new pipes without it would send without a turn.
    const std::string lockPath(callerLockPath(requestPipePath).utf8_str());
    if (!createCallerLock())
        return false;
    int error = placeNode(requestPath, makeFifo);
    if (error != 0) {
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", requestPipePath,
                   static_cast<unsigned long>(error), std::strerror(error));
        std::remove(lockPath.c_str());
        return false;
    }
    error = placeNode(replyPath, makeFifo);
    if (error != 0) {
        wxLogError("IPC Server (mknod server response pipe %s) failed, error %lu (%s)", replyPipePath,
                   static_cast<unsigned long>(error), std::strerror(error));
        std::remove(lockPath.c_str());
        return false;
    }

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        logErrno("IPC Server failed to create its wake-up pipe, error %lu (%s)", errno);
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }
    wakeRead.reset(wake[0]);
    wakeWrite.reset(wake[1]);

    firstRequest = openRequestPipe();
    if (!firstRequest.valid()) {
        closeWakePipe();
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }

    try {
        serverThread = std::make_unique<boost::thread>([this] { connectionThreadRoutine(); });
    } catch (const boost::thread_resource_error& e) {
        logErrno("IPC Server failed to start its thread, error %lu (%s)", e.code().value());
        firstRequest.reset();
        closeWakePipe();
        std::remove(requestPath.c_str());
        std::remove(replyPath.c_str());
        return false;
    }
    return true;
}

bool PosixIPCServer::createCallerLock()
{
    // Without it clients could not take turns on the pipes.
    const wxString path = callerLockPath(requestPipePath);
    const int error = placeNode(std::string(path.utf8_str()), makeCallerLock);
    if (error != 0) {
        wxLogError("IPC Server could not create %s, error %lu (%s)", path, static_cast<unsigned long>(error),
                   std::strerror(error));
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    stopRequested = true;
    if (wakeWrite.valid()) {
        const char byte = 1;
        while (::write(wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
    if (serverThread) {
        serverThread->join();
        serverThread.reset();
    }
    std::remove(std::string(requestPipePath.utf8_str()).c_str());
    std::remove(std::string(replyPipePath.utf8_str()).c_str());
    std::remove(std::string(callerLockPath(requestPipePath).utf8_str()).c_str());
}

int PosixIPCServer::placeNode(const std::string& path, int (*make)(const std::string& fresh, UniqueFd& fd))
{
    return placeAt(path, [this, make](const std::string& fresh) {
        UniqueFd fd;
        const int error = make(fresh, fd);
        return error != 0 ? error : giveChannelAccess(fd.get(), commandGroup);
    });
}

void PosixIPCServer::closeWakePipe()
{
    wakeRead.reset();
    wakeWrite.reset();
}

UniqueFd PosixIPCServer::openRequestPipe()
{
    // A non-blocking open for reading returns at once, with or without a writer.
    UniqueFd fd(::open(std::string(requestPipePath.utf8_str()).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (outOfDescriptors(error))
            logOutOfDescriptors(kServerPipeKey, kServerPipeFailed, error);
        else
            logErrno(kServerPipeFailed, error);
        errno = error;
        return fd;
    }
    opened(kServerPipeKey);
    if (!isFifo(fd.get())) {
        fd.reset();
        logErrno(kServerPipeFailed, EINVAL);
        errno = EINVAL;
    }
    return fd;
}

void PosixIPCServer::replaceRequestPipe()
{
    // Made in a private directory and renamed over the request pipe, so that
    // the path never goes missing and the new pipe is never seen with other access.
    const int error = placeNode(std::string(requestPipePath.utf8_str()), makeFifo);
    if (error != 0)
        wxLogError("IPC Server (mknod server pipe %s) failed, error %lu (%s)", requestPipePath,
                   static_cast<unsigned long>(error), std::strerror(error));
}

UniqueFd PosixIPCServer::openReplyPipeNow()
{
    // Succeeds only while someone has the reply pipe open for reading.
    UniqueFd fd(::open(std::string(replyPipePath.utf8_str()).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && !isFifo(fd.get())) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

PosixIPCServer::ReadResult PosixIPCServer::readRequest(int fd, std::string& request, UniqueFd& replyFd)
{
    // One line: up to and including the first line feed, or what the writer
    // sent before closing. Its text, the line feed not counted, is at most
    // requestBufferSize - 1 bytes; a longer request is read on to its end (its
    // line feed, its writer's close) without being kept, and refused whole.
    char buffer[requestBufferSize];
    std::size_t used = 0;
    bool started = false;
    bool tooLong = false;
    Clock::time_point deadline;
    replyFd.reset();
    for (;;) {
        // Also for a writer that keeps sending a byte now and then.
        if (started && Clock::now() >= deadline)
            return tooLong ? ReadResult::TooLong : ReadResult::Dropped;
        const int timeout = started ? std::min(requestQuietMs, msUntil(deadline)) : -1;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (fds[1].revents != 0 || stopRequested)
            return ReadResult::Stopped;
        if (ready == 0) {
            // The writer is quiet but has not closed (it may not be the only one
            // holding the pipe open).
            replyFd = openReplyPipeNow();
            if (replyFd.valid())
                break;
            continue;
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadResult::Failed;
        }
        if (got == 0) {
            // Every writer has closed.
            if (!started) {
                errno = 0;
                return ReadResult::Empty;
            }
            break;
        }
        if (!started) {
            started = true;
            deadline = Clock::now() + std::chrono::milliseconds(requestWaitMs);
            replaceRequestPipe();
        }
        const void* feed = std::memchr(buffer + used, '\n', static_cast<std::size_t>(got));
        if (feed != nullptr) {
            used = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) + 1;
            break;
        }
        used += static_cast<std::size_t>(got);
        if (used == sizeof buffer) {
            // No line feed where the text could still end: too long. The rest
            // is read over the same buffer.
            tooLong = true;
            used = 0;
        }
    }
    if (tooLong)
        return ReadResult::TooLong;
    const void* nul = std::memchr(buffer, '\0', used);
    if (nul != nullptr)
        used = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    request.assign(buffer, used);
    return ReadResult::Request;
}

void PosixIPCServer::sendReply(const wxString& reply, UniqueFd replyFd)
{
    // The client opens the reply pipe right after sending its request; one that
    // has not done so within the wait has given up, and the reply is dropped.
    UniqueFd fd = std::move(replyFd);
    const auto readerDeadline = Clock::now() + std::chrono::milliseconds(replyReaderWaitMs);
    while (!fd.valid()) {
        fd = openReplyPipeNow();
        if (fd.valid())
            break;
        const int error = errno;
        // Without descriptors the open is tried again as long as the reader waits.
        if ((error != ENXIO && !outOfDescriptors(error)) || Clock::now() >= readerDeadline) {
            if (outOfDescriptors(error))
                logOutOfDescriptors(kClientPipeKey, kClientPipeFailed, error);
            else
                logErrno(kClientPipeFailed, error);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(outOfDescriptors(error) ? 20 : 2));
    }
    opened(kClientPipeKey);

    const wxScopedCharBuffer utf8 = reply.utf8_str();
    std::string bytes(utf8.data(), utf8.length());
    bytes.push_back('\0');

    const auto writeDeadline = Clock::now() + std::chrono::milliseconds(replyWriteWaitMs);
    std::size_t sent = 0;
    int error = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + sent, bytes.size() - sent);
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
        pollfd out = {fd.get(), POLLOUT, 0};
        if (::poll(&out, 1, left) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (error != 0)
        logErrno("IPC fwrite failed, error %lu (%s)", error);
}

void PosixIPCServer::connectionThreadRoutine()
{
    // A write to a reply pipe whose reader has gone fails with EPIPE; the signal
    // stays blocked on this thread instead of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    UniqueFd fd = std::move(firstRequest);
    while (!stopRequested) {
        if (!fd.valid()) {
            fd = openRequestPipe();
            if (!fd.valid()) {
                // Out of descriptors the thread waits for some to be freed and
                // tries again: the channel is the one way to reach the client.
                if (!outOfDescriptors(errno))
                    return;
                pollfd wake = {wakeRead.get(), POLLIN, 0};
                ::poll(&wake, 1, descriptorRetryMs);
                continue;
            }
        }
        std::string line;
        UniqueFd replyFd;
        const ReadResult result = readRequest(fd.get(), line, replyFd);
        const int error = errno;
        // Closing discards whatever followed the request; until the reply is done
        // the request pipe has no reader, so no new request can be sent.
        fd.reset();
        if (result == ReadResult::Stopped)
            break;
        if (result == ReadResult::Empty || result == ReadResult::Failed) {
            logErrno("IPC fgets failed, error %lu (%s)", error);
            continue;
        }
        if (result == ReadResult::Dropped) {
            wxLogWarning("IPC Server dropped a request that was not complete within %d ms", requestWaitMs);
            continue;
        }
        if (result == ReadResult::TooLong) {
            sendReply(wxString::Format("Error, request too long (more than %zu bytes)", requestBufferSize - 1),
                      std::move(replyFd));
            continue;
        }
        // A request that was read is answered even when a stop arrives meanwhile
        // ("EXIT" starts one): the reply's waits are bounded.
        const wxString reply = processRequest(decodeUtf8(line.data(), line.size()));
        sendReply(reply, std::move(replyFd));
    }
}
