#include "hub/PlainTransport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

IoResult wouldBlock(short waitFor)
{
    IoResult r;
    r.status = IoResult::Status::WouldBlock;
    r.waitFor = waitFor;
    r.returned = -1;
    return r;
}

// The result of a call that returned -1: a wait for `waitFor`, or the failure.
IoResult failedCall(short waitFor)
{
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return wouldBlock(waitFor);
    IoResult r;
    r.status = IoResult::Status::Failed;
    r.returned = -1;
    r.error = errno;
    return r;
}

} // namespace

PlainTransport::PlainTransport(int socketFd, int recvFlags)
    : StreamTransport(socketFd), recvFlags_(recvFlags), received_(kReceiveBufferSize)
{
}

IoResult PlainTransport::readSome(uint8_t* buffer, size_t n)
{
    IoResult r;
    const long got = received_.readSome(buffer, n, [&](uint8_t* into, size_t room, bool) -> long {
        if (drained_) {
            drained_ = false; // the caller waits now
            r = wouldBlock(POLLIN);
            return -1;
        }
        const ssize_t count = recv(socketFd(), into, room, recvFlags_ | MSG_DONTWAIT);
        drained_ = count > 0 && static_cast<size_t>(count) < room;
        if (count > 0)
            countReceived(static_cast<size_t>(count));
        if (count < 0)
            r = failedCall(POLLIN);
        return static_cast<long>(count);
    });
    if (got > 0)
        r.bytes = static_cast<size_t>(got);
    else if (got == 0)
        r.status = IoResult::Status::Closed;
    return r;
}

IoResult PlainTransport::writeSome(const iovec* pieces, int count)
{
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pieces);
    header.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(socketFd(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0)
        return failedCall(POLLOUT);
    IoResult r;
    if (sent > 0) {
        r.bytes = static_cast<size_t>(sent);
        countSent(r.bytes);
    } else
        r.status = IoResult::Status::Closed;
    return r;
}
