#include "usb/UsbipSocket.h"

#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

UsbipSocket::UsbipSocket(int fd, uint16_t hubSlot, uint32_t deviceAddress, uint32_t devid,
                         std::chrono::milliseconds writeTimeout)
    : fd_(fd), hubSlot_(hubSlot), deviceAddress_(deviceAddress), devid_(devid)
{
    if (fd_.valid()) {
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(writeTimeout.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>((writeTimeout.count() % 1000) * 1000);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
}

UsbipSocket::~UsbipSocket() = default;

void UsbipSocket::shutdown()
{
    if (fd_.valid())
        ::shutdown(fd_.get(), SHUT_RDWR);
}

long UsbipSocket::sendWhole(const iovec* parts, size_t count)
{
    // A reply has a few parts: they are kept on the stack.
    iovec few[4];
    std::vector<iovec> many;
    iovec* left = few;
    if (count > 4) {
        many.resize(count);
        left = many.data();
    }
    size_t used = 0;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].iov_len == 0)
            continue;
        left[used++] = parts[i];
        total += parts[i].iov_len;
    }
    std::lock_guard<std::recursive_mutex> lock(writeMutex);
    size_t done = 0;
    size_t first = 0;
    errno = 0;
    while (done < total) {
        msghdr message{};
        message.msg_iov = left + first;
        message.msg_iovlen = used - first;
        const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send timeout passed with nothing taken.
            ::shutdown(fd_.get(), SHUT_RDWR);
            errno = ETIMEDOUT;
        }
        if (n < 0)
            return done == 0 ? -1 : static_cast<long>(done);
        if (n == 0) {
            errno = EIO;
            return static_cast<long>(done);
        }
        done += static_cast<size_t>(n);
        // Drop what went out, and the sent front of a part.
        size_t moved = static_cast<size_t>(n);
        while (first < used && moved >= left[first].iov_len) {
            moved -= left[first].iov_len;
            ++first;
        }
        if (moved != 0) {
            left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + moved;
            left[first].iov_len -= moved;
        }
    }
    return static_cast<long>(done);
}
