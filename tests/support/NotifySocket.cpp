/*
 * Binds a datagram Unix socket that receives notify messages and reports who sent each one. The
 * constructor builds the address, where a leading @ selects the abstract namespace, then binds and
 * turns on SO_PASSCRED. receive waits for one datagram and pairs its text with the sender's pid
 * from the attached credentials. A socket that failed to set up records a test failure, and
 * receive then returns nothing.
 */
#include "support/NotifySocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

NotifySocket::NotifySocket(std::string address) : address_(std::move(address))
{
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // The address must be non-empty and shorter than sun_path, which leaves room for a terminating
    // NUL.
    if (address_.empty() || address_.size() >= sizeof at.sun_path) {
        ADD_FAILURE() << "no room for the notify socket address " << address_;
        return;
    }
    std::memcpy(at.sun_path, address_.data(), address_.size());
    const bool abstract = address_[0] == '@';
    if (abstract)
        at.sun_path[0] = '\0';
    // An abstract address counts exactly its bytes, the leading NUL included; a path also counts
    // its terminating NUL. For /run/x.sock (11 bytes) the length is the offset plus 12.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!fd_.valid() || bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ADD_FAILURE() << "notify socket " << address_ << ": " << std::strerror(errno);
        fd_.reset();
    }
}

std::optional<NotifySocket::Message> NotifySocket::receive(std::chrono::milliseconds limit)
{
    if (!fd_.valid())
        return std::nullopt;
    pollfd waitFor{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&waitFor, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return std::nullopt;
    char text[4096];
    iovec part{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // A datagram longer than 4096 bytes is cut to that size.
    const ssize_t n = recvmsg(fd_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return std::nullopt;
    Message message;
    message.text.assign(text, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred from{};
            std::memcpy(&from, CMSG_DATA(c), sizeof from);
            // The sender is left untouched when no credentials arrived.
            message.sender = from.pid;
        }
    }
    return message;
}
