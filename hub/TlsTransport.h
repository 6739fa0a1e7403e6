#pragma once

// A hub connection's bytes through TLS over its non-blocking socket. It owns
// the TLS handle and its context. Its mutex makes every call on the handle one
// at a time, so that the reader and the writer share it; it is never held
// while a thread waits for the socket (the callers wait in poll()).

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
    // A write may have read bytes off the socket for the reader.
    int recheckMs() const override { return 250; }

private:
    enum class Call { Connect, Read, Write };
    IoResult call(Call what, void* buffer, int n);

    SSL_CTX* const ctx_;
    SSL* const ssl_;
    std::mutex mutex_; // every call on ssl_
};
