#pragma once

// One local USB/IP connection's descriptor, shared by its reader thread and by
// every request of it that waits for a hub reply. The descriptor is closed once,
// when the last holder lets go, so a late reply can never be written to a
// number that another connection has been given since.
//
// Every reply to the kernel goes out whole through sendWhole, under the
// socket's own lock: the reader's local answers and the transmit thread's
// replies never interleave on the stream. Whoever decides an answer from the
// pending requests (takes one, or finds one gone) holds writeLock() from that
// decision until its answer is written, so answers leave in the order in which
// they were decided; the lock is taken before the bridge's pending-table lock.
//
// Writes are bounded: a kernel that takes nothing of a reply for writeTimeout
// (its socket stays full) has stopped serving the device, and the stream is
// ended, as after a partial reply. So a hub connection's reader that writes a
// reply never waits longer than that for a kernel socket.

#include <chrono>
#include "core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

struct iovec;

class UsbipSocket {
public:
    // hubSlot and deviceAddress: the device whose requests the connection carries.
    // The descriptor gets a send timeout of writeTimeout.
    explicit UsbipSocket(int fd, uint16_t hubSlot = 0, uint32_t deviceAddress = 0, uint32_t devid = 0,
                         std::chrono::milliseconds writeTimeout = kWriteTimeout);
    ~UsbipSocket();

    UsbipSocket(const UsbipSocket&) = delete;
    UsbipSocket& operator=(const UsbipSocket&) = delete;

    int fd() const { return fd_.get(); }
    uint16_t hubSlot() const { return hubSlot_; }
    uint32_t deviceAddress() const { return deviceAddress_; }
    // The USB/IP device id the kernel was given for the device.
    uint32_t devid() const { return devid_; }
    // Ends both directions: a waiting receive returns, later sends fail.
    void shutdown();
    // Sends every part, in order, as one reply: one sendmsg while it takes
    // everything, more only for what is left, all under the socket's lock.
    // The count sent (short only on a failure, errno then set) or -1 with errno.
    // A send that takes nothing for the write timeout ends the stream (errno
    // ETIMEDOUT).
    long sendWhole(const iovec* parts, size_t count);
    std::recursive_mutex& writeLock() { return writeMutex; }

    static constexpr std::chrono::milliseconds kWriteTimeout{3000};

private:
    const UniqueFd fd_;
    const uint16_t hubSlot_;
    const uint32_t deviceAddress_;
    const uint32_t devid_;
    std::recursive_mutex writeMutex;
};
