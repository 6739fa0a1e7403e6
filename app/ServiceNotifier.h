#pragma once

// Tells the service manager how the client is doing, by systemd's notify
// protocol: one datagram of "NAME=value" lines sent to the Unix socket that
// NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace). With no
// socket named it says nothing. The protocol is this one datagram, so it is
// written here rather than taken from libsystemd.

#include <string>

class ServiceNotifier {
public:
    // Says nothing.
    ServiceNotifier() = default;
    explicit ServiceNotifier(std::string socketAddress);

    // Takes NOTIFY_SOCKET out of the environment, so that no program the
    // client starts inherits it. Only while the process has one thread.
    static ServiceNotifier fromEnvironment();

    // True when a socket was named.
    bool active() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // The start has succeeded: the client serves commands.
    bool ready() const { return send("READY=1"); }
    // The client has begun to stop.
    bool stopping() const { return send("STOPPING=1"); }

    // Sends the lines as one datagram. True when nothing is to be sent or it
    // was sent; otherwise false with errno set.
    bool send(const std::string& state) const;

private:
    std::string address_;
};
