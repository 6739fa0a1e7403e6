#pragma once

// A hub connection's bytes through TLS over its non-blocking socket. It owns
// the TLS handle and its context. Its mutex makes every call on the handle one
// at a time, so that the reader and the writer share it; it is never held
// while a thread waits for the socket (the callers wait in poll()).
//
// Once the handshake is done, only reads take bytes off the socket: a write
// that finds a handshake under way (one the hub began: a renegotiation, or a
// message after a TLS 1.3 handshake that a read has begun to take in) waits
// for the reads to finish it rather than reading the hub's records itself. So
// the reader may sleep until its socket is readable, with no time-out, and the
// hub's records in the middle of a renegotiation are the reader's, which
// OpenSSL takes from a read but refuses from a write ("unexpected record").

#include "hub/StreamTransport.h"

#include <openssl/ssl.h>

#include <mutex>

class TlsTransport final : public StreamTransport {
public:
    // Takes both; `ssl` is made from `ctx` and set on `socketFd`.
    TlsTransport(int socketFd, SSL_CTX* ctx, SSL* ssl);
    ~TlsTransport() override;

    // One step of the client handshake: Done once it is complete.
    IoResult handshake();

    IoResult readSome(uint8_t* buffer, size_t n) override;
    // Writes from the first piece only.
    IoResult writeSome(const iovec* pieces, int count) override;

    // Frames in one buffer make fewer records than a call per piece.
    bool gathers() const override { return false; }
    // OpenSSL writes with write().
    bool writeMayRaiseSigpipe() const override { return true; }

    // How often a wait looks again where another thread may take what it
    // waits for: a write's wait for the socket to become readable (before the
    // first handshake is done, a read's too), and a write's wait for the
    // reads to finish the hub's handshake.
    static constexpr int kRecheckMs = 250;
    static constexpr int kHandshakeRecheckMs = 50;

private:
    enum class Call { Connect, Read, Write };
    IoResult call(Call what, void* buffer, int n);

    SSL_CTX* const ctx_;
    SSL* const ssl_;
    std::mutex mutex_;        // every call on ssl_, and established_
    bool established_ = false; // a handshake has been completed
};
