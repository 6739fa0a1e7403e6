#pragma once

// A hub connection's bytes straight over its non-blocking socket. Reads are
// served from a receive buffer that one recv() fills with what the socket
// holds (large reads go straight into the caller's memory); writes are single
// sendmsg() calls. The buffer is the reader's alone, so the reader and the
// writer need no lock. When the buffer is empty after a receive that emptied
// the socket, the next read asks for the wait first: one receive fewer per
// frame.

#include "core/ReceiveBuffer.h"
#include "hub/StreamTransport.h"

class PlainTransport final : public StreamTransport {
public:
    // Room for a small frame whole; kept small since the part of a large
    // body that a receive into it takes is copied once more.
    static constexpr size_t kReceiveBufferSize = 16 * 1024;

    // recvFlags: added to every recv(), beside MSG_DONTWAIT.
    PlainTransport(int socketFd, int recvFlags);

    IoResult readSome(uint8_t* buffer, size_t n) override;
    // One sendmsg() of all the pieces, without SIGPIPE.
    IoResult writeSome(const iovec* pieces, int count) override;

    bool gathers() const override { return true; }
    bool writeMayRaiseSigpipe() const override { return false; }

private:
    const int recvFlags_;
    ReceiveBuffer received_;
    bool drained_ = false; // the reader's: its last receive emptied the socket
};
