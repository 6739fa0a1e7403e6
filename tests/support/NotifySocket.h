#pragma once

// A stand-in for the service manager's notify socket: a datagram socket bound
// at a path (or, for "@name", in the abstract namespace) that reports each
// datagram with the pid of the process that sent it.

#include "core/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

class NotifySocket {
public:
    // Fails the test (ADD_FAILURE) when the socket cannot be made.
    explicit NotifySocket(std::string address);

    // What a client is given as NOTIFY_SOCKET.
    const std::string& address() const { return address_; }
    std::string environmentEntry() const { return "NOTIFY_SOCKET=" + address_; }

    struct Message {
        std::string text;
        pid_t sender = 0;
    };
    // The next datagram, or nothing when none came within the limit.
    std::optional<Message> receive(std::chrono::milliseconds limit);

private:
    std::string address_;
    UniqueFd fd_;
};
