#pragma once

// A TCP proxy on loopback that carries one connection as a slow link would:
// each direction at a fixed rate, each byte a fixed delay after it was sent,
// and little held in between, so that what the link has not carried yet stays
// in the sender's socket, not taken, as a real link's queue keeps it
// unacknowledged. It can stop carrying anything, as a cut link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

class PacedProxy {
public:
    // To 127.0.0.1:targetPort, `bytesPerSecond` each way, `delay` each way.
    PacedProxy(uint16_t targetPort, size_t bytesPerSecond, std::chrono::milliseconds delay);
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
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> carrying_[2]{{true}, {true}};
    std::atomic<uint64_t> delivered_[2]{};
    std::thread thread_;
};
