#pragma once

// A TCP proxy on loopback that carries one connection as a slow link would:
// each direction at a fixed rate, each byte a fixed delay after it was sent,
// and little held in between, so that what the link has not carried yet stays
// in the sender's socket, not taken, as a real link's queue keeps it
// unacknowledged. As a relay (ssh -L, a SOCKS or HTTP proxy, a satellite
// accelerator) it instead takes up to a given number of bytes from the sender
// at once and carries them on at the link's rate. It can stop carrying
// anything, as a cut link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

class PacedProxy {
public:
    // To 127.0.0.1:targetPort, `bytesPerSecond` each way, `delay` each way;
    // a relay holding up to `holdBytes` each way when that is not 0.
    PacedProxy(uint16_t targetPort, size_t bytesPerSecond, std::chrono::milliseconds delay, size_t holdBytes = 0);
    ~PacedProxy();
    PacedProxy(const PacedProxy&) = delete;
    PacedProxy& operator=(const PacedProxy&) = delete;

    // Listens on a free loopback port; false when it cannot.
    bool start();
    uint16_t port() const { return port_; }
    // Off: nothing more is taken or delivered that way (the bytes on the way
    // stay there); on again: the link goes on.
    void setCarrying(bool towardsTarget, bool towardsClient)
    {
        carrying_[0] = towardsTarget;
        carrying_[1] = towardsClient;
    }
    // Bytes delivered so far towards the target and back towards the client.
    uint64_t deliveredToTarget() const { return delivered_[0].load(); }
    uint64_t deliveredToClient() const { return delivered_[1].load(); }
    void stop();

private:
    void run();

    const uint16_t targetPort_;
    const size_t bytesPerSecond_;
    const std::chrono::milliseconds delay_;
    const size_t holdBytes_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> carrying_[2]{{true}, {true}};
    std::atomic<uint64_t> delivered_[2]{};
    std::thread thread_;
};
