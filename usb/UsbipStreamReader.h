#pragma once

// The receiving side of one local USB/IP connection, for its reader thread.
//
// What the socket holds is taken in one receive and handed out from a buffer,
// so a request's header and its data usually cost one system call. Waits are
// poll(POLLIN) rather than a blocking receive: on a UNIX stream socket the
// kernel wakes every plain waiter whenever the peer consumes what we wrote
// (the socket's write space grows), which would wake the reader once more for
// every reply the kernel takes. poll's wait is woken by incoming data only.
// Large reads go straight into the caller's memory, in one blocking receive
// (MSG_WAITALL): such a part comes in several pieces, and one wait for all of
// them costs fewer system calls than a poll and a receive for each. A
// shutdown of the socket ends that wait as it ends a poll.
//
// Not thread-safe: one reader owns it.

#include "core/ReceiveBuffer.h"

#include <cstddef>
#include <cstdint>

class UsbipStreamReader {
public:
    explicit UsbipStreamReader(int fd, size_t capacity = 16 * 1024);

    // Exactly size bytes into bytes, as recv with MSG_WAITALL gives them: the
    // count (size; less when the stream ended, errno then 0, or failed after
    // some bytes, errno set), or -1 with errno when it failed before any byte.
    long read(void* bytes, size_t size);
    // Bytes received and not yet handed out.
    size_t buffered() const { return buffer_.buffered(); }

private:
    // One receive of up to size bytes (whole: of all size bytes, as
    // MSG_WAITALL gives them), waiting for data when there is none: the
    // count, 0 at the stream's end, or -1 with errno.
    long receiveSome(uint8_t* bytes, size_t size, bool whole);

    int fd_;
    ReceiveBuffer buffer_;
    bool drained_ = false; // the last receive took less than it could
};
