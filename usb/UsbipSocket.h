#pragma once

// One local USB/IP connection's descriptor, shared by its reader thread and by
// every request of it that waits for a hub reply. The descriptor is closed once,
// when the last holder lets go, so a late reply can never be written to a
// number that another connection has been given since.

#include <cstddef>

class UsbipSocket {
public:
    explicit UsbipSocket(int fd) : fd_(fd) {}
    ~UsbipSocket();

    UsbipSocket(const UsbipSocket&) = delete;
    UsbipSocket& operator=(const UsbipSocket&) = delete;

    int fd() const { return fd_; }
    // Ends both directions: a waiting receive returns, later sends fail.
    void shutdown();
    // One send with MSG_NOSIGNAL; the count sent or -1 with errno set.
    long send(const void* bytes, size_t size);

private:
    const int fd_;
};
