#include "fakehub/HubSession.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fakehub {

namespace {

constexpr int kPollMs = 20;

std::string systemError(const char* call)
{
    int e = errno;
    char text[160];
    std::snprintf(text, sizeof text, "%s: error %lu (%s)", call, static_cast<unsigned long>(e),
                  std::strerror(e));
    return text;
}

std::string tlsError(const char* call, int code)
{
    char reason[256];
    unsigned long e = ERR_get_error();
    ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    return std::string(call) + " failed (" + std::to_string(code) + "): " + reason;
}

} // namespace

HubSession::TickClock::time_point HubSession::TickClock::now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

HubSession::HubSession(int id, int fd, SSL_CTX* tlsContext, bool stall, Listener& listener)
    : m_id(id), m_fd(fd), m_stall(stall), m_listener(listener)
{
    // Plain TCP waits in recvmsg itself, at most one poll interval at a time;
    // everything else (and every write) does not block.
    m_blockingReads = !tlsContext && !stall;
    int flags = fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        fcntl(m_fd, F_SETFL, m_blockingReads ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    if (m_blockingReads) {
        timeval timeout{};
        timeout.tv_usec = kPollMs * 1000;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (tlsContext) {
        m_ssl = SSL_new(tlsContext);
        if (m_ssl) {
            SSL_set_fd(m_ssl, m_fd);
            SSL_set_accept_state(m_ssl);
            SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    } else {
        m_ready = !stall;
    }
}

HubSession::~HubSession()
{
    stop();
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void HubSession::start()
{
    m_thread = std::thread([this] { run(); });
}

void HubSession::requestStop()
{
    m_stop = true;
    wake();
}

void HubSession::stop()
{
    requestStop();
    if (m_thread.joinable())
        m_thread.join();
}

void HubSession::wake()
{
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
}

void HubSession::send(Bytes bytes)
{
    if (m_silent || bytes.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_txMutex);
        if (m_closeRequested)
            return;
        m_txQueue.push_back(std::move(bytes));
        // The I/O thread writes its own replies once its turn is over; others
        // write at once, since it may be waiting in a read.
        if (!onIoThread() && !m_ssl && !flushPlainLocked())
            return;
    }
    if (!onIoThread())
        wake();
}

void HubSession::sendThenClose(Bytes bytes, bool abrupt)
{
    {
        std::lock_guard<std::mutex> lock(m_txMutex);
        if (m_closeRequested)
            return;
        if (!bytes.empty())
            m_txQueue.push_back(std::move(bytes));
        if (!onIoThread() && !m_ssl)
            flushPlainLocked();
        m_closeRequested = true;
        m_closeAfterFlush = true;
        m_closeAbrupt = abrupt;
    }
    if (!onIoThread())
        wake();
}

void HubSession::close(bool abrupt)
{
    {
        std::lock_guard<std::mutex> lock(m_txMutex);
        m_txQueue.clear();
        m_writeOffset = 0;
        m_closeRequested = true;
        m_closeAfterFlush = false;
        m_closeAbrupt = abrupt;
    }
    if (!onIoThread())
        wake();
}

void HubSession::closeSocket(bool abrupt)
{
    if (m_fd < 0)
        return;
    if (abrupt) {
        struct linger lg {};
        lg.l_onoff = 1;
        lg.l_linger = 0;
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (m_ssl && m_ready) {
        SSL_shutdown(m_ssl);
    }
    ::close(m_fd);
    m_fd = -1;
}

bool HubSession::tlsHandshake()
{
    ERR_clear_error();
    int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
        m_ready = true;
        return true;
    }
    int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        return true;
    m_listener.onSessionError(*this, tlsError("TLS handshake", e));
    return false;
}

// Reads everything the socket holds and hands complete messages on.
// Returns false when the connection has ended.
bool HubSession::readAvailable(bool wait)
{
    constexpr size_t kReadSize = 65536;
    for (;; wait = false) {
        iovec areas[2];
        const size_t count = m_decoder.readAreas(areas, kReadSize);
        // Two areas: a message's payload is being read in place (its sender is
        // sending it now). A blocking socket waits for all of it, at most one
        // receive time-out.
        const bool wholePayload = m_blockingReads && count == 2;
        size_t room = 0;
        for (size_t i = 0; i < count; ++i)
            room += areas[i].iov_len;
        ssize_t n;
        if (m_ssl) {
            ERR_clear_error();
            const int len = static_cast<int>(std::min<size_t>(areas[0].iov_len, 1 << 30));
            room = static_cast<size_t>(len);
            int r = SSL_read(m_ssl, areas[0].iov_base, len);
            if (r <= 0) {
                int e = SSL_get_error(m_ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    break;
                if (e == SSL_ERROR_ZERO_RETURN ||
                    (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0))
                    return false; // peer closed
                if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL)
                    ERR_clear_error();
                return false;
            }
            n = r;
        } else {
            msghdr header{};
            header.msg_iov = areas;
            header.msg_iovlen = count;
            int flags = wait ? 0 : MSG_DONTWAIT;
            if (wholePayload) {
                // The rest of a large payload, in one read once it has all come.
                header.msg_iovlen = 1;
                room = areas[0].iov_len;
                flags = MSG_WAITALL;
            }
            n = ::recvmsg(m_fd, &header, flags);
            if (n == 0)
                return false;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                if (errno != ECONNRESET)
                    m_listener.onSessionError(*this, systemError("recvmsg"));
                return false;
            }
        }
        m_decoder.commit(static_cast<size_t>(n));
        for (;;) {
            Message m;
            std::string error;
            FrameDecoder::Result res = m_decoder.next(m, error);
            if (res == FrameDecoder::Result::NeedMore)
                break;
            if (res == FrameDecoder::Result::Error) {
                m_listener.onSessionError(*this, "bad frame from client: " + error);
                return false;
            }
            m.connectionId = m_id;
            m_listener.onSessionMessage(*this, std::move(m));
            m_decoder.recycle(std::move(m.payload));
        }
        // A short read took all the socket held, and after a whole payload
        // the next message is most likely still to come: the wait in the next
        // read (or poll) says when there is more.
        if (!m_ssl && (static_cast<size_t>(n) < room || wholePayload))
            break;
    }
    return true;
}

// Writes as much queued output as the socket takes. Returns false on failure.
bool HubSession::writePending()
{
    return m_ssl ? writeTls() : writePlain();
}

bool HubSession::writePlain()
{
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m_txMutex);
        if (m_writeFailed || !flushPlainLocked()) {
            error = m_writeError;
            m_writeError.clear();
        } else {
            return true;
        }
    }
    if (!error.empty())
        m_listener.onSessionError(*this, error);
    return false;
}

// Writes the queue until it is empty or the socket is full. On failure the
// session is marked failed (m_writeError: what to report, empty for a reset
// by the peer) and the I/O thread ends it. m_txMutex held.
bool HubSession::flushPlainLocked()
{
    if (m_writeFailed)
        return false;
    while (!m_txQueue.empty()) {
        constexpr size_t kMaxIov = 64;
        iovec iov[kMaxIov];
        size_t count = 0;
        size_t offset = m_writeOffset;
        for (auto it = m_txQueue.begin(); it != m_txQueue.end() && count < kMaxIov; ++it, ++count) {
            iov[count].iov_base = it->data() + offset;
            iov[count].iov_len = it->size() - offset;
            offset = 0;
        }
        msghdr header{};
        header.msg_iov = iov;
        header.msg_iovlen = count;
        ssize_t n = ::sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;
            m_writeFailed = true;
            if (errno != ECONNRESET && errno != EPIPE)
                m_writeError = systemError("sendmsg");
            return false;
        }
        // Drop what went out; a buffer written in part stays first.
        size_t written = static_cast<size_t>(n);
        while (written > 0) {
            const size_t left = m_txQueue.front().size() - m_writeOffset;
            if (written < left) {
                m_writeOffset += written;
                break;
            }
            written -= left;
            m_txQueue.pop_front();
            m_writeOffset = 0;
        }
    }
    return true;
}

bool HubSession::writeTls()
{
    if (m_tlsOffset == m_writeBuffer.size()) {
        m_writeBuffer.clear();
        m_tlsOffset = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_txMutex);
        // A client that keeps reading while more is queued may never let the
        // buffer empty: drop the written front once it is as long as the rest,
        // so that the buffer stays within twice what is unwritten.
        if (!m_txQueue.empty() && m_tlsOffset > 0 && m_tlsOffset >= m_writeBuffer.size() - m_tlsOffset) {
            m_writeBuffer.erase(m_writeBuffer.begin(), m_writeBuffer.begin() + static_cast<ptrdiff_t>(m_tlsOffset));
            m_tlsOffset = 0;
        }
        for (const Bytes& bytes : m_txQueue)
            m_writeBuffer.insert(m_writeBuffer.end(), bytes.begin(), bytes.end());
        m_txQueue.clear();
    }
    while (m_tlsOffset < m_writeBuffer.size()) {
        size_t left = m_writeBuffer.size() - m_tlsOffset;
        int len = m_tlsRetryLength ? m_tlsRetryLength : static_cast<int>(std::min<size_t>(left, 1 << 20));
        ERR_clear_error();
        int r = SSL_write(m_ssl, &m_writeBuffer[m_tlsOffset], len);
        if (r <= 0) {
            int e = SSL_get_error(m_ssl, r);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                m_tlsRetryLength = len;
                m_tlsWriteWantsRead = e == SSL_ERROR_WANT_READ;
                return true;
            }
            m_listener.onSessionError(*this, tlsError("SSL_write", e));
            return false;
        }
        m_tlsRetryLength = 0;
        m_tlsWriteWantsRead = false;
        m_tlsOffset += static_cast<size_t>(r);
    }
    return true;
}

void HubSession::run()
{
    m_ioThread = std::this_thread::get_id();
    bool abrupt = false;
    while (!m_stop) {
        bool closeNow = false;
        bool outputPending;
        {
            std::lock_guard<std::mutex> lock(m_txMutex);
            outputPending = !m_txQueue.empty() || m_tlsOffset < m_writeBuffer.size() || m_writeFailed;
            if (m_closeRequested && (!m_closeAfterFlush || !outputPending)) {
                closeNow = true;
                abrupt = m_closeAbrupt;
            }
        }
        if (closeNow)
            break;

        if (m_blockingReads && !outputPending) {
            // Nothing to write: wait for the client in the read itself.
            if (!readAvailable(true))
                break;
            if (!writePending())
                break;
            m_listener.onSessionTick(*this);
            continue;
        }

        pollfd fds[2] = {};
        fds[0].fd = m_fd;
        fds[1].fd = m_wakeFd;
        fds[1].events = POLLIN;
        if (!m_stall) {
            fds[0].events = POLLIN;
            if (outputPending && !m_tlsWriteWantsRead)
                fds[0].events |= POLLOUT;
            if (m_ssl && !m_ready && SSL_want_write(m_ssl))
                fds[0].events |= POLLOUT;
        }
        int r = ::poll(fds, 2, kPollMs);
        if (r < 0 && errno != EINTR) {
            m_listener.onSessionError(*this, systemError("poll"));
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t n = ::read(m_wakeFd, &count, sizeof count);
            (void)n;
        }
        if (m_stop || m_stall)
            continue;
        if (m_ssl && !m_ready) {
            if (!tlsHandshake())
                break;
            if (!m_ready)
                continue;
        }
        if (!readAvailable(false))
            break;
        if (!writePending())
            break;
        m_listener.onSessionTick(*this);
    }
    closeSocket(abrupt);
    m_ended = true;
    m_listener.onSessionEnded(*this);
}

} // namespace fakehub
