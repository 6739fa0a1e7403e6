#include "hub/PlainTransport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

PlainTransport::PlainTransport(int socketFd, int recvFlags) : StreamTransport(socketFd), recvFlags_(recvFlags) {}

IoResult PlainTransport::readSome(uint8_t* buffer, size_t n)
{
    IoResult r;
    if (drained_) {
        drained_ = false; // the caller waits now
        r.status = IoResult::Status::WouldBlock;
        r.waitFor = POLLIN;
        r.returned = -1;
        return r;
    }
    const ssize_t got = recv(socketFd(), buffer, n, recvFlags_ | MSG_DONTWAIT);
    drained_ = got > 0 && static_cast<size_t>(got) < n;
    if (got > 0) {
        r.bytes = static_cast<size_t>(got);
    } else if (got == 0) {
        r.status = IoResult::Status::Closed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.status = IoResult::Status::WouldBlock;
        r.waitFor = POLLIN;
        r.returned = -1;
    } else {
        r.status = IoResult::Status::Failed;
        r.returned = -1;
        r.error = errno;
    }
    return r;
}

IoResult PlainTransport::writeSome(const iovec* pieces, int count)
{
    IoResult r;
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pieces);
    header.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(socketFd(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
        r.bytes = static_cast<size_t>(sent);
    } else if (sent == 0) {
        r.status = IoResult::Status::Closed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.status = IoResult::Status::WouldBlock;
        r.waitFor = POLLOUT;
        r.returned = -1;
    } else {
        r.status = IoResult::Status::Failed;
        r.returned = -1;
        r.error = errno;
    }
    return r;
}
