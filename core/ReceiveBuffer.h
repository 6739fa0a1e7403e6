#pragma once

// The buffer of a stream socket's reader: one receive takes what the socket
// holds, and the reads after it are served from memory, so a small header
// and the body behind it usually cost one system call. A read of at least
// half the buffer that finds it empty is received straight into the caller's
// memory, so large bodies are not copied twice. The memory is taken on the
// first receive into it.
//
// Not thread-safe: one reader owns it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(size_t capacity) : capacity_(capacity != 0 ? capacity : 1) {}

    // Bytes received and not yet handed out.
    size_t buffered() const { return end_ - begin_; }

    // Up to `size` bytes (size > 0) into `out`: what the buffer holds, else
    // one call of receive(where, room, direct), which returns the count
    // received, 0 at the stream's end or a negative value when it failed;
    // direct says that `where` is the caller's memory and `room` all it asked
    // for. Returns the count handed out, or what receive returned when that
    // was not positive.
    template <typename Receive>
    long readSome(uint8_t* out, size_t size, Receive&& receive)
    {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            if (size >= capacity_ / 2)
                return receive(out, size, true);
            if (!bytes_)
                bytes_.reset(new uint8_t[capacity_]); // not zeroed: pages count once touched
            const long n = receive(bytes_.get(), capacity_, false);
            if (n <= 0)
                return n;
            end_ = static_cast<size_t>(n);
        }
        const size_t take = size < end_ - begin_ ? size : end_ - begin_;
        std::memcpy(out, bytes_.get() + begin_, take);
        begin_ += take;
        return static_cast<long>(take);
    }

private:
    const size_t capacity_;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t begin_ = 0;
    size_t end_ = 0;
};
