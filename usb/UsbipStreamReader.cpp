#include "usb/UsbipStreamReader.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

UsbipStreamReader::UsbipStreamReader(int fd, size_t capacity) : fd_(fd), buffer_(capacity) {}

long UsbipStreamReader::receiveSome(uint8_t* bytes, size_t size, bool whole)
{
    // After a receive that emptied the socket, the wait comes first: a
    // receive then would most likely find nothing. A whole part is waited
    // for in the receive itself.
    bool wait = drained_ && !whole;
    for (;;) {
        if (wait) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                return -1;
        }
        const ssize_t n = ::recv(fd_, bytes, size, whole ? MSG_WAITALL : MSG_DONTWAIT);
        if (n >= 0) {
            // A request's data ends what its sender wrote at once.
            drained_ = whole || static_cast<size_t>(n) < size;
            return static_cast<long>(n);
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        wait = errno != EINTR;
    }
}

long UsbipStreamReader::read(void* bytes, size_t size)
{
    auto* out = static_cast<uint8_t*>(bytes);
    size_t got = 0;
    errno = 0;
    while (got < size) {
        const long n = buffer_.readSome(out + got, size - got, [this](uint8_t* into, size_t room, bool direct) {
            return receiveSome(into, room, direct);
        });
        if (n < 0) {
            const int error = errno;
            if (got == 0)
                return -1;
            errno = error;
            return static_cast<long>(got);
        }
        if (n == 0) {
            errno = 0;
            return static_cast<long>(got);
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}
