// The connection manager over a test bus, with stand-in connections that record
// how they were made, close on CloseConnection like real ones and report the
// closed state. One test at the end uses real connections and a fake hub.

#include "hub/ConnectionManager.h"
#include "hub/LookupService.h"
#include "wire/MessageFormat.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/ReverseLookupService.h"

#include "fakehub/FakeHub.h"
#include "lookup_test_support.h"
#include "support/HubTestSupport.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Request = ConnectionManager::ConnectionRequest;

// Record of one connection made by the factory. Records are owned by the fixture's madeList and
// outlive their connections, so the counts can still be read after deletion. The atomics let a
// sending thread count messages while the main thread deletes.
struct Made {
    Request request;
    std::atomic<bool> deleted{false};
    std::atomic<int> messages{0};
};

class FakeConnection : public Connection {
public:
    // Copies the request's host, port, slot, identity and TLS flag into the Connection, takes
    // ownership of any given socket and starts in the started state.
    FakeConnection(const Request& r, Made* made, bool ignoreClose)
        : Connection(r.host, r.port, r.hubSlot, r.serverIdentity, r.useSsl), made_(made), socketFd_(r.socketFd),
          ignoreClose_(ignoreClose)
    {
        EventBus::bind(this, ThreadEventId::CloseConnection, &FakeConnection::handleClose);
        std::lock_guard<std::mutex> lock(stateMutex);
        state_ = ConnectionStateStarted;
    }
    // Unbinding comes first so that no CloseConnection event reaches a destroyed object. A socket
    // still held is closed so that its peer reads end-of-file.
    ~FakeConnection() override
    {
        EventBus::unbind(this, ThreadEventId::CloseConnection, &FakeConnection::handleClose);
        if (socketFd_ >= 0)
            ::close(socketFd_);
        made_->deleted = true;
    }

    // Only counts the message, so the tests can check which slots were reached.
    void sendMsg(HubMessage) override { ++made_->messages; }

    // What the hub's greeting does: its own identity replaces the lookup's.
    void setIdentity(const wxString& identity)
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        serverIdentity_ = identity;
    }

    // Closing twice does nothing. Otherwise the socket is released and the state change is posted
    // under the current identity, and the manager acts on that event.
    void close()
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (state_ == ConnectionStateClosed)
            return;
        if (socketFd_ >= 0) {
            ::close(socketFd_);
            socketFd_ = -1;
        }
        state_ = ConnectionStateClosed;
        postConnectionEvent(serverIdentity_, 0, "", "");
    }

private:
    // Skip lets the same event reach every other bound connection. A slot of -1 addresses all of
    // them, and ignoreClose_ keeps a connection open until the test calls close().
    void handleClose(wxThreadEvent& event)
    {
        event.Skip();
        const int slot = event.GetInt();
        if (!ignoreClose_ && (slot == -1 || slot == hubSlot))
            close();
    }

    Made* made_;
    int socketFd_;
    std::atomic<bool> ignoreClose_;
};

// Records the events that the manager posts for others.
class Posted {
public:
    Posted()
    {
        EventBus::bind(this, ThreadEventId::LookupStateControl, &Posted::control);
        EventBus::bind(this, ThreadEventId::ShutdownComplete, &Posted::complete);
        EventBus::bind(this, ThreadEventId::LookupRefreshTick, &Posted::tick);
    }
    ~Posted()
    {
        EventBus::unbind(this, ThreadEventId::LookupStateControl, &Posted::control);
        EventBus::unbind(this, ThreadEventId::ShutdownComplete, &Posted::complete);
        EventBus::unbind(this, ThreadEventId::LookupRefreshTick, &Posted::tick);
    }
    std::vector<std::pair<std::string, int>> controls;
    int completes = 0;
    int ticks = 0;

private:
    // Keeps the name and command. The tests look for an empty name when checking for an order sent
    // to every lookup.
    void control(wxThreadEvent& event)
    {
        event.Skip();
        if (auto* c = EventBus::payload<LookupStateControlEvent>(event))
            controls.emplace_back(c->lookupName.utf8_string(), c->command);
    }
    void complete(wxThreadEvent& event)
    {
        event.Skip();
        ++completes;
    }
    void tick(wxThreadEvent& event)
    {
        event.Skip();
        ++ticks;
    }
};

class ConnectionManagerTest : public ::testing::Test {
protected:
    // The settings are written before any test starts its manager, so every manager reads them.
    ConnectionManagerTest() : config(makeConfiguration(dir.path))
    {
        config->write("/General/AutoFind", false);
        config->write("/General/AutoRefreshLookupPeriod", 600L);
    }
    // The manager is destroyed first, and the bus is then drained so that events posted while it
    // shuts down are handled while the bus still exists.
    ~ConnectionManagerTest() override
    {
        manager.reset();
        bus.drain();
    }

    static ConnectionManager::Timing shortPolls()
    {
        ConnectionManager::Timing timing;
        timing.pollStep = 20ms;
        return timing;
    }

    // The manager's threads look again every 20 ms, not every 250 ms.
    void startManager(ConnectionManager::Timing timing = shortPolls())
    {
        // The factory records each request, makes a FakeConnection that reads ignoreClose when it
        // is made, and stores a raw pointer in live under the slot, replacing the pointer of any
        // earlier connection in that slot.
        manager = std::make_unique<ConnectionManager>(
            config.get(), &bridge, true, false,
            [this](const Request& r) {
                auto made = std::make_unique<Made>();
                made->request = r;
                auto connection = std::make_unique<FakeConnection>(r, made.get(), ignoreClose);
                live[r.hubSlot] = connection.get();
                madeList.push_back(std::move(made));
                return connection;
            },
            timing);
        // Bound after the manager, so it runs first and passes events on.
        posted = std::make_unique<Posted>();
    }

    // As the manager's own lookups announce: each with its transport.
    static HubTransport transportOf(const wxString& lookup)
    {
        // The SSL lookup always announces TLS, the manual lookup leaves TLS to the port list, and
        // the others announce plain connections.
        if (lookup == "Bonjour SSL")
            return HubTransport::Tls;
        return lookup == "Manual" ? HubTransport::TlsByPort : HubTransport::Plain;
    }

    // Draining after posting means the manager has acted on the announcement before the test
    // checks. An fd of -1 hands over no socket.
    void announce(const wxString& lookup, const wxString& host, int port, const wxString& identity, int fd = -1)
    {
        LookupService::postAnnouncement(fd, lookup, transportOf(lookup), host, port, identity);
        bus.drain();
    }

    // Searches from the newest record because slots are reused, so the result is the latest
    // connection made for the slot, or nullptr if none was.
    Made* madeFor(uint16_t slot)
    {
        for (auto it = madeList.rbegin(); it != madeList.rend(); ++it)
            if ((*it)->request.hubSlot == slot)
                return it->get();
        return nullptr;
    }

    bool occupied(uint16_t slot)
    {
        // withConnection runs the empty function only if the slot holds a connection and returns
        // whether it did.
        return manager->withConnection(slot, [](Connection&) {});
    }

    // Returns false if drainUntil gives up before ShutdownComplete is seen.
    bool shutDown()
    {
        EventBus::post(ThreadEventId::Shutdown);
        return bus.drainUntil([&] { return posted->completes > 0; });
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    TempDir dir;
    std::unique_ptr<Configuration> config;
    // Its address is given to the manager and comes back in each request as clientDriverRef.
    std::atomic<BridgeQueue*> bridge{nullptr};
    bool ignoreClose = false;
    std::vector<std::unique_ptr<Made>> madeList;
    std::map<uint16_t, FakeConnection*> live;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<Posted> posted;
};

TEST_F(ConnectionManagerTest, CreatesTheFourLookupsInOrder)
{
    startManager();
    // Index 3 is the reverse lookup, which later tests reach as lookupServices()[3].
    const auto& lookups = manager->lookupServices();
    ASSERT_EQ(lookups.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"Bonjour", "Bonjour"}, {"Bonjour SSL", "Bonjour SSL"}, {"Manual", "Manually specify servers"},
        {"Reverse", "Reverse Lookup"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lookups[i]->getName(), expected[i].first);
        EXPECT_EQ(lookups[i]->getDescription(), expected[i].second);
    }
}

TEST_F(ConnectionManagerTest, SlotsAreGivenLowestFirstAndFreedWhenClosed)
{
    startManager();
    announce("Bonjour", "10.0.0.1", 100, "a");
    announce("Bonjour", "10.0.0.2", 100, "b");
    announce("Bonjour", "10.0.0.3", 100, "c");
    // Three hubs get slots 1, 2 and 3 in announcement order; slot 0 is never given.
    EXPECT_EQ(manager->getConnectionCount(), 3);
    for (uint16_t slot = 1; slot <= 3; ++slot)
        EXPECT_EQ(madeFor(slot)->request.host, wxString::Format("10.0.0.%u", slot));
    // The request carries the manager's bridge and configuration pointers, the announced identity
    // and -1 when no socket was handed over.
    EXPECT_EQ(madeFor(1)->request.clientDriverRef, &bridge);
    EXPECT_EQ(madeFor(1)->request.config, config.get());
    EXPECT_EQ(madeFor(1)->request.serverIdentity, "a");
    EXPECT_EQ(madeFor(1)->request.socketFd, -1);

    // A state other than closed changes nothing.
    Made* first = madeFor(1);
    {
        auto e = std::make_unique<ConnectionEvent>();
        e->hubSlot = 1;
        e->state = ConnectionStateBound;
        EventBus::post(ThreadEventId::ConnectionStateChange, std::move(e));
        bus.drain();
    }
    EXPECT_TRUE(occupied(1));
    // A closed report for a slot whose connection is still open (stale) changes nothing either.
    {
        auto e = std::make_unique<ConnectionEvent>();
        e->hubSlot = 1;
        e->state = ConnectionStateClosed;
        EventBus::post(ThreadEventId::ConnectionStateChange, std::move(e));
        bus.drain();
    }
    EXPECT_TRUE(occupied(1));
    EXPECT_FALSE(first->deleted);

    // The close reaches the connection in slot 1, which posts its closed state, so the manager
    // deletes it and frees the slot.
    EventBus::postInt(ThreadEventId::CloseConnection, 1);
    bus.drain();
    EXPECT_TRUE(first->deleted);
    EXPECT_FALSE(occupied(1));
    EXPECT_TRUE(occupied(2));
    EXPECT_EQ(manager->getConnectionCount(), 2);

    // The lowest free slot, 1, is reused before slot 4.
    announce("Bonjour", "10.0.0.4", 100, "d");
    EXPECT_EQ(madeFor(1)->request.host, "10.0.0.4");
    EXPECT_EQ(manager->getConnectionCount(), 3);
}

TEST_F(ConnectionManagerTest, AHubAnnouncedAgainGetsOneSlot)
{
    struct Hub {
        const char* lookup;
        const char* host;
        int port;
        const char* identity;
    };
    struct Case {
        const char* name;
        Hub first, second;
        int connections;
    } cases[] = {
        {"same address, other capitals", {"Bonjour", "hub.local", 1, "x"}, {"Manual", "HUB.Local", 1, "y"}, 1},
        {"same identity, other address", {"Bonjour", "10.0.0.1", 1, "id"}, {"Reverse", "10.0.0.2", 2, "id"}, 1},
        {"identity differs in capitals", {"Bonjour", "10.0.0.1", 1, "id"}, {"Bonjour", "10.0.0.2", 1, "ID"}, 2},
        {"same host, other port", {"Manual", "10.0.0.1", 1, "a"}, {"Manual", "10.0.0.1", 2, "b"}, 2},
        {"both identities empty", {"Bonjour", "10.0.0.1", 1, ""}, {"Bonjour", "10.0.0.2", 1, ""}, 2},
        {"same address, both empty", {"Bonjour", "10.0.0.1", 1, ""}, {"Manual", "10.0.0.1", 1, ""}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager and an empty record list for each case make slot 1 the first
        // announcement's.
        madeList.clear();
        startManager();
        announce(c.first.lookup, c.first.host, c.first.port, c.first.identity);
        announce(c.second.lookup, c.second.host, c.second.port, c.second.identity);
        EXPECT_EQ(manager->getConnectionCount(), c.connections);
        // The first announcement wins, and its lookup decides.
        EXPECT_EQ(madeFor(1)->request.host, c.first.host);
        // The manager is destroyed, and the bus drained, before the next case builds its own.
        manager.reset();
        bus.drain();
    }
}

TEST_F(ConnectionManagerTest, TheHubsOwnIdentityIsRecognisedUnderAnotherAddress)
{
    startManager();
    // A manual hub is announced under the identity "host:port", and setIdentity then replaces it
    // with the hub's own, so a later announcement from another address with that identity matches
    // the same connection.
    announce("Manual", "10.0.0.1", 17575, "10.0.0.1:17575");
    live[1]->setIdentity("hub-uuid");
    announce("Bonjour", "192.168.1.5", 17575, "hub-uuid");
    EXPECT_EQ(manager->getConnectionCount(), 1);
    announce("Bonjour", "192.168.1.6", 17575, "other-uuid");
    EXPECT_EQ(manager->getConnectionCount(), 2);
}

TEST_F(ConnectionManagerTest, SslPortList)
{
    struct Case {
        const char* list;
        int port;
        bool ssl;
    } cases[] = {
        {"17574", 17574, true},   {"17574", 17575, false},     {"", 0, false},
        {",", 0, false},          {"1000,,x,2000", 1000, true}, {"1000,,x,2000", 2000, true},
        {"1000,,x,2000", 0, false}, {"17574abc", 17574, false}, {"0x10", 16, false},
        {"10,20", 1020, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionManager::isSSLPort(c.port, c.list), c.ssl) << c.list << " " << c.port;
}

TEST_F(ConnectionManagerTest, TlsIsChosenByTheLookup)
{
    struct Case {
        const char* lookup;
        int port;
        const char* sslPorts; // nullptr: key absent
        bool ssl;
    } cases[] = {
        {"Bonjour SSL", 80, nullptr, true},     {"Bonjour", 17574, nullptr, false},
        {"Reverse", 17574, nullptr, false},     {"Manual", 17574, nullptr, true},
        {"Manual", 17575, nullptr, false},      {"Manual", 2000, "1000,,x,2000", true},
        {"Manual", 1000, "1000,,x,2000", true}, {"Manual", 17574, "1000,,x,2000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lookup) + " " + std::to_string(c.port));
        // Deleted under the lock before each case, so the absent cases read the default.
        config->withLock([&](wxFileConfig& file) { file.DeleteEntry("/General/SSLPort"); });
        if (c.sslPorts != nullptr)
            config->write("/General/SSLPort", c.sslPorts);
        madeList.clear();
        startManager();
        announce(c.lookup, "10.0.0.1", c.port, "id");
        ASSERT_NE(madeFor(1), nullptr);
        EXPECT_EQ(madeFor(1)->request.useSsl, c.ssl);
        manager.reset();
        bus.drain();
    }
}

TEST_F(ConnectionManagerTest, OnlyManualHubsReadTheSslPortList)
{
    startManager();
    announce("Bonjour", "10.0.0.1", 1, "a");
    announce("Reverse", "10.0.0.2", 1, "b");
    // Announcements from other lookups never read the port list, so the key stays absent until a
    // manual hub appears.
    EXPECT_FALSE(config->hasEntry("/General/SSLPort"));
    announce("Manual", "10.0.0.3", 1, "c");
    ASSERT_TRUE(config->hasEntry("/General/SSLPort")); // the default is recorded
    EXPECT_EQ(config->readString("/General/SSLPort", "none"), "17574");
}

TEST_F(ConnectionManagerTest, AFullTableRefusesTheNextHubAndClosesItsSocket)
{
    startManager();
    // Ports 1 to MaxHubSlot on one host are distinct hubs, which fill every slot from 1 upward.
    for (int i = 1; i <= ConnectionManager::MaxHubSlot; ++i)
        LookupService::postAnnouncement(-1, "Bonjour", HubTransport::Plain, "10.0.0.1", i, "");
    bus.drain();
    EXPECT_EQ(manager->getConnectionCount(), 511);
    // Slot 0 stays empty even with a full table.
    EXPECT_FALSE(manager->withConnection(0, [](Connection&) {}));

    announce("Bonjour", "10.0.0.2", 600, "");
    EXPECT_EQ(manager->getConnectionCount(), 511);
    EXPECT_TRUE(log.has("Maximum number of server connections exceeded, cannot connect to 10.0.0.2:600"))
        << log.dump();
    // Announced again and again, the same hub is told about once.
    announce("Bonjour", "10.0.0.2", 600, "");
    announce("Bonjour", "10.0.0.2", 600, "");
    // Repeats are counted rather than logged again.
    EXPECT_EQ(log.count("Maximum number of server connections exceeded"), 1u) << log.dump();

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A refused reverse hub's socket is closed by the manager, so reading the other end of the
    // pair returns 0, meaning end-of-file.
    announce("Reverse", "10.0.0.3", 700, "", pair[0]);
    char byte;
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the refused hub's socket was not closed";
    close(pair[1]);

    // A freed slot takes the next hub, and the count of its refusals is told.
    EventBus::postInt(ThreadEventId::CloseConnection, 300);
    bus.drain();
    announce("Bonjour", "10.0.0.2", 600, "");
    EXPECT_TRUE(log.has("Maximum number of server connections exceeded, cannot connect to 10.0.0.2:600 (failed 2 more "
                        "times in "))
        << log.dump();
    EXPECT_NE(log.dump().find("then given a slot)"), std::string::npos) << log.dump();
    EXPECT_EQ(madeFor(300)->request.host, "10.0.0.2");
}

// Hubs that connect to the client come from another source port each time:
// with the table full, their refusals are one failure of their address, logged
// once and then counted like any repeated failure.
TEST_F(ConnectionManagerTest, AFullTableRefusesReverseHubsOnceForEachAddressAndCountsTheRest)
{
    ConnectionManager::Timing timing = shortPolls();
    // A 1 s summary period lets the summary appear during the test.
    timing.failureSummaryPeriod = std::chrono::seconds(1);
    startManager(timing);
    for (int i = 1; i <= ConnectionManager::MaxHubSlot; ++i)
        LookupService::postAnnouncement(-1, "Bonjour", HubTransport::Plain, "10.0.0.1", i, "");
    bus.drain();
    ASSERT_EQ(manager->getConnectionCount(), 511);

    // Each refused reverse hub hands over one end of a new socket pair, with its host as identity,
    // and the test checks that end was closed.
    const auto refuse = [&](const char* host, int port) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        announce("Reverse", host, port, host, pair[0]);
        char byte;
        EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the refused hub's socket was not closed";
        close(pair[1]);
    };
    const std::string refusal = "Maximum number of server connections exceeded, cannot connect to ";
    // Ten ports from one address share its key, so only 41000 is logged, and the other address
    // adds the second line.
    for (int port = 41000; port < 41010; ++port)
        refuse("10.0.0.9", port);
    refuse("10.0.0.10", 42000);
    EXPECT_EQ(log.count(refusal), 2u) << log.dump();
    EXPECT_EQ(log.count(refusal + "10.0.0.9:41000"), 1u) << log.dump();
    EXPECT_EQ(log.count(refusal + "10.0.0.10:42000"), 1u) << log.dump();
    // A hub announced by a lookup keeps its key by address and port.
    announce("Bonjour", "10.0.0.9", 41003, "");
    // The announced hub's key uses address and port and does not collide with the reverse key for
    // the same address, so it logs a third line.
    EXPECT_EQ(log.count(refusal), 3u) << log.dump();

    // Once the summary's period has passed, the next refusal tells the count.
    std::this_thread::sleep_for(1100ms);
    refuse("10.0.0.9", 41010);
    // Nine repeats from 41001 to 41009, plus the refusal that triggers the summary, give "failed
    // 10 more times". The summary keeps the first refusal's port.
    EXPECT_EQ(log.count(refusal + "10.0.0.9:41000 (failed 10 more times in 1 s)"), 1u) << log.dump();
    // The summary line also starts with the refusal text, which makes four.
    EXPECT_EQ(log.count(refusal), 4u) << log.dump();
}

TEST_F(ConnectionManagerTest, ReverseSocketsAreTakenOnlyByANewConnection)
{
    startManager();
    int first[2], again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    // The new connection takes the reverse socket, and a reverse hub is never TLS.
    announce("Reverse", "127.0.0.1", 4000, "rev", first[0]);
    ASSERT_TRUE(occupied(1));
    EXPECT_EQ(madeFor(1)->request.socketFd, first[0]);
    EXPECT_FALSE(madeFor(1)->request.useSsl);
    // The same hub again: refused, its socket closed, the first one left alone.
    announce("Reverse", "127.0.0.1", 4000, "rev", again[0]);
    EXPECT_EQ(manager->getConnectionCount(), 1);
    char byte;
    EXPECT_EQ(read(again[1], &byte, 1), 0);
    // Writing into the first pair still succeeds, showing that the refusal of the duplicate left
    // the first socket open.
    ASSERT_EQ(write(first[1], "x", 1), 1);
    close(first[1]);
    close(again[1]);
}

TEST_F(ConnectionManagerTest, ManualHubRemoveClosesTheMatchingConnection)
{
    startManager();
    announce("Manual", "huba.example", 100, "huba.example:100");
    announce("Manual", "hubb.example", 100, "hubb.example:100");
    announce("Manual", "hubb.example", 200, "hubb.example:200");
    // The host matches in any letter case but the port must be equal, so only hubb.example:100 in
    // slot 2 is closed.
    auto e = std::make_unique<HostPortEvent>();
    e->host = "HUBB.Example";
    e->port = 100;
    EventBus::post(ThreadEventId::ManualHubRemove, std::move(e));
    bus.drain();
    EXPECT_TRUE(occupied(1));
    EXPECT_FALSE(occupied(2));
    EXPECT_TRUE(occupied(3));

    // No match, no close.
    manager->closeConnectionTo("hubc.example", 100);
    bus.drain();
    EXPECT_EQ(manager->getConnectionCount(), 2);

    // Closes every occupied slot.
    EventBus::post(ThreadEventId::CloseAllConnections);
    bus.drain();
    EXPECT_EQ(manager->getConnectionCount(), 0);
}

TEST_F(ConnectionManagerTest, MessagesReachOnlyOccupiedSlots)
{
    startManager();
    announce("Bonjour", "10.0.0.1", 1, "a");
    // A send succeeds only for an occupied slot and reaches that connection's sendMsg.
    EXPECT_TRUE(manager->sendToConnection(1, buildHeaderOnly(MessageType::Ping)));
    EXPECT_EQ(madeFor(1)->messages, 1);
    // Each refused message is freed (the sanitizer build sees a leak otherwise).
    for (uint16_t slot : {0, 2, 511, 512, 600})
        EXPECT_FALSE(manager->sendToConnection(slot, buildHeaderOnly(MessageType::Ping))) << slot;
    EXPECT_EQ(madeFor(1)->messages, 1);
    int version = -1;
    // withConnection returns true and exposes the connection; its major version is still 0 here.
    EXPECT_TRUE(manager->withConnection(1, [&](Connection& c) { version = c.serverVersionMajor; }));
    EXPECT_EQ(version, 0);
}

// A bridge thread sends to a slot while the main thread closes, deletes and
// replaces its connection: no message may reach a deleted connection.
TEST_F(ConnectionManagerTest, SendingRacesWithDeletionSafely)
{
    startManager();
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    // Sends to slot 1 without pause while the main thread replaces its connection 200 times; some
    // sends find the slot empty and return false.
    std::thread bridgeThread([&] {
        while (!done)
            if (manager->sendToConnection(1, buildHeaderOnly(MessageType::Ping)))
                ++delivered;
    });
    for (int round = 0; round < 200; ++round) {
        // A new port each round makes a new hub, so every round creates, closes and deletes one
        // connection.
        announce("Bonjour", "10.0.0.1", round + 1, "");
        EventBus::postInt(ThreadEventId::CloseConnection, 1);
        bus.drain();
    }
    done = true;
    bridgeThread.join();
    int counted = 0;
    for (const auto& made : madeList) {
        EXPECT_TRUE(made->deleted);
        counted += made->messages;
    }
    // Every send reported as delivered must be counted by exactly one connection's record; every
    // record shows its connection deleted.
    EXPECT_EQ(counted, delivered.load());
}

TEST_F(ConnectionManagerTest, RefreshTicksAskEveryLookupToRefresh)
{
    // The stored period of 1 s is what refreshPeriodSeconds reports, while timing.refreshPeriod of
    // 200 ms sets how often the test sees ticks.
    config->write("/General/AutoRefreshLookupPeriod", 1L);
    ConnectionManager::Timing timing = shortPolls();
    timing.refreshPeriod = 200ms;
    startManager(timing);
    EXPECT_EQ(manager->refreshPeriodSeconds(), 1);
    ASSERT_TRUE(bus.drainUntil([&] { return posted->ticks >= 2; }, 5s));
    bool refreshAll = false;
    for (const auto& c : posted->controls)
        refreshAll = refreshAll || (c.first.empty() && c.second == LookupCommandRefresh);
    EXPECT_TRUE(refreshAll);

    // A manual hub is announced again at every refresh and keeps its one slot.
    config->write("/Settings/ManualHubs", "10.9.9.9:5000");
    const int before = posted->ticks;
    ASSERT_TRUE(bus.drainUntil([&] { return posted->ticks >= before + 2; }, 5s));
    EXPECT_EQ(manager->getConnectionCount(), 1);
    EXPECT_EQ(madeList.size(), 1u);

    ASSERT_TRUE(shutDown());
    const int ticks = posted->ticks;
    // Waiting five refresh periods after shutdown gives any stray tick time to arrive.
    std::this_thread::sleep_for(5 * timing.refreshPeriod);
    bus.drain();
    EXPECT_EQ(posted->ticks, ticks) << "a tick after shutdown";
}

TEST_F(ConnectionManagerTest, RefreshPeriodOutsideOneSecondToADayIsTheDefault)
{
    // Values outside 1 to 86400, or not a whole number like "30s", give the default of 30, as does
    // a deleted key.
    const std::vector<std::pair<const char*, long>> cases = {
        {"0", 30}, {"-5", 30}, {"1", 1}, {"86400", 86400}, {"86401", 30}, {"9223372036854775807", 30}, {"30s", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        config->write("/General/AutoRefreshLookupPeriod", wxString(c.first));
        startManager();
        EXPECT_EQ(manager->refreshPeriodSeconds(), c.second);
        // Each case gets a new manager, which reads the value just written.
        manager.reset();
    }
    config->withLock([](wxFileConfig& file) { file.DeleteEntry("/General/AutoRefreshLookupPeriod"); });
    startManager();
    EXPECT_EQ(manager->refreshPeriodSeconds(), 30);
}

TEST_F(ConnectionManagerTest, ShutdownWithoutConnectionsStopsLookupsAndCompletes)
{
    std::string why;
    // The test is skipped when enterPrivateNetwork fails, with its reason.
    if (!enterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system choose a free loopback port, which getsockname reveals.
    // The socket is then closed so the reverse lookup can listen on that port.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(listener);
    config->write("/General/ReverseLookup", true);
    config->write("/General/ReverseLookupPort", static_cast<long>(ntohs(address.sin_port)));
    startManager();
    // The reverse lookup is running once it reports a non-zero listening port.
    ASSERT_TRUE(pumpUntil(bus, [&] {
        return static_cast<ReverseLookupService*>(manager->lookupServices()[3].get())->getListeningPort() != 0;
    }));
    ASSERT_EQ(manager->lookupServices()[3]->getState(), LookupService::StateRunning);
    ASSERT_TRUE(shutDown());
    EXPECT_TRUE(manager->isStopping());
    EXPECT_EQ(posted->completes, 1);
    // Shutdown sends stop to every lookup, seen as an empty name with LookupCommandStop, and the
    // reverse lookup ends up stopped.
    const std::pair<std::string, int> stopAll{"", LookupCommandStop};
    EXPECT_NE(std::find(posted->controls.begin(), posted->controls.end(), stopAll), posted->controls.end());
    EXPECT_EQ(manager->lookupServices()[3]->getState(), LookupService::StateStopped);
}

TEST_F(ConnectionManagerTest, ShutdownWaitsForEveryConnectionAndRefusesNewHubs)
{
    // Because the connections ignore CloseConnection, shutdown cannot complete until the test
    // closes each one itself.
    ignoreClose = true; // the connections close only when the test lets them
    startManager();
    announce("Bonjour", "10.0.0.1", 1, "a");
    announce("Bonjour", "10.0.0.2", 1, "b");
    EventBus::post(ThreadEventId::Shutdown);
    ASSERT_TRUE(bus.drainUntil([&] { return manager->isStopping(); }));
    std::this_thread::sleep_for(300ms);
    bus.drain();
    EXPECT_EQ(posted->completes, 0);

    // New hubs are refused now, whatever the lookup; a reverse socket is closed.
    announce("Manual", "10.0.0.3", 1, "c");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    announce("Reverse", "10.0.0.4", 1, "d", pair[0]);
    char byte;
    EXPECT_EQ(read(pair[1], &byte, 1), 0);
    close(pair[1]);
    // No connection was made for the two hubs announced while stopping.
    EXPECT_EQ(madeList.size(), 2u);

    // A second request starts no second shutdown.
    EventBus::post(ThreadEventId::Shutdown);
    bus.drain();

    // Closing one connection posts its closed state, but one connection is left, so there is no
    // completion yet.
    live[1]->close();
    bus.drain();
    std::this_thread::sleep_for(300ms);
    bus.drain();
    EXPECT_EQ(posted->completes, 0) << "completed while a connection was left";
    live[2]->close();
    ASSERT_TRUE(bus.drainUntil([&] { return posted->completes > 0; }));
    EXPECT_EQ(manager->getConnectionCount(), 0);
    std::this_thread::sleep_for(300ms);
    bus.drain();
    EXPECT_EQ(posted->completes, 1);
}


// The summary of repeated failures, step by step on a clock the test moves.
TEST(RepeatedFailureLog, FirstFailureLoggedRepeatsSummedUpAndAnEndResets)
{
    // Remembers up to 100 keys, summarises every 600 s and reads time from now, which each step
    // sets.
    auto now = std::chrono::steady_clock::time_point{};
    RepeatedFailureLog failures(100, std::chrono::seconds(600), [&] { return now; });
    // connectKey ignores the host's letter case, as the step at 30 s shows. slotKey gives a
    // separate key for the same hub.
    const wxString a = RepeatedFailureLog::connectKey("Hub.Example", 17575);
    const wxString b = RepeatedFailureLog::slotKey("hub.example", 17575);
    const wxString refused = "Could not connect to hub.example:17575";
    const wxString unresolved = "Error 'Name or service not known' getaddrinfo failed for hub.example:17575";
    const wxString full = "Maximum number of server connections exceeded, cannot connect to hub.example:17575";
    enum Kind { Fail, End };
    struct Step {
        int atSeconds;
        Kind kind;
        wxString key;
        wxString text; // the failure's text, or how it ended
        std::vector<wxString> lines;
    } steps[] = {
        {0, Fail, a, refused, {refused}},
        {30, Fail, RepeatedFailureLog::connectKey("hub.example", 17575), refused, {}}, // the host in any case
        {60, Fail, a, refused, {}},
        {599, Fail, a, refused, {}},
        {600, Fail, a, refused, {refused + " (failed 4 more times in 600 s)"}},
        {630, Fail, a, refused, {}},
        // Another kind of failure of the same hub counts apart.
        {640, Fail, b, full, {full}},
        {650, Fail, b, full, {}},
        // Another text: the old one's count, then the new one whole.
        {660, Fail, a, unresolved, {refused + " (failed 1 more time in 60 s)", unresolved}},
        {670, Fail, a, unresolved, {}},
        {700, End, a, "then connected", {unresolved + " (failed 1 more time in 40 s, then connected)"}},
        // After an end the next failure is news again.
        {710, Fail, a, unresolved, {unresolved}},
        {720, End, a, "then connected", {}},
        {730, End, a, "then connected", {}},
        {740, End, b, "then given a slot", {full + " (failed 1 more time in 100 s, then given a slot)"}},
        {750, Fail, b, full, {full}},
    };
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.atSeconds);
        const std::vector<wxString> lines =
            step.kind == Fail ? failures.failed(step.key, step.text) : failures.ended(step.key, step.text);
        EXPECT_EQ(lines, step.lines) << "at " << step.atSeconds << " s";
    }
}

// Refusals of a hub that connected to the client name another source port each
// time: under its address they are repeats of the first whatever their text.
TEST(RepeatedFailureLog, EveryFailureUnderAKeyOfSameKeyRepeatsIsTheFirstOnesRepeat)
{
    auto now = std::chrono::steady_clock::time_point{};
    RepeatedFailureLog failures(100, std::chrono::seconds(600), [&] { return now; });
    using Repeat = RepeatedFailureLog::Repeat;
    // reverseKey uses the address alone, in any letter case, so refusals from different source
    // ports share one key.
    const wxString a = RepeatedFailureLog::reverseKey("FE80::1");
    const wxString b = RepeatedFailureLog::reverseKey("10.0.0.8");
    const auto refusal = [](const char* host, int port) {
        return wxString::Format("Maximum number of server connections exceeded, cannot connect to %s:%d", host, port);
    };
    enum Kind { Fail, End };
    struct Step {
        int atSeconds;
        Kind kind;
        wxString key;
        wxString text; // the failure's text, or how it ended
        std::vector<wxString> lines;
    } steps[] = {
        {0, Fail, a, refusal("FE80::1", 40000), {refusal("FE80::1", 40000)}},
        {1, Fail, RepeatedFailureLog::reverseKey("fe80::1"), refusal("fe80::1", 40001), {}}, // any case
        {2, Fail, a, refusal("FE80::1", 40002), {}},
        {3, Fail, b, refusal("10.0.0.8", 40003), {refusal("10.0.0.8", 40003)}}, // another address
        {600, Fail, a, refusal("FE80::1", 40004), {refusal("FE80::1", 40000) + " (failed 3 more times in 600 s)"}},
        {610, Fail, a, refusal("FE80::1", 40005), {}},
        {620, End, a, "then connected", {refusal("FE80::1", 40000) + " (failed 1 more time in 20 s, then connected)"}},
        {630, Fail, a, refusal("FE80::1", 40006), {refusal("FE80::1", 40006)}},
    };
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.atSeconds);
        const std::vector<wxString> lines = step.kind == Fail ? failures.failed(step.key, step.text, Repeat::SameKey)
                                                              : failures.ended(step.key, step.text);
        EXPECT_EQ(lines, step.lines) << "at " << step.atSeconds << " s";
    }
}

TEST(RepeatedFailureLog, RemembersABoundedNumberOfHubs)
{
    RepeatedFailureLog failures(3);
    auto key = [](int i) { return RepeatedFailureLog::connectKey("10.0.0.1", i); };
    auto text = [](int i) { return wxString::Format("Could not connect to 10.0.0.1:%d", i); };
    // Two rounds over 1000 keys with room for 3 leave only the three that failed last: 998, 999
    // and 1000.
    for (int round = 0; round < 2; ++round)
        for (int i = 1; i <= 1000; ++i)
            failures.failed(key(i), text(i));
    EXPECT_EQ(failures.size(), 3u);
    // The hubs that failed last are remembered; one forgotten is news again.
    EXPECT_TRUE(failures.failed(key(1000), text(1000)).empty());
    // Key 1 was forgotten, so its failure is logged whole and displaces the oldest remembered key,
    // keeping the size at 3.
    EXPECT_EQ(failures.failed(key(1), text(1)), std::vector<wxString>{text(1)});
    EXPECT_EQ(failures.size(), 3u);
}

// Real connections to a loopback port where nobody listens yet: each
// announcement fails the same way, which is logged once; once the port
// listens, the connection starts and the count is told.
TEST_F(ConnectionManagerTest, AHubThatCannotBeConnectedIsLoggedOnceThenSummedUp)
{
    // Bound but not yet listening, the port exists but refuses connections, and the open socket
    // keeps the port from being taken by anything else.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    const std::string refused = "Could not connect to 127.0.0.1:" + std::to_string(port);

    ConnectionManager::Timing timing = shortPolls();
    // A short close delay lets each failed connection leave its slot quickly.
    timing.connection.closeDelay = 10ms;
    // An empty ConnectionFactory makes the manager build real connections.
    manager = std::make_unique<ConnectionManager>(config.get(), &bridge, true, false,
                                                  ConnectionManager::ConnectionFactory(), timing);
    posted = std::make_unique<Posted>();
    // Four announcements each get a connection that fails and is removed. The first failure is
    // logged, and the other three are counted.
    for (int attempt = 0; attempt < 4; ++attempt) {
        announce("Manual", "127.0.0.1", port, "");
        ASSERT_EQ(manager->getConnectionCount(), 1);
        ASSERT_TRUE(pumpUntil(bus, [&] { return manager->getConnectionCount() == 0; })) << log.dump();
    }
    EXPECT_EQ(log.count(refused), 1u) << log.dump();

    // Listening now, so the fifth connection starts and ends the record with the count of 3 and
    // "then connected".
    ASSERT_EQ(listen(fd, 4), 0);
    announce("Manual", "127.0.0.1", port, "");
    EXPECT_TRUE(pumpUntil(bus, [&] { return log.has(refused + " (failed 3 more times in "); })) << log.dump();
    EXPECT_NE(log.dump().find("then connected)"), std::string::npos) << log.dump();
    EXPECT_TRUE(shutDown());
    ::close(fd);
}

// Real connections: a manual hub on loopback is connected, then closed by the shutdown.
TEST_F(ConnectionManagerTest, ConnectsToARealHubAndClosesItAtShutdown)
{
    fakehub::FakeHub hub;
    ASSERT_TRUE(hub.start());
    ConnectionEventRecorder states;
    manager = std::make_unique<ConnectionManager>(config.get(), &bridge, true, false);
    posted = std::make_unique<Posted>();
    announce("Manual", "127.0.0.1", hub.port(), wxString::Format("127.0.0.1:%u", hub.port()));
    // The ClientHello shows the real connection reached the hub.
    ASSERT_TRUE(hub.waitForMessage(fakehub::msg::ClientHello, 10s).has_value());
    EXPECT_EQ(manager->getConnectionCount(), 1);
    ASSERT_TRUE(pumpUntil(bus, [&] { return states.sawState(1, ConnectionStateBound); }));
    // The hub's own identity now names it, under any address.
    announce("Bonjour", "127.0.0.2", 9, wxString::FromUTF8(fakehub::ServerHelloConfig().serverIdentity.c_str()));
    EXPECT_EQ(manager->getConnectionCount(), 1);

    // Shutdown closes the connection, and the hub sees its client disconnect.
    EventBus::post(ThreadEventId::Shutdown);
    ASSERT_TRUE(pumpUntil(bus, [&] { return posted->completes > 0; }));
    EXPECT_TRUE(states.sawState(1, ConnectionStateClosed));
    EXPECT_EQ(manager->getConnectionCount(), 0);
    EXPECT_TRUE(hub.waitForDisconnect(5s));
}

} // namespace
