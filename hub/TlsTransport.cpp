/*
 * Runs TLS over the connection's non-blocking socket as a StreamTransport. The handshake, reads
 * and writes all go through call(), which makes one TLS call under the transport's mutex and turns
 * its outcome into an IoResult that tells the caller how many bytes moved, what to poll for, or
 * why it stopped.
 */
#include "hub/TlsTransport.h"

#include <openssl/err.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

// The object takes ownership of ctx and ssl; the destructor frees both.
TlsTransport::TlsTransport(int socketFd, SSL_CTX* ctx, SSL* ssl) : StreamTransport(socketFd), ctx_(ctx), ssl_(ssl) {}

TlsTransport::~TlsTransport()
{
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

IoResult TlsTransport::handshake() { return call(Call::Connect, nullptr, 0); }

IoResult TlsTransport::readSome(uint8_t* buffer, size_t n)
{
    // SSL_read takes an int, so a larger request reads at most INT_MAX bytes.
    return call(Call::Read, buffer, static_cast<int>(std::min(n, static_cast<size_t>(INT_MAX))));
}

IoResult TlsTransport::writeSome(const iovec* pieces, int count)
{
    if (count == 0)
        return IoResult{};
    // Only the first piece is written, so a gathered batch goes out one piece per call.
    return call(Call::Write, pieces[0].iov_base, static_cast<int>(std::min(pieces[0].iov_len, static_cast<size_t>(INT_MAX))));
}

IoResult TlsTransport::call(Call what, void* buffer, int n)
{
    int returned = -1;
    int error;
    int savedErrno;
    bool established;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hub has begun a new handshake. Writes do not drive it; the writer is told to retry
        // after kHandshakeRecheckMs.
        if (what == Call::Write && established_ && SSL_in_init(ssl_)) {
            // The hub's handshake: the reads carry it on.
            IoResult r;
            r.status = IoResult::Status::WouldBlock;
            r.returned = -1;
            r.recheckMs = kHandshakeRecheckMs;
            return r;
        }
        // The error queue is the thread's own: the reasons logged after a
        // failure are this call's.
        ERR_clear_error();
        errno = 0;
        switch (what) {
        case Call::Connect:
            returned = SSL_connect(ssl_);
            break;
        case Call::Read:
            returned = SSL_read(ssl_, buffer, n);
            break;
        case Call::Write:
            returned = SSL_write(ssl_, buffer, n);
            break;
        }
        // The error is read and errno saved before the lock is released, while they still describe
        // this call.
        error = returned > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, returned);
        savedErrno = errno;
        if (!established_ && !SSL_in_init(ssl_))
            established_ = true;
        established = established_;
    }
    IoResult r;
    r.tlsError = error;
    if (returned > 0) {
        r.bytes = what == Call::Connect ? 0 : static_cast<size_t>(returned);
        if (what == Call::Read)
            countReceived(r.bytes);
        else if (what == Call::Write)
            countSent(r.bytes);
        return r;
    }
    r.returned = returned;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        r.status = IoResult::Status::WouldBlock;
        r.waitFor = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        // Once the handshake is done, what the socket brings is the reader's alone.
        if (r.waitFor == POLLIN && !(what == Call::Read && established))
            r.recheckMs = kRecheckMs;
    } else if (error == SSL_ERROR_ZERO_RETURN && what != Call::Connect) {
        r.status = IoResult::Status::Closed;
    } else {
        r.status = IoResult::Status::Failed;
        r.error = savedErrno;
    }
    return r;
}
