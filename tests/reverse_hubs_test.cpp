// Connections that hubs open towards the client: the greeting they owe, and
// their refusals while the places are short.

#include "hub/ConnectPacer.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using fakehub::FakeHub;

namespace {

class ReverseHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = makeConfiguration(dir.path);
        // Pings every 250 ms, and a keep-alive that closes nothing here.
        config->write("/Transport/PingInterval", 0L);
        config->write("/Transport/PingTimeout", 60L);
        timing.closeDelay = 50ms;
        timing.greetingTimeout = 400ms;
    }

    void TearDown() override
    {
        EventBus::postInt(ThreadEventId::CloseConnection, -1);
        pumpUntil(bus, [&] {
            for (const auto& c : connections)
                if (c->state() != ConnectionStateClosed)
                    return false;
            return true;
        }, 15s);
        connections.clear();
        bus.drain();
    }

    // A connection on the client's end of a socket that a hub opened towards it.
    TCPConnection& reverse(int fd, const wxString& host, int port, uint16_t slot,
                           std::shared_ptr<RepeatedFailureLog> failures = nullptr,
                           std::shared_ptr<ConnectPacer> pacer = nullptr)
    {
        connections.push_back(std::make_unique<TCPConnection>(fd, config.get(), host, port, host, slot, &bridgeRef,
                                                              false, timing, std::move(failures), std::move(pacer)));
        return *connections.back();
    }

    bool closed(uint16_t slot, std::chrono::milliseconds limit)
    {
        return pumpUntil(bus, [&] { return events.sawState(slot, ConnectionStateClosed); }, limit);
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    ConnectionEventRecorder events;
    TempDir dir;
    std::unique_ptr<Configuration> config;
    std::atomic<BridgeQueue*> bridgeRef{nullptr};
    TCPConnection::Timing timing;
    std::vector<std::unique_ptr<TCPConnection>> connections;
};

// A loopback listener on an ephemeral port; -1 on failure.
int listenOnLoopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int sourcePort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A hub that connected to the client owes its greeting within the bound,
// whether it says nothing or answers every ping; one that greets is kept, and
// so is a hub that the client connected to (its pings keep it).
TEST_F(ReverseHubTest, AHubThatConnectedAndHasNotGreetedWithinTheBoundIsClosed)
{
    enum class Peer { Silent, AnswersPingsOnly, Greets };
    struct Case {
        const char* name;
        bool reverse;
        Peer peer;
        bool closed;
    } cases[] = {
        {"reverse, says nothing", true, Peer::Silent, true},
        {"reverse, answers the pings, never greets", true, Peer::AnswersPingsOnly, true},
        {"reverse, greets", true, Peer::Greets, false},
        {"connected by the client, answers the pings, never greets", false, Peer::AnswersPingsOnly, false},
    };
    uint16_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++slot;
        FakeHub::Options options;
        options.pingIntervalMs = 0;
        options.sendDevicesOnReady = false;
        options.listen = !c.reverse;
        options.autoServerHello = c.peer == Peer::Greets;
        FakeHub hub(options);
        ASSERT_TRUE(hub.start());
        int silentPeer = -1;
        int port = 0;
        const auto started = std::chrono::steady_clock::now();
        if (c.reverse) {
            int listenPort = 0;
            const int listener = listenOnLoopback(&listenPort);
            ASSERT_GE(listener, 0);
            if (c.peer == Peer::Silent) {
                silentPeer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(listenPort));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(connect(silentPeer, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
            } else {
                std::thread dial([&] { hub.connectTo("127.0.0.1", static_cast<uint16_t>(listenPort)); });
                dial.join();
            }
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            ASSERT_GE(fd, 0);
            port = sourcePort(fd);
            reverse(fd, "127.0.0.1", port, slot);
        } else {
            port = hub.port();
            connections.push_back(std::make_unique<TCPConnection>(-1, config.get(), "127.0.0.1", port, "id", slot,
                                                                  &bridgeRef, false, timing));
        }
        const std::string closing = "Hub 127.0.0.1:" + std::to_string(port) +
                                    " connected to the client and has not greeted it within 0.4 seconds, shutting "
                                    "down connection " +
                                    std::to_string(slot) + "...";
        if (c.closed) {
            ASSERT_TRUE(closed(slot, 10s)) << log.dump();
            // The bound is kept on the coarse clock, a scheduler tick behind.
            EXPECT_GE(std::chrono::steady_clock::now() - started, timing.greetingTimeout - 20ms);
            EXPECT_EQ(log.count(closing), 1u) << log.dump();
        } else {
            // Four times the bound.
            EXPECT_FALSE(closed(slot, 4 * timing.greetingTimeout)) << log.dump();
            EXPECT_TRUE(events.sawState(slot, c.peer == Peer::Greets ? ConnectionStateBound : ConnectionStateStarted));
            EXPECT_EQ(log.count(closing), 0u) << log.dump();
        }
        if (c.peer == Peer::AnswersPingsOnly) {
            EXPECT_GT(hub.count(fakehub::msg::Ping), 0u); // the keep-alive had its answers
        }
        EventBus::postInt(ThreadEventId::CloseConnection, slot);
        ASSERT_TRUE(closed(slot, 10s));
        if (silentPeer >= 0)
            close(silentPeer);
    }
}

// Hubs that connect to the client while every place is held are refused, each
// from another source port: the refusals of one address are one failure,
// logged once and counted until a hub of that address is connected.
TEST_F(ReverseHubTest, RefusalsForWantOfAPlaceAreLoggedOncePerAddressAndCounted)
{
    timing.greetingTimeout = 60s;
    auto failures = std::make_shared<RepeatedFailureLog>();
    auto pacer = std::make_shared<ConnectPacer>(4, 1);
    std::vector<int> hubEnds;
    const auto pair = [&] {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hubEnds.push_back(fds[1]);
        return fds[0];
    };
    reverse(pair(), "10.0.0.7", 40000, 1, failures, pacer); // takes the place
    ASSERT_TRUE(pumpUntil(bus, [&] { return events.sawState(1, ConnectionStateStarted); }));

    const std::string refusal = "Maximum number of server connections exceeded, cannot connect to ";
    constexpr int kRefused = 6;
    for (int i = 0; i < kRefused; ++i)
        reverse(pair(), "10.0.0.7", 40001 + i, static_cast<uint16_t>(2 + i), failures, pacer);
    reverse(pair(), "10.0.0.8", 50000, 20, failures, pacer); // another address: news
    for (uint16_t slot : {2, 3, 4, 5, 6, 7, 20})
        ASSERT_TRUE(closed(slot, 10s)) << log.dump();
    EXPECT_EQ(log.count(refusal), 2u) << log.dump();
    EXPECT_EQ(log.count(refusal + "10.0.0.7:40001"), 1u) << log.dump();
    EXPECT_EQ(log.count(refusal + "10.0.0.8:50000"), 1u) << log.dump();
    // Each refused hub's socket was closed at once.
    for (size_t i = 1; i < hubEnds.size(); ++i) {
        char byte = 0;
        EXPECT_EQ(read(hubEnds[i], &byte, 1), 0);
    }

    // The place frees; the next hub of the first address is connected, and the count is told.
    EventBus::postInt(ThreadEventId::CloseConnection, 1);
    ASSERT_TRUE(closed(1, 10s));
    connections.erase(connections.begin()); // leaves its place
    reverse(pair(), "10.0.0.7", 40100, 30, failures, pacer);
    ASSERT_TRUE(pumpUntil(bus, [&] { return events.sawState(30, ConnectionStateStarted); })) << log.dump();
    EXPECT_TRUE(pumpUntil(bus, [&] {
        return log.has(refusal + "10.0.0.7:40001 (failed " + std::to_string(kRefused - 1) + " more times in ");
    })) << log.dump();
    EXPECT_NE(log.dump().find(", then connected)"), std::string::npos) << log.dump();
    EXPECT_EQ(log.count(refusal), 3u) << log.dump();
    for (int fd : hubEnds)
        close(fd);
}

} // namespace
