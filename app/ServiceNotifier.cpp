#include "app/ServiceNotifier.h"

#include "core/UniqueFd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

ServiceNotifier::ServiceNotifier(std::string socketAddress) : address_(std::move(socketAddress)) {}

ServiceNotifier ServiceNotifier::fromEnvironment()
{
    const char* named = std::getenv("NOTIFY_SOCKET");
    ServiceNotifier notifier(named != nullptr ? named : "");
    unsetenv("NOTIFY_SOCKET");
    return notifier;
}

bool ServiceNotifier::send(const std::string& state) const
{
    if (address_.empty())
        return true;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // A path is sent with its terminating NUL; an abstract name is exactly its bytes.
    const bool abstract = address_[0] == '@';
    if (!abstract && address_[0] != '/') {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (address_.size() + (abstract ? 0 : 1) > sizeof to.sun_path || (abstract && address_.size() < 2)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(to.sun_path, address_.data(), address_.size());
    if (abstract)
        to.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));

    const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return false;
    ssize_t sent;
    do {
        sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                      length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return false;
    if (static_cast<size_t>(sent) != state.size()) {
        errno = EMSGSIZE;
        return false;
    }
    return true;
}
