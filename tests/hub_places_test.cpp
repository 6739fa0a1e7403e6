// Hubs past the bound of connected hubs: TCPConnections sharing one pacer of
// two places, each to a fake hub (TLS) on loopback that counts the
// connections it accepts. A hub past the bound is not connected while the
// places are full, is named in the log once, and takes the next free place;
// a hub that just had a session asks again behind those that wait.

#include "hub/ConnectPacer.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "fakehub/TestCertificate.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr size_t kHubs = 4;

class HubPlacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(fakehub::TestCertificate::generate(dir.path, cert, "fakehub", &error)) << error;
        for (size_t i = 0; i < kHubs; ++i) {
            fakehub::FakeHub::Options options;
            options.tlsCertFile = cert.certFile;
            options.tlsKeyFile = cert.keyFile;
            options.hello.serverName = "hub" + std::to_string(i);
            options.hello.serverIdentity = "places-" + std::to_string(i);
            options.pingIntervalMs = 0;
            hubs[i] = std::make_unique<fakehub::FakeHub>(options);
            ASSERT_TRUE(hubs[i]->start());
        }
    }

    void TearDown() override
    {
        EventBus::postInt(ThreadEventId::CloseConnection, -1);
        pumpUntil(bus, [&] {
            for (const auto& c : connections)
                if (c && c->state() != ConnectionStateClosed)
                    return false;
            return true;
        }, 15s);
        for (auto& c : connections)
            c.reset();
        bus.drain();
    }

    static uint16_t slotOf(size_t hub) { return static_cast<uint16_t>(hub + 1); }

    // A connection to hub `i`, as the connection manager makes one for an announced hub.
    void connectHub(size_t i)
    {
        connections[i] = std::make_unique<TCPConnection>(-1, config.get(), "127.0.0.1", hubs[i]->port(),
                                                         "lookup-" + std::to_string(i), slotOf(i), &bridgeRef, true,
                                                         TCPConnectionTiming(), failureLog, pacer);
    }

    bool bound(size_t i) const
    {
        return connections[i] && (connections[i]->state() & ConnectionStateBound) == ConnectionStateBound;
    }

    // Closes the connection to hub `i` and deletes it, as the manager does.
    void closeHub(size_t i)
    {
        const size_t closedBefore = closedCount(i);
        EventBus::postInt(ThreadEventId::CloseConnection, slotOf(i));
        ASSERT_TRUE(pumpUntil(bus, [&] { return closedCount(i) > closedBefore; }, 15s)) << log.dump();
        connections[i].reset();
    }

    size_t closedCount(size_t i) const
    {
        size_t n = 0;
        for (int state : states.states(slotOf(i)))
            n += state == ConnectionStateClosed ? 1 : 0;
        return n;
    }

    size_t waitLines(size_t i) const
    {
        return log.count("Maximum number of server connections exceeded, cannot connect to 127.0.0.1:"
                         + std::to_string(hubs[i]->port()));
    }

    // Holds for a while: what must not happen has time to.
    void settle() { pumpUntil(bus, [] { return false; }, 1500ms); }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    ConnectionEventRecorder states;
    TempDir dir;
    fakehub::TestCertificate cert;
    std::unique_ptr<Configuration> config = makeConfiguration(dir.path);
    std::atomic<BridgeQueue*> bridgeRef{nullptr};
    std::shared_ptr<RepeatedFailureLog> failureLog = std::make_shared<RepeatedFailureLog>();
    std::shared_ptr<ConnectPacer> pacer = std::make_shared<ConnectPacer>(4, 2);
    std::array<std::unique_ptr<fakehub::FakeHub>, kHubs> hubs;
    std::array<std::unique_ptr<TCPConnection>, kHubs> connections;
};

TEST_F(HubPlacesTest, HubsPastTheBoundAreNotConnectedAndTakeTheNextFreePlaceInTurn)
{
    connectHub(0);
    connectHub(1);
    ASSERT_TRUE(pumpUntil(bus, [&] { return bound(0) && bound(1); })) << log.dump();

    // Both places held: hubs 2 and then 3 wait, named once each, never connected.
    connectHub(2);
    ASSERT_TRUE(pumpUntil(bus, [&] { return pacer->waitingForPlace() == 1 && waitLines(2) == 1; })) << log.dump();
    connectHub(3);
    ASSERT_TRUE(pumpUntil(bus, [&] { return pacer->waitingForPlace() == 2 && waitLines(3) == 1; })) << log.dump();
    settle();
    EXPECT_EQ(hubs[2]->connectionCount(), 0u);
    EXPECT_EQ(hubs[3]->connectionCount(), 0u);
    EXPECT_EQ(waitLines(2), 1u);
    EXPECT_EQ(waitLines(3), 1u);
    EXPECT_EQ(states.states(slotOf(2)), std::vector<int>{ConnectionStateConnecting});

    // Hub 0's session ends: the place goes to hub 2, which waited longest.
    ASSERT_NO_FATAL_FAILURE(closeHub(0));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bound(2); })) << log.dump();
    EXPECT_EQ(hubs[2]->connectionCount(), 1u);
    EXPECT_EQ(hubs[3]->connectionCount(), 0u);

    // Hub 0, announced again, asks behind hub 3, which gets the next place.
    connectHub(0);
    ASSERT_TRUE(pumpUntil(bus, [&] { return pacer->waitingForPlace() == 2; })) << log.dump();
    ASSERT_NO_FATAL_FAILURE(closeHub(1));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bound(3); })) << log.dump();
    settle();
    EXPECT_EQ(hubs[0]->connectionCount(), 1u);
    EXPECT_EQ(hubs[3]->connectionCount(), 1u);
    EXPECT_EQ(pacer->waitingForPlace(), 1u);
    EXPECT_EQ(pacer->placesTaken(), 2u);

    // Each wait is no failure: no hub counts as failing.
    for (size_t i = 0; i < kHubs; ++i)
        EXPECT_FALSE(failureLog->failing(RepeatedFailureLog::connectKey("127.0.0.1", hubs[i]->port()))) << i;
    EXPECT_EQ(waitLines(0), 1u);
    EXPECT_EQ(log.count("Maximum number of server connections exceeded"), 3u);

    // A waiting hub's close ends its wait at once, without a connect.
    ASSERT_NO_FATAL_FAILURE(closeHub(0));
    EXPECT_EQ(hubs[0]->connectionCount(), 1u);
    EXPECT_EQ(pacer->waiting(), 0u);
}

} // namespace
