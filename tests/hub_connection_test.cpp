#include "core/CoarseClock.h"
#include "wire/MessageFormat.h"
#include "hub/FrameBudget.h"
#include "hub/ProtocolHandler.h"
#include "hub/TCPConnection.h"
#include "usb/ClientDriver.h"

#include "fakehub/FakeHub.h"
#include "fakehub/FrameDecoder.h"
#include "fakehub/TestCertificate.h"
#include "support/ChildProcess.h"
#include "support/HubTestSupport.h"
#include "support/PacedProxy.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <optional>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using fakehub::FakeHub;

namespace {

constexpr uint16_t kSlot = 5;

// Records what the protocol handler forwards to the bridge.
class RecordingBridge : public BridgeQueue {
public:
    void driverTxPut(HubMessage owned, uint16_t hubSlot) override
    {
        const uint8_t* message = owned.get();
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(std::vector<uint8_t>(message, message + messageTotalSize(message)), hubSlot);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    std::mutex mutex;
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> items;
};

// A socket listening on a free loopback port, and the port.
int loopbackListener(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on loopback that nothing listens on.
int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class HubConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = makeConfiguration(dir.path);
        // Short keep-alive so that silent hubs are dropped quickly.
        config->write("/Transport/PingInterval", 0L);
        config->write("/Transport/PingTimeout", 1L);
    }

    void TearDown() override
    {
        if (connection) {
            EventBus::postInt(ThreadEventId::CloseConnection, -1);
            pumpUntil(bus, [&] { return events.sawState(slot(), ConnectionStateClosed); }, 15s);
            connection.reset();
        }
        bus.drain();
    }

    uint16_t slot() const { return connection ? connection->hubSlot : kSlot; }

    static TCPConnection::Timing shortTiming()
    {
        TCPConnection::Timing t;
        t.connectTimeout = 2s;
        t.handshakeTimeout = 1s;
        t.closeDelay = 500ms;
        return t;
    }

    void connect(int port, bool tls = false, uint16_t hubSlot = kSlot, const wxString& host = "127.0.0.1")
    {
        connection = std::make_unique<TCPConnection>(-1, config.get(), host, port, "lookup-identity", hubSlot,
                                                     &bridgeRef, tls, timing);
    }

    bool waitState(int state, std::chrono::milliseconds limit = 15s)
    {
        return pumpUntil(bus, [&] { return events.sawState(slot(), state); }, limit);
    }

    bool waitLog(const std::string& prefix, std::chrono::milliseconds limit = 15s)
    {
        return pumpUntil(bus, [&] { return log.has(prefix); }, limit);
    }

    static FakeHub::Options options()
    {
        FakeHub::Options o;
        o.pingIntervalMs = 0;
        o.sendDevicesOnReady = false;
        return o;
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    ConnectionEventRecorder events;
    TempDir dir;
    std::unique_ptr<Configuration> config;
    RecordingBridge bridge;
    std::atomic<BridgeQueue*> bridgeRef{nullptr};
    // Short set-up waits, so that failed set-ups end quickly.
    TCPConnection::Timing timing = shortTiming();
    std::unique_ptr<TCPConnection> connection;
};


// The user's full name goes to the hub in UTF-8 as the password database holds
// it, in the C locale too (which would take it for Latin-1): the client runs in
// a child with a private /etc/passwd.
TEST(ClientHelloText, FullNameInUtf8IsSentAsWrittenInTheCLocale)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a private /etc/passwd needs root";
    TempDir dir;
    const std::string fullName = "J\xC3\xBCrgen M\xC3\xBCller";
    const std::string passwdPath = dir.path + "/passwd";
    std::ofstream(passwdPath) << "root:x:0:0:" << fullName << ",Room 1,,:/root:/bin/sh\n";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ChildProcess child = ChildProcess::fork([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            _exit(3);
        setlocale(LC_ALL, "C");
        const HubMessage hello = TCPConnection::buildClientHelloMsg(false);
        const ssize_t written = write(fds[1], hello.get() + kClientHelloUserText, kClientHelloFieldWidth);
        _exit(written == static_cast<ssize_t>(kClientHelloFieldWidth) ? 0 : 4);
    });
    close(fds[1]);
    ASSERT_TRUE(child);
    char field[kClientHelloFieldWidth] = {};
    const ssize_t got = read(fds[0], field, sizeof field);
    close(fds[0]);
    const std::optional<int> status = child.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof field));
    EXPECT_EQ(std::string(field, strnlen(field, sizeof field)), fullName + " (root)");
}

TEST_F(HubConnectionTest, HandshakeBindsAndReportsEachState)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();

    EXPECT_EQ(events.states(kSlot), (std::vector<int>{ConnectionStateConnecting, ConnectionStateStarted,
                                                      ConnectionStateBound}));
    const ConnectionEvent& first = events.events.front();
    EXPECT_EQ(first.serverVersionMajor, 0);
    EXPECT_EQ(first.clientId, ClientId{});
    EXPECT_TRUE(first.serverName.empty());
    EXPECT_FALSE(first.closing);
    EXPECT_EQ(first.serverIdentity, "lookup-identity");
    EXPECT_EQ(first.host, "127.0.0.1");
    EXPECT_EQ(first.port, hub.port());
    // The bridge ties the hub's grants to this number.
    EXPECT_NE(first.serial, 0);
    EXPECT_EQ(first.serial, connection->serial());

    const ConnectionEvent* bound = events.last(kSlot, ConnectionStateBound);
    ASSERT_NE(bound, nullptr);
    const fakehub::ServerHelloConfig hello;
    EXPECT_EQ(bound->serverName, wxString::FromUTF8(hello.serverName.c_str()));
    EXPECT_EQ(bound->serverHost, wxString::FromUTF8(hello.serverHost.c_str()));
    EXPECT_EQ(bound->serverIdentity, wxString::FromUTF8(hello.serverIdentity.c_str()));
    EXPECT_EQ(bound->serverVersionMajor, hello.versionMajor);
    EXPECT_EQ(bound->serverVersionMinor, hello.versionMinor);
    EXPECT_EQ(bound->serverVersionPatch, hello.versionPatch);
    EXPECT_EQ(bound->clientId, ClientId(hello.clientId));
    EXPECT_GT(bound->connectedSince, 0);
    EXPECT_TRUE(connection->matchesIdentity(wxString::FromUTF8(hello.serverIdentity.c_str())));
    EXPECT_FALSE(connection->matchesIdentity("lookup-identity"));

    // ClientHello first, then exactly one ClientReady.
    ASSERT_TRUE(hub.waitForMessage(fakehub::msg::ClientReady, 5s));
    const auto received = hub.messages();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().type, fakehub::msg::ClientHello);
    EXPECT_EQ(hub.count(fakehub::msg::ClientReady), 1u);
    const auto clientHello = hub.clientHello();
    ASSERT_TRUE(clientHello);
    const std::string login(wxGetUserId().utf8_str());
    EXPECT_NE(clientHello->userText.find(" (" + login.substr(0, 50) ), std::string::npos) << clientHello->userText;
    EXPECT_EQ(clientHello->hostName, std::string(wxGetHostName().utf8_str()).substr(0, 63));

    // Orderly close on request: one closed event, and a second close does nothing.
    EventBus::postInt(ThreadEventId::CloseConnection, kSlot);
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_TRUE(hub.waitForDisconnect(5s));
    connection->close();
    bus.drain();
    const std::vector<int> states = events.states(kSlot);
    EXPECT_EQ(states.back(), ConnectionStateClosed);
    EXPECT_EQ(std::count(states.begin(), states.end(), int{ConnectionStateClosed}), 1);
}

// A manual hub given as "[address]:port" keeps its brackets in the host; the
// connect resolves the address inside them, and the host is reported as given.
TEST_F(HubConnectionTest, BracketedIpv6HostConnects)
{
    FakeHub::Options o = options();
    o.bindAddress = "::1";
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    connect(hub.port(), false, kSlot, "[::1]");
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
    EXPECT_EQ(events.events.front().host, "[::1]");
}

TEST_F(HubConnectionTest, FramesAboveTheLimitGoOutCompressedAndCompressedFramesAreRead)
{
    FakeHub::Options o = options();
    o.compression = fakehub::Compression::Always;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    bridgeRef = &bridge;
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();

    struct Case {
        uint32_t payload;
        bool compressed;
    } cases[] = {{351, false}, {352, true}, {100000, true}};
    for (const auto& c : cases) {
        HubMessage m = allocMessage(MessageType::RemoteExecRequest, c.payload);
        std::memset(m.get() + 33, 'a', c.payload);
        connection->sendMsg(std::move(m));
    }
    ASSERT_TRUE(hub.waitForCount(56, 3, 5s));
    const auto sent = hub.messagesOfType(56);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].payload, std::vector<uint8_t>(cases[i].payload, 'a')) << i;
        EXPECT_EQ(sent[i].frameUncompressedSize, 33 + cases[i].payload) << i;
        EXPECT_EQ(sent[i].frameCompressedSize != 0, cases[i].compressed) << i;
    }

    // The hub compresses everything it sends; a large reply reaches the bridge intact.
    fakehub::Message reply = fakehub::makeMessage(fakehub::msg::ControlTransferReply, 0x42,
                                                  fakehub::Bytes(50000, 0x5A));
    ASSERT_TRUE(hub.sendMessage(reply));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge.size() == 1; }, 5s));
    std::lock_guard<std::mutex> lock(bridge.mutex);
    EXPECT_EQ(bridge.items[0].second, kSlot);
    EXPECT_EQ(bridge.items[0].first, fakehub::encodeMessage(reply));
}

TEST_F(HubConnectionTest, PingsAreAnsweredInEveryStateAndSentRegularly)
{
    FakeHub::Options o = options();
    o.autoServerHello = false;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateStarted));
    ASSERT_TRUE(hub.waitForMessage(fakehub::msg::ClientHello, 5s));
    // Before the handshake.
    ASSERT_TRUE(hub.sendServerPing());
    const auto reply = hub.waitForMessage(fakehub::msg::ServerPingReply, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 4u);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(fakehub::getU32(reply->payload.data()) - now + 5, 10u); // within 5 s of now
    // The client's own pings keep coming, and the hub's replies keep it alive.
    EXPECT_TRUE(hub.waitForCount(fakehub::msg::Ping, 6, 10s));
    bus.drain();
    EXPECT_EQ(events.states(kSlot).back(), ConnectionStateStarted);
    EXPECT_FALSE(log.has("Server ping timeout"));
}

TEST_F(HubConnectionTest, PingTimeoutOutOfRangeKeepsAHealthyHubWithTheDefault)
{
    for (const char* bad : {"-1", "0"}) {
        SCOPED_TRACE(bad);
        config->write("/Transport/PingTimeout", wxString(bad));
        FakeHub hub(options());
        ASSERT_TRUE(hub.start());
        connect(hub.port());
        ASSERT_TRUE(waitState(ConnectionStateBound));
        // Four pings a second, each answered: the hub is alive throughout.
        ASSERT_TRUE(hub.waitForCount(fakehub::msg::Ping, 8, 10s));
        bus.drain();
        EXPECT_EQ(events.states(kSlot).back(), ConnectionStateBound);
        EXPECT_FALSE(log.has("Server ping timeout"));
        EXPECT_TRUE(log.has(std::string("Configuration value /Transport/PingTimeout=") + bad +
                            " is not a whole number from 1 to 86400; using 10"));
        EventBus::postInt(ThreadEventId::CloseConnection, -1);
        ASSERT_TRUE(waitState(ConnectionStateClosed));
        connection.reset();
        events.events.clear();
    }
}

TEST_F(HubConnectionTest, SilentHubIsDroppedAfterThePingTimeout)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    hub.setSilent(true);
    ASSERT_TRUE(waitLog("Server ping timeout, shutting down connection 5..."));
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_TRUE(hub.waitForDisconnect(5s));
}

// Bytes that do not compress, so that the link carries all of them.
std::vector<uint8_t> randomBytes(size_t size, unsigned seed)
{
    std::vector<uint8_t> bytes(size);
    std::mt19937 rng(seed);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// The hub behind a link of 64 kbit/s with 300 ms each way, and a ping
// time-out far below what a transfer takes on it.
class HubOnASlowLinkTest : public HubConnectionTest {
protected:
    static constexpr size_t kBytesPerSecond = 8000;

    void SetUp() override
    {
        HubConnectionTest::SetUp();
        config->write("/Transport/PingInterval", 1L);
        config->write("/Transport/PingTimeout", 2L);
        // The TLS handshake's few round trips and the hub's certificate take
        // seconds on this link.
        timing.handshakeTimeout = 15s;
        FakeHub::Options o = options();
        if (tls()) {
            std::string error;
            ASSERT_TRUE(fakehub::TestCertificate::generate(dir.path, cert, "fakehub", &error)) << error;
            o.tlsCertFile = cert.certFile;
            o.tlsKeyFile = cert.keyFile;
        }
        hubOwned = std::make_unique<FakeHub>(o);
        ASSERT_TRUE(hub().start());
        proxy = std::make_unique<PacedProxy>(hub().port(), kBytesPerSecond, 300ms, relayHolds());
        ASSERT_TRUE(proxy->start());
        bridgeRef = &bridge;
        connect(proxy->port(), tls());
        ASSERT_TRUE(waitState(ConnectionStateBound, 20s)) << log.dump();
    }

    virtual bool tls() const { return false; }
    // Not 0: a relay on the link that takes this much at once.
    virtual size_t relayHolds() const { return 0; }
    FakeHub& hub() { return *hubOwned; }

    void TearDown() override
    {
        HubConnectionTest::TearDown();
        proxy.reset();
    }

    // Whether a record from the `from`th on holds `text`.
    bool logged(const std::string& text, size_t from = 0) const
    {
        const auto records = log.records();
        for (size_t i = from; i < records.size(); ++i)
            if (records[i].text.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool droppedByTheKeepAlive(size_t from = 0) const
    {
        return logged("Server ping timeout", from) || logged("has not answered the pings", from)
               || logged("has taken nothing", from);
    }

    fakehub::TestCertificate cert;
    std::unique_ptr<FakeHub> hubOwned;
    std::unique_ptr<PacedProxy> proxy;
};

struct SlowTransfer {
    const char* name;
    bool up;   // client to hub
    bool down; // hub to client
    bool tls;
    size_t relayHolds = 0;
};

void PrintTo(const SlowTransfer& t, std::ostream* os) { *os << t.name; }

class HubOnASlowLinkTransferTest : public HubOnASlowLinkTest, public ::testing::WithParamInterface<SlowTransfer> {
protected:
    bool tls() const override { return GetParam().tls; }
    size_t relayHolds() const override { return GetParam().relayHolds; }
};

TEST_P(HubOnASlowLinkTransferTest, StaysConnectedAndTheDataArrivesIntact)
{
    // 160 KiB each way: about 20 s on this link, ten times the time-out.
    // Going up, the Pings wait behind the client's messages and the hub has
    // nothing to say meanwhile; coming down, the hub's replies wait behind
    // its own messages. A relay takes all of the client's messages and Pings
    // at once: their acknowledgements tell nothing of the hub.
    constexpr size_t kMessages = 2;
    constexpr uint32_t kPayload = 80 * 1024;
    const SlowTransfer& t = GetParam();
    std::vector<std::vector<uint8_t>> up;
    std::vector<fakehub::Message> down;
    for (size_t i = 0; i < kMessages; ++i) {
        if (t.up) {
            up.push_back(randomBytes(kPayload, static_cast<unsigned>(1 + i)));
            HubMessage m = allocMessage(MessageType::RemoteExecRequest, kPayload);
            std::memcpy(m.get() + kMessageHeaderSize, up.back().data(), kPayload);
            connection->sendMsg(std::move(m));
        }
        if (t.down) {
            down.push_back(fakehub::makeMessage(fakehub::msg::ControlTransferReply, 0x42,
                                                randomBytes(kPayload, static_cast<unsigned>(100 + i))));
            ASSERT_TRUE(hub().sendMessage(down.back()));
        }
    }
    ASSERT_TRUE(pumpUntil(bus, [&] {
        return (hub().messagesOfType(56).size() == up.size() && bridge.size() == down.size())
               || events.sawState(kSlot, ConnectionStateClosed);
    }, 60s));
    wxLog::FlushActive();
    EXPECT_FALSE(droppedByTheKeepAlive()) << log.dump();
    EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed)) << log.dump();
    const auto arrived = hub().messagesOfType(56);
    ASSERT_EQ(arrived.size(), up.size());
    for (size_t i = 0; i < up.size(); ++i)
        EXPECT_TRUE(arrived[i].payload == up[i]) << i;
    std::lock_guard<std::mutex> lock(bridge.mutex);
    ASSERT_EQ(bridge.items.size(), down.size());
    for (size_t i = 0; i < down.size(); ++i)
        EXPECT_TRUE(bridge.items[i].first == fakehub::encodeMessage(down[i])) << i;
    // The link was the slow one throughout.
    EXPECT_GE(proxy->deliveredToTarget(), up.size() * kPayload);
    EXPECT_GE(proxy->deliveredToClient(), down.size() * kPayload);
}

INSTANTIATE_TEST_SUITE_P(Directions, HubOnASlowLinkTransferTest,
                         ::testing::Values(SlowTransfer{"Up", true, false, false},
                                           SlowTransfer{"Down", false, true, false},
                                           SlowTransfer{"Both", true, true, false},
                                           SlowTransfer{"BothTls", true, true, true},
                                           SlowTransfer{"UpThroughARelay", true, false, false, 256 * 1024}),
                         [](const ::testing::TestParamInfo<SlowTransfer>& info) { return info.param.name; });

TEST_F(HubOnASlowLinkTest, HubIsDroppedOnceTheLinkCarriesNothingOrItsBytesNoLongerReachTheHub)
{
    struct Case {
        const char* name;
        bool towardsHub;
        bool towardsClient;
        const char* record; // null: any of the keep-alive's
    } cases[] = {
        // Silent, or its last Ping unanswered, whichever is found first.
        {"the link carries nothing", false, false, nullptr},
        // The hub goes on sending its own pings.
        {"the hub no longer gets what is sent to it", false, true,
         "has not answered the pings for 2 seconds, shutting down connection 5..."},
    };
    hub().setPingInterval(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = log.records().size();
        if (!connection) {
            hub().clearMessages();
            proxy = std::make_unique<PacedProxy>(hub().port(), kBytesPerSecond, 300ms);
            ASSERT_TRUE(proxy->start());
            connect(proxy->port());
            ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
        }
        // Alive and answering on the slow link first.
        ASSERT_TRUE(hub().waitForCount(fakehub::msg::Ping, 3, 10s));
        bus.drain();
        ASSERT_FALSE(droppedByTheKeepAlive(before)) << log.dump();
        proxy->setCarrying(c.towardsHub, c.towardsClient);
        const auto cut = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitState(ConnectionStateClosed, 15s)) << log.dump();
        // The time-out and a ping interval or two.
        EXPECT_LT(std::chrono::steady_clock::now() - cut, 6s);
        EXPECT_TRUE(c.record != nullptr ? logged(c.record, before) : droppedByTheKeepAlive(before)) << log.dump();
        connection.reset();
        proxy.reset();
        events.events.clear();
        bus.drain();
    }
}

// Real TCP between two network namespaces of the test's own, over a veth
// pair shaped with tc: 64 kbit/s each way under a delay of 300 ms, and on the
// way back a queue that holds 6 s of the link. The hub's acknowledgements of
// our Pings wait in that queue behind its own data, much longer than the
// time-out, while its frames arrive steadily: a crowded link.
class HubOnACrowdedLinkTest : public HubConnectionTest {
protected:
    static constexpr const char* kClientAddress = "10.77.0.1";
    static constexpr const char* kHubAddress = "10.77.0.2";

    void SetUp() override
    {
        HubConnectionTest::SetUp();
        config->write("/Transport/PingInterval", 1L);
        config->write("/Transport/PingTimeout", 2L);
        timing.handshakeTimeout = 15s;
        ownNamespace = UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        std::string why;
        if (!ownNamespace.valid() || !enterPrivateNetwork(&why))
            GTEST_SKIP() << "no network namespaces of the test's own: " << why;
        clientNamespace = UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no second network namespace: " << strerror(errno);
        hubNamespace = UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(clientNamespace.valid() && hubNamespace.valid());
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        ASSERT_EQ(setns(clientNamespace.get(), CLONE_NEWNET), 0) << strerror(errno);
        const std::string hubNs = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(hubNamespace.get());
        if (std::system(("ip link add tzc0 type veth peer name tzh0 && ip link set tzh0 netns " + hubNs).c_str()) != 0)
            GTEST_SKIP() << "no veth pair (the veth module)";
        ASSERT_EQ(std::system((std::string("ip addr add ") + kClientAddress + "/24 dev tzc0 && ip link set tzc0 up").c_str()),
                  0);
        // The netem delay where the kernel has it; the long queue is what holds
        // the acknowledgements back, so without netem the link is shaped by
        // tbf alone.
        const bool delay = std::system("tc qdisc add dev tzc0 root handle 1: netem delay 300ms 2>/dev/null") == 0;
        if (!shape("tzc0", delay, 16000))
            GTEST_SKIP() << "the tbf qdisc is not available (sch_tbf)";
        ASSERT_EQ(setns(hubNamespace.get(), CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(std::system((std::string("ip addr add ") + kHubAddress + "/24 dev tzh0 && ip link set tzh0 up").c_str()),
                  0);
        if (delay) {
            ASSERT_EQ(std::system("tc qdisc add dev tzh0 root handle 1: netem delay 300ms"), 0);
        }
        ASSERT_TRUE(shape("tzh0", delay, 6 * kBytesPerSecond));
        if (!delay)
            std::cerr << "No netem qdisc (sch_netem): the link is shaped without its 300 ms delay\n";
        // The hub listens, and its threads run, in its own namespace.
        FakeHub::Options o = options();
        o.bindAddress = kHubAddress;
        hubOwned = std::make_unique<FakeHub>(o);
        ASSERT_TRUE(hub().start());
        ASSERT_EQ(setns(clientNamespace.get(), CLONE_NEWNET), 0) << strerror(errno);
        bridgeRef = &bridge;
        connect(hub().port(), false, kSlot, kHubAddress);
        ASSERT_TRUE(waitState(ConnectionStateBound, 20s)) << log.dump();
    }

    void TearDown() override
    {
        HubConnectionTest::TearDown();
        hubOwned.reset();
        if (ownNamespace.valid())
            setns(ownNamespace.get(), CLONE_NEWNET);
    }

    // tbf at kBytesPerSecond on `device` (under its netem when `delay`), with
    // a queue of `queueBytes`.
    static bool shape(const char* device, bool delay, size_t queueBytes)
    {
        const std::string where = delay ? " parent 1:1 handle 2:" : " root handle 2:";
        const std::string command = std::string("tc qdisc add dev ") + device + where + " tbf rate "
                                    + std::to_string(kBytesPerSecond * 8 / 1000) + "kbit burst 3000 limit "
                                    + std::to_string(queueBytes) + " 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }

    FakeHub& hub() { return *hubOwned; }

    static constexpr size_t kBytesPerSecond = 8000;
    UniqueFd ownNamespace;
    UniqueFd clientNamespace;
    UniqueFd hubNamespace;
    std::unique_ptr<FakeHub> hubOwned;
};

TEST_F(HubOnACrowdedLinkTest, StaysConnectedWhileTheQueueHoldsTheAcknowledgementsBehindTheHubsData)
{
    // As a disk is read back in commands: each 32 KiB message (4 s on this
    // link, twice the time-out) is sent once the last one has arrived.
    constexpr size_t kMessages = 4;
    constexpr uint32_t kPayload = 32 * 1024;
    for (size_t i = 0; i < kMessages; ++i) {
        const fakehub::Message message = fakehub::makeMessage(fakehub::msg::ControlTransferReply, 0x42,
                                                              randomBytes(kPayload, static_cast<unsigned>(200 + i)));
        ASSERT_TRUE(hub().sendMessage(message));
        ASSERT_TRUE(pumpUntil(bus, [&] {
            return bridge.size() == i + 1 || events.sawState(kSlot, ConnectionStateClosed);
        }, 60s));
        wxLog::FlushActive();
        ASSERT_FALSE(events.sawState(kSlot, ConnectionStateClosed)) << "message " << i << "\n" << log.dump();
        std::lock_guard<std::mutex> lock(bridge.mutex);
        EXPECT_TRUE(bridge.items[i].first == fakehub::encodeMessage(message)) << i;
    }
    // Still answering: a few more Pings go both ways.
    const size_t pings = hub().messagesOfType(fakehub::msg::Ping).size();
    ASSERT_TRUE(hub().waitForCount(fakehub::msg::Ping, pings + 2, 10s));
    bus.drain();
    wxLog::FlushActive();
    EXPECT_FALSE(log.has("Server ping timeout") || log.has("has not answered the pings") || log.has("has taken nothing"))
        << log.dump();
    EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed)) << log.dump();
}

TEST_F(HubConnectionTest, HubClosingTheStreamEndsInAnOrderlyClose)
{
    struct Case {
        bool abrupt;
        const char* text;
    } cases[] = {{true, "Connection 5 remotely disconnected abruptly (rx)"},
                 {false, "Connection 5 remotely disconnected gracefully (rx)"}};
    for (const auto& c : cases) {
        FakeHub hub(options());
        ASSERT_TRUE(hub.start());
        connect(hub.port());
        ASSERT_TRUE(waitState(ConnectionStateBound));
        hub.closeConnections(c.abrupt);
        EXPECT_TRUE(waitLog(c.text)) << log.dump();
        // The failing writer or the ping time-out closes it.
        ASSERT_TRUE(waitState(ConnectionStateClosed));
        connection.reset();
        events.events.clear();
    }
}

TEST_F(HubConnectionTest, RecordsOfTheConnectionsOwnThreadsAreLoggedOnTheMainThread)
{
    // wx keeps a record for every thread of ours that logs through it, until
    // the process ends; the connection's threads, made and ended with every
    // hub that comes and goes, leave theirs to the main thread.
    enum class Ending { Refused, HubCloses, HubFallsSilent };
    struct Case {
        const char* name;
        Ending ending;
        std::string text; // logged by the connect thread, the reader, the ping thread
    } cases[] = {{"refused connect", Ending::Refused, "Could not connect to 127.0.0.1:"},
                 {"hub closes", Ending::HubCloses, "Connection 5 remotely disconnected gracefully (rx)"},
                 {"hub falls silent", Ending::HubFallsSilent, "Server ping timeout, shutting down connection 5..."}};
    for (const auto& c : cases) {
        FakeHub hub(options());
        ASSERT_TRUE(hub.start());
        connect(c.ending == Ending::Refused ? closedPort() : hub.port());
        if (c.ending != Ending::Refused) {
            ASSERT_TRUE(waitState(ConnectionStateBound)) << c.name;
            if (c.ending == Ending::HubCloses)
                hub.closeConnections(false);
            else
                hub.setSilent(true);
        }
        ASSERT_TRUE(waitLog(c.text)) << c.name << "\n" << log.dump();
        for (const auto& record : log.records())
            if (record.text.compare(0, c.text.size(), c.text) == 0) {
                EXPECT_EQ(record.thread, wxThread::GetMainId()) << c.name;
            }
        ASSERT_TRUE(waitState(ConnectionStateClosed)) << c.name;
        connection.reset();
        events.events.clear();
    }
}

TEST_F(HubConnectionTest, RefusedConnectIsReportedAndClosedLater)
{
    const int port = closedPort();
    connect(port);
    ASSERT_TRUE(waitLog("Could not connect to 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(connection->closing());
    EXPECT_EQ(connection->state(), ConnectionStateConnecting);
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
    EXPECT_EQ(events.states(kSlot), (std::vector<int>{ConnectionStateConnecting, ConnectionStateClosed}));
}

TEST_F(HubConnectionTest, PortsOutsideTheirRangeAndUnknownHostsFailTheConnect)
{
    struct Case {
        const char* host;
        int port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 0, "Could not connect to 127.0.0.1:0"},
        {"127.0.0.1", 65536, "Could not connect to 127.0.0.1:65536"},
        {"no-such-host.invalid", 17573, "Error '"},
    };
    uint16_t hubSlot = 20;
    for (const auto& c : cases) {
        auto conn =
            std::make_unique<TCPConnection>(-1, config.get(), c.host, c.port, "x", hubSlot, &bridgeRef, false, timing);
        EXPECT_TRUE(waitLog(c.text)) << c.host << " " << c.port << "\n" << log.dump();
        EXPECT_TRUE(pumpUntil(bus, [&] { return events.sawState(hubSlot, ConnectionStateClosed); }));
        ++hubSlot;
    }
    EXPECT_TRUE(log.has("Error '") && log.dump().find("getaddrinfo failed for no-such-host.invalid:17573") !=
                                          std::string::npos)
        << log.dump();
}

TEST_F(HubConnectionTest, WrongProtocolVersionOrShortHelloIsClosedNeverBound)
{
    struct Case {
        uint8_t version;
        uint32_t payloadLength;
        const char* text;
    } cases[] = {
        {7, 444,
         "Protocol version 7 is not handled. You need to upgrade your client AND server. Please visit "
         "https://www.morvalent.com/connector/download to download"},
        {8, 186, "ServerHello too short (186 bytes of payload) on connection 5"},
    };
    for (const auto& c : cases) {
        FakeHub::Options o = options();
        o.hello.protocolVersion = c.version;
        o.hello.payloadLength = c.payloadLength;
        FakeHub hub(o);
        ASSERT_TRUE(hub.start());
        connect(hub.port());
        EXPECT_TRUE(waitLog(c.text)) << log.dump();
        ASSERT_TRUE(waitState(ConnectionStateClosed));
        EXPECT_FALSE(events.sawState(kSlot, ConnectionStateBound));
        EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
        EXPECT_EQ(hub.count(fakehub::msg::ClientReady), 0u);
        connection.reset();
        events.events.clear();
    }
}

struct MalformedCase {
    const char* name;
    fakehub::Malformed kind;
    const char* text;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class HubConnectionMalformedTest : public HubConnectionTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(HubConnectionMalformedTest, EndsTheReaderThenTheConnection)
{
    // A stream that cannot be framed any more is closed at once, long before a
    // ping could time out; a hub that closed its end is dropped when the next
    // ping fails to go out.
    const bool framingFault = GetParam().kind != fakehub::Malformed::TruncatedFrameThenClose;
    if (framingFault) {
        config->write("/Transport/PingInterval", 3600L);
        config->write("/Transport/PingTimeout", 3600L);
    }
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    ASSERT_TRUE(hub.sendMalformed(GetParam().kind));
    EXPECT_TRUE(waitLog(GetParam().text)) << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    if (framingFault) {
        EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HubConnectionMalformedTest,
    ::testing::Values(
        MalformedCase{"OversizeUncompressed", fakehub::Malformed::OversizeUncompressed,
                      "Data stream corruption, compressedSize=0, uncompressedSize=9437185"},
        MalformedCase{"OversizeCompressed", fakehub::Malformed::OversizeCompressed,
                      "Data stream corruption, compressedSize=9437185, uncompressedSize="},
        MalformedCase{"DecompressedSizeLarger", fakehub::Malformed::DecompressedSizeLarger,
                      "Message decompression error ("},
        MalformedCase{"DecompressedSizeSmaller", fakehub::Malformed::DecompressedSizeSmaller,
                      "Message decompression error ("},
        MalformedCase{"GarbageLz4", fakehub::Malformed::GarbageLz4, "Message decompression error ("},
        MalformedCase{"PayloadLengthBeyondFrame", fakehub::Malformed::PayloadLengthBeyondFrame,
                      "Data stream corruption, compressedSize=0, uncompressedSize=43"},
        MalformedCase{"ShorterThanHeader", fakehub::Malformed::ShorterThanHeader,
                      "Data stream corruption, compressedSize=0, uncompressedSize=20"},
        MalformedCase{"TruncatedFrameThenClose", fakehub::Malformed::TruncatedFrameThenClose,
                      // Gracefully, or abruptly when the closed end resets a ping of ours.
                      "Connection 5 remotely disconnected "}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(HubConnectionTest, OversizeOutgoingMessageClosesTheConnection)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    connection->sendMsg(allocMessage(MessageType::RemoteExecRequest, 9437152));
    EXPECT_TRUE(waitLog("Msg too big (9437185 bytes) to send!"));
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
    // The largest message still goes through on another connection.
    connection.reset();
    events.events.clear();
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    connection->sendMsg(allocMessage(MessageType::RemoteExecRequest, 9437151));
    EXPECT_TRUE(hub.waitForCount(56, 1, 20s));
}

TEST_F(HubConnectionTest, CloseConnectionEventsPickTheirConnection)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    struct Case {
        const char* name;
        int slot;
        long serial;
        bool closes;
    } cases[] = {
        {"another slot", kSlot + 1, 0, false},
        {"same slot, another connection's serial", kSlot, connection->serial() + 1, false},
        {"same slot, a later connection's serial", kSlot, connection->serial() + 7, false},
        {"every connection, other serial", -1, connection->serial() + 1, false},
        {"same slot and serial", kSlot, connection->serial(), true},
    };
    for (const auto& c : cases) {
        auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(ThreadEventId::CloseConnection));
        event->SetInt(c.slot);
        event->SetExtraLong(c.serial);
        wxQueueEvent(EventBus::target(), event);
        bus.drain();
        EXPECT_EQ(events.sawState(kSlot, ConnectionStateClosed), c.closes) << c.name;
    }
}

TEST_F(HubConnectionTest, ServerNameChangesAndDebugLevelRequests)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound));
    const size_t before = events.events.size();

    auto other = std::make_unique<ServerConfigChangedEvent>();
    other->hubSlot = kSlot + 1;
    other->serverName = "Other";
    EventBus::post(ThreadEventId::ServerConfigChanged, std::move(other));
    auto mine = std::make_unique<ServerConfigChangedEvent>();
    mine->hubSlot = kSlot;
    mine->serverName = "Renamed";
    EventBus::post(ThreadEventId::ServerConfigChanged, std::move(mine));
    bus.drain();
    ASSERT_EQ(events.events.size(), before + 1);
    EXPECT_EQ(events.events.back().serverName, "Renamed");
    EXPECT_EQ(events.events.back().state, ConnectionStateBound);
    EXPECT_EQ(connection->serverName(), "Renamed");

    auto level = std::make_unique<SetDebugLevelEvent>();
    level->debugOn = true;
    level->marker = wxString(40, 'm');
    EventBus::post(ThreadEventId::SetServerDebugLevel, std::move(level));
    bus.drain();
    const auto sent = hub.waitForMessage(fakehub::msg::SetDebugLevel, 5s);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->payload.size(), 33u);
    EXPECT_EQ(sent->payload[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent->payload.data() + 1)), std::string(31, 'm'));
}

TEST_F(HubConnectionTest, HubConnectingInReverseStartsAtOnceWithoutTls)
{
    uint16_t port = 0;
    const int listener = loopbackListener(&port);
    ASSERT_GE(listener, 0);
    FakeHub::Options o = options();
    o.listen = false;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    std::thread dial([&] { hub.connectTo("127.0.0.1", port); });
    const int fd = accept(listener, nullptr, nullptr);
    dial.join();
    ::close(listener);
    ASSERT_GE(fd, 0);
    connection = std::make_unique<TCPConnection>(fd, config.get(), "127.0.0.1", 4000, "127.0.0.1", kSlot, &bridgeRef,
                                                 true);
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
    EXPECT_EQ(events.states(kSlot), (std::vector<int>{ConnectionStateStarted, ConnectionStateBound}));
}

TEST_F(HubConnectionTest, HubThatFloodsPingsAndNeverReadsDoesNotGrowTheSendQueue)
{
    // A hub (a reverse one needs no more than to reach the client's port)
    // sends ServerPings and never reads: the replies that the socket cannot
    // take must not pile up in memory without bound.
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int hubFd = fds[1];
    connection = std::make_unique<TCPConnection>(fds[0], config.get(), "127.0.0.1", 4000, "127.0.0.1", kSlot,
                                                 &bridgeRef, false);
    constexpr size_t kPings = 200000;
    std::vector<uint8_t> frame(kFrameHeaderSize + kMessageHeaderSize, 0);
    putU32(frame.data() + 4, kMessageHeaderSize);
    frame[kFrameHeaderSize] = toByte(MessageType::ServerPing);
    std::vector<uint8_t> flood;
    for (size_t i = 0; i < kPings; ++i)
        flood.insert(flood.end(), frame.begin(), frame.end());
    for (size_t at = 0; at < flood.size();) {
        const ssize_t n = write(hubFd, flood.data() + at, flood.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    // The client has read all of it once nothing is left unread on the way.
    for (int i = 0; i < 1000; ++i) {
        int unread = 0;
        ASSERT_EQ(ioctl(hubFd, SIOCOUTQ, &unread), 0);
        if (unread == 0)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // Now the hub reads: count the replies that were kept for it.
    size_t replies = 0;
    std::vector<uint8_t> stream;
    uint8_t chunk[65536];
    for (;;) {
        pollfd p{hubFd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            break;
        const ssize_t n = read(hubFd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        stream.insert(stream.end(), chunk, chunk + n);
    }
    for (size_t at = 0; at + kFrameHeaderSize <= stream.size();) {
        const FrameHeader header = FrameHeader::parse(stream.data() + at);
        ASSERT_EQ(header.compressedSize, 0u);
        ASSERT_LE(at + kFrameHeaderSize + header.uncompressedSize, stream.size());
        if (stream[at + kFrameHeaderSize] == toByte(MessageType::ServerPingReply))
            ++replies;
        at += kFrameHeaderSize + header.uncompressedSize;
    }
    EXPECT_GT(replies, 0u);
    // What the socket held when it filled, and one more that waited.
    EXPECT_LT(replies, kPings / 4);
    ::close(hubFd);
}

// A connection on one end of a socket pair, as a hub that connected in reverse
// gets it: started at once, no greeting needed. The test keeps the hub's end.
struct PeerConnection {
    PeerConnection(Configuration* config, uint16_t slot, std::atomic<BridgeQueue*>* bridgeRef)
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        hub.reset(fds[1]);
        connection = std::make_unique<TCPConnection>(fds[0], config, "127.0.0.1", 4000 + slot, "peer", slot, bridgeRef,
                                                     false);
    }
    bool send(const std::vector<uint8_t>& bytes) const
    {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(hub.get(), bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    UniqueFd hub;
    std::unique_ptr<TCPConnection> connection;
};

// Reads the client's stream on `fd` until a Ping has arrived (its greeting
// comes first); false after 10 s without one.
bool waitForPing(int fd)
{
    std::vector<uint8_t> stream;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        for (size_t at = 0; at + kFrameHeaderSize + kMessageHeaderSize <= stream.size();) {
            const FrameHeader frame = FrameHeader::parse(stream.data() + at);
            const size_t body = frame.compressedSize != 0 ? frame.compressedSize : frame.uncompressedSize;
            if (frame.compressedSize == 0 && stream[at + kFrameHeaderSize] == toByte(MessageType::Ping))
                return true;
            at += kFrameHeaderSize + body;
        }
        pollfd p{fd, POLLIN, 0};
        uint8_t chunk[4096];
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        stream.insert(stream.end(), chunk, chunk + n);
    }
    return false;
}

std::vector<uint8_t> frameHeaderBytes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    std::vector<uint8_t> bytes(kFrameHeaderSize);
    FrameHeader header;
    header.compressedSize = compressedSize;
    header.uncompressedSize = uncompressedSize;
    header.write(bytes.data());
    return bytes;
}

TEST_F(HubConnectionTest, AFrameWhoseBodyNeverArrivesHoldsOnlyWhatArrivedUntilTheCloseReturnsItsBudget)
{
    // Before any greeting, a frame header announces the largest body and the
    // hub then sends a little of it, or nothing.
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    FrameBudget& budget = FrameBudget::process();
    // A compressed body takes its own size and its message's, an uncompressed
    // one (which is its message) its own.
    struct Case {
        const char* name;
        uint32_t compressedSize;
        size_t sent;
        size_t taken;
    } cases[] = {{"compressed, some of it", kMaxFrameBytes, 3000, 2 * size_t{kMaxFrameBytes}},
                 {"uncompressed, some of it", 0, 3000, kMaxFrameBytes},
                 {"compressed, none of it", kMaxFrameBytes, 0, 2 * size_t{kMaxFrameBytes}}};
    for (const auto& c : cases) {
        PeerConnection peer(config.get(), kSlot, &bridgeRef);
        ASSERT_TRUE(peer.connection) << c.name;
        std::vector<uint8_t> bytes = frameHeaderBytes(c.compressedSize, kMaxFrameBytes);
        bytes.resize(bytes.size() + c.sent, 0x11);
        ASSERT_TRUE(peer.send(bytes)) << c.name;
        ASSERT_TRUE(pumpUntil(bus, [&] { return budget.taken() == c.taken; }, 10s)) << c.name;
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(budget.heldBytes(), FrameBody::kFirstPiece) << c.name;

        EventBus::postInt(ThreadEventId::CloseConnection, kSlot);
        ASSERT_TRUE(pumpUntil(bus, [&] { return peer.connection->state() == ConnectionStateClosed; }, 10s)) << c.name;
        EXPECT_EQ(budget.taken(), 0u) << c.name;
        EXPECT_EQ(budget.heldBytes(), 0u) << c.name;
        peer.connection.reset();
        bus.drain();
    }
}

TEST_F(HubConnectionTest, AReaderWaitingForTheFrameBudgetIsNotTakenForASilentHub)
{
    // The shortest ping time-out, checked four times a second: the wait below
    // lasts longer, and is the client's pause, not the hub's silence.
    config->write("/Transport/PingInterval", 0L);
    config->write("/Transport/PingTimeout", 1L);
    FrameBudget& budget = FrameBudget::process();
    StopSignal neverRaised;
    ASSERT_TRUE(budget.acquire(budget.capacity(), neverRaised, nullptr));
    PeerConnection peer(config.get(), kSlot, &bridgeRef);
    ASSERT_TRUE(peer.connection);
    // The hub answers the client's first Ping, is quiet for a while, well
    // within the time-out, then announces a long body: neither the Pings
    // that follow nor the silence may count while the reader waits.
    ASSERT_TRUE(waitForPing(peer.hub.get()));
    ASSERT_TRUE(peer.send(fakehub::encodeMessageFrame(fakehub::buildPingReply(), fakehub::Compression::Never)));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(peer.send(frameHeaderBytes(0, kMaxFrameBytes)));
    const bool waited = pumpUntil(bus, [&] { return budget.waiting() == 1; }, 10s);
    if (waited)
        pumpUntil(bus, [] { return false; }, 3s);
    wxLog::FlushActive();
    budget.release(budget.capacity());
    ASSERT_TRUE(waited);
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("Hub 127.0.0.1:4005 has not answered the pings")) << log.dump();
    EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed));
    EventBus::postInt(ThreadEventId::CloseConnection, kSlot);
    ASSERT_TRUE(pumpUntil(bus, [&] { return peer.connection->state() == ConnectionStateClosed; }, 10s));
    EXPECT_EQ(budget.taken(), 0u);
}

TEST_F(HubConnectionTest, HubsHoldingTheWholeFrameBudgetDoNotHoldUpAnotherHubsMessages)
{
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    FrameBudget& budget = FrameBudget::process();
    // Enough hubs announcing the largest frame to use the budget up, and one more that waits.
    const size_t holders = budget.capacity() / kMaxFrameBytes;
    std::vector<std::unique_ptr<PeerConnection>> peers;
    for (size_t i = 0; i <= holders; ++i) {
        peers.push_back(std::make_unique<PeerConnection>(config.get(), static_cast<uint16_t>(100 + i), &bridgeRef));
        ASSERT_TRUE(peers.back()->connection);
        ASSERT_TRUE(peers.back()->send(frameHeaderBytes(0, kMaxFrameBytes)));
    }
    ASSERT_TRUE(pumpUntil(bus, [&] { return budget.waiting() == 1; }, 10s));
    EXPECT_EQ(budget.taken(), holders * kMaxFrameBytes);

    // A well-behaved hub's ordinary messages, up to a 64 KiB transfer, still arrive.
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    bridgeRef = &bridge;
    connect(hub.port());
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
    const fakehub::Message reply =
        fakehub::makeMessage(fakehub::msg::ControlTransferReply, 0x42, fakehub::Bytes(65536 + 20, 0x5A));
    ASSERT_TRUE(hub.sendMessage(reply));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge.size() == 1; }, 10s));
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        EXPECT_EQ(bridge.items[0].first, fakehub::encodeMessage(reply));
    }

    // Every connection that closes, holding or waiting, gives its share back.
    EventBus::postInt(ThreadEventId::CloseConnection, -1);
    ASSERT_TRUE(pumpUntil(bus, [&] {
        for (const auto& peer : peers)
            if (peer->connection->state() != ConnectionStateClosed)
                return false;
        return connection->state() == ConnectionStateClosed;
    }, 15s));
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
    peers.clear();
}

// A hub on the far end of a socket pair that greets the connection and then
// sends DeviceUpdates faster than they are handled: the test decides when the
// main thread handles events (pump), so it decides when the handler may go on.
class HubBackPressureTest : public HubConnectionTest {
protected:
    static constexpr uint32_t kUpdates = 20000;

    void SetUp() override
    {
        HubConnectionTest::SetUp();
        EventBus::bind(this, ThreadEventId::DeviceChange, &HubBackPressureTest::handleDeviceChange);
    }

    void TearDown() override
    {
        HubConnectionTest::TearDown();
        EventBus::unbind(this, ThreadEventId::DeviceChange, &HubBackPressureTest::handleDeviceChange);
        if (hubFd >= 0)
            ::close(hubFd);
    }

    // Starts the connection on one end of a socket pair and greets it from the
    // other; the flood is kUpdates messages, made by `make` (DeviceUpdates
    // when it is empty).
    void greet(const std::function<fakehub::Message(uint32_t)>& make = nullptr)
    {
        fromClient.clear();
        pingsToAnswer = 0;
        outbox.clear();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hubFd = fds[1];
        connection = std::make_unique<TCPConnection>(fds[0], config.get(), "127.0.0.1", 4000, "127.0.0.1", kSlot,
                                                     &bridgeRef, false);
        const auto hello = fakehub::encodeMessageFrame(fakehub::buildServerHello({}), fakehub::Compression::Never);
        ASSERT_EQ(write(hubFd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
        for (uint32_t address = 0; address < kUpdates; ++address) {
            fakehub::Device device;
            device.address = address;
            device.updatePayloadLength = kDeviceUpdateFixedPayload;
            const auto frame = fakehub::encodeMessageFrame(make ? make(address) : fakehub::buildDeviceUpdate(device),
                                                           fakehub::Compression::Never);
            frameSize = frame.size();
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
    }

    // Writes the flood on from `written` until all of it is written or the
    // socket has taken nothing for `stall`. The hub answers the client's
    // Pings as it goes, between two frames of the flood.
    void writeUntilStalled(std::chrono::milliseconds stall)
    {
        for (;;) {
            readClient();
            if (written % frameSize == 0 && pingsToAnswer != 0) {
                const auto reply = fakehub::encodeMessageFrame(fakehub::buildPingReply(), fakehub::Compression::Never);
                for (; pingsToAnswer != 0; --pingsToAnswer)
                    outbox.insert(outbox.end(), reply.begin(), reply.end());
            }
            if (outbox.empty() && written == flood.size())
                return;
            pollfd p{hubFd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(stall.count())) <= 0)
                return;
            if (!outbox.empty()) {
                const ssize_t n = send(hubFd, outbox.data(), outbox.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    outbox.erase(outbox.begin(), outbox.begin() + n);
                else if (errno != EAGAIN)
                    return;
                continue;
            }
            // Up to a frame boundary, where an answer may go in.
            const size_t end = std::min(flood.size(), (written / frameSize + 64) * frameSize);
            const ssize_t n = send(hubFd, flood.data() + written, end - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                return;
        }
    }

    // Reads what the client has sent and counts its Pings (never compressed).
    void readClient()
    {
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = recv(hubFd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            fromClient.insert(fromClient.end(), chunk, chunk + n);
        size_t at = 0;
        while (fromClient.size() - at >= kFrameHeaderSize) {
            const FrameHeader frame = FrameHeader::parse(fromClient.data() + at);
            const size_t body = frame.compressedSize != 0 ? frame.compressedSize : frame.uncompressedSize;
            if (fromClient.size() - at - kFrameHeaderSize < body)
                break;
            if (frame.compressedSize == 0 && body > 0 && fromClient[at + kFrameHeaderSize] == toByte(MessageType::Ping))
                ++pingsToAnswer;
            at += kFrameHeaderSize + body;
        }
        fromClient.erase(fromClient.begin(), fromClient.begin() + static_cast<long>(at));
    }

    // The device addresses of the DeviceChange events delivered so far are
    // 0, 1, 2, ... in that order.
    bool inOrder() const
    {
        for (size_t i = 0; i < addresses.size(); ++i)
            if (addresses[i] != i)
                return false;
        return true;
    }

    void handleDeviceChange(wxThreadEvent& event)
    {
        if (auto* device = EventBus::payload<DeviceEvent>(event))
            addresses.push_back(device->deviceAddress);
        event.Skip();
    }

    int hubFd = -1;
    std::vector<uint8_t> flood;
    size_t frameSize = 0;
    size_t written = 0;
    std::vector<uint32_t> addresses;
    std::vector<uint8_t> fromClient; // read, not yet a whole frame
    size_t pingsToAnswer = 0;
    std::vector<uint8_t> outbox; // answers that go before the rest of the flood
};

TEST_F(HubBackPressureTest, ReaderStopsAtTheBoundAndGoesOnWithNothingLostWhenTheHandlerDoes)
{
    // A short ping time-out: the pause below lasts longer, and must not count
    // as the hub's silence.
    config->write("/Transport/PingInterval", 0L);
    config->write("/Transport/PingTimeout", 1L);
    greet();
    // The main thread handles nothing: the handler stops once its events wait,
    // its queue fills, the reader stops reading and the socket fills.
    writeUntilStalled(1500ms);
    ASSERT_LT(written, flood.size());
    int unread = 0;
    ASSERT_EQ(ioctl(hubFd, SIOCOUTQ, &unread), 0);
    EXPECT_GT(unread, 0);
    // What waits for the main thread is bounded too, far below what was sent.
    EXPECT_LE(bus.pendingCount(), ProtocolHandler::kEventsInFlight + 8) << written / frameSize << " sent";
    std::this_thread::sleep_for(2500ms);
    wxLog::FlushActive();
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("has not answered the pings")) << log.dump();
    const size_t stalledAt = written;
    writeUntilStalled(100ms);
    EXPECT_EQ(written, stalledAt);

    // The main thread goes on: so do the handler, the reader and the hub.
    ASSERT_TRUE(pumpUntil(bus,
                          [&] {
                              writeUntilStalled(0ms);
                              return addresses.size() >= kUpdates;
                          },
                          60s))
        << addresses.size() << " of " << kUpdates << "\n"
        << log.dump();
    EXPECT_EQ(addresses.size(), kUpdates);
    EXPECT_TRUE(inOrder());
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("has not answered the pings")) << log.dump();
    EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed));
}

TEST_F(HubBackPressureTest, BacklogOfAClosedHubIsDroppedNotWorkedOff)
{
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    greet();
    writeUntilStalled(1500ms);
    const size_t sent = written / frameSize;
    // The hub goes, and its connection is closed before the main thread has
    // handled what came before.
    ::close(hubFd);
    hubFd = -1;
    EventBus::postInt(ThreadEventId::CloseConnection, kSlot);
    ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
    connection.reset();
    bus.drain();
    // What had reached the main thread's queue is handled, in order; the rest
    // is not.
    EXPECT_TRUE(inOrder());
    EXPECT_LT(addresses.size(), sent);
}

// The bridge queue without a platform driver: nothing takes from it unless
// the test does (take), and a transfer reply queues like any hub message.
class QueueOnlyBridge : public ClientDriver {
public:
    QueueOnlyBridge() : ClientDriver(nullptr, nullptr) {}
    bool start() override { return true; }
    void stop() override { endDriverTx(); }
    void handleSetDebugLevel(wxThreadEvent&) override {}
};

// A hub that floods transfer replies for requests that are not pending, which
// the connection's reader puts into the bridge queue.
class HubBridgeBackPressureTest : public HubBackPressureTest {
protected:
    void SetUp() override
    {
        HubBackPressureTest::SetUp();
        bridgeRef = &queueBridge;
    }

    void TearDown() override
    {
        HubBackPressureTest::TearDown();
        bridgeRef = nullptr;
    }

    // kUpdates replies, the tag of each its number, 1 KiB each.
    void greetAndFlood()
    {
        greet([](uint32_t i) {
            fakehub::Message reply =
                fakehub::makeMessage(fakehub::msg::BulkInterruptTransferReply, 7, fakehub::Bytes(1024, 0));
            reply.tag = i;
            return reply;
        });
        ASSERT_GT(kUpdates, 2 * ClientDriver::kHubQueueMessages);
        writeUntilStalled(1500ms);
    }

    QueueOnlyBridge queueBridge;
};

TEST_F(HubBridgeBackPressureTest, HubStallsAtItsShareOfTheBridgeQueueAndEverythingArrivesInOrderOnceItIsTaken)
{
    // A short ping time-out: the wait below lasts longer, and must not count
    // as the hub's silence.
    config->write("/Transport/PingInterval", 0L);
    config->write("/Transport/PingTimeout", 1L);
    greetAndFlood();
    ASSERT_LT(written, flood.size());
    EXPECT_EQ(queueBridge.driverTxQueuedFromHub(kSlot), ClientDriver::kHubQueueMessages);
    std::this_thread::sleep_for(2500ms);
    pumpUntil(bus, [] { return true; });
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("has not answered the pings")) << log.dump();
    const size_t stalledAt = written;
    writeUntilStalled(100ms);
    EXPECT_EQ(written, stalledAt);

    // The bridge takes: the reader and the hub go on.
    std::vector<uint64_t> tags;
    std::atomic<size_t> taken{0};
    std::thread bridgeThread([&] {
        while (tags.size() < kUpdates) {
            const auto item = queueBridge.driverTxBlockingTake();
            if (messageType(item->message.get()) == toByte(MessageType::DriverQuit))
                return;
            EXPECT_EQ(item->hubSlot, kSlot);
            tags.push_back(getU64(item->message.get() + 17));
            ++taken;
        }
    });
    const bool all = pumpUntil(bus,
                               [&] {
                                   writeUntilStalled(0ms);
                                   return taken.load() >= kUpdates;
                               },
                               60s);
    if (!all)
        queueBridge.driverTxPut(ClientDriver::buildDriverQuitMsg(), 0);
    bridgeThread.join();
    ASSERT_TRUE(all) << taken.load() << " of " << kUpdates << "\n" << log.dump();
    for (size_t i = 0; i < tags.size(); ++i)
        ASSERT_EQ(tags[i], i);
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("has not answered the pings")) << log.dump();
    EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed));
}

TEST_F(HubBridgeBackPressureTest, ACloseOrTheBridgesStopReleasesTheWaitingReader)
{
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    // Each case on its own connection.
    for (const bool closeIt : {true, false}) {
        SCOPED_TRACE(closeIt ? "the connection closes" : "the bridge stops");
        greetAndFlood();
        ASSERT_LT(written, flood.size());
        ASSERT_EQ(queueBridge.driverTxQueuedFromHub(kSlot), ClientDriver::kHubQueueMessages);
        if (closeIt) {
            EventBus::postInt(ThreadEventId::CloseConnection, kSlot);
            ASSERT_TRUE(waitState(ConnectionStateClosed, 10s)) << log.dump();
            connection.reset();
            ::close(hubFd);
            hubFd = -1;
            flood.clear();
            written = 0;
            events.events.clear();
            bus.drain();
            // What it had queued is still the bridge's to take.
            for (size_t i = 0; i < ClientDriver::kHubQueueMessages; ++i)
                queueBridge.driverTxBlockingTake();
            EXPECT_EQ(queueBridge.driverTxQueuedFromHub(kSlot), 0u);
        } else {
            // What the reader reads now is released unqueued: the hub sends the rest.
            queueBridge.stop();
            EXPECT_EQ(queueBridge.driverTxQueuedFromHub(kSlot), 0u);
            writeUntilStalled(5000ms);
            EXPECT_EQ(written, flood.size());
            EXPECT_FALSE(events.sawState(kSlot, ConnectionStateClosed));
        }
    }
}

// A hub on the far end of a socket pair that greets, lists one device and
// then never reads again, while a thread of its own may keep sending: its own
// ServerPings and the device's updates, and where asked PingReplies that
// answer nothing it has read.
class HubThatDoesNotReadTest : public HubConnectionTest {
protected:
    void TearDown() override
    {
        stopSending();
        HubConnectionTest::TearDown();
    }

    void greetAndListOneDevice()
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hub.reset(fds[1]);
        connection = std::make_unique<TCPConnection>(fds[0], config.get(), "127.0.0.1", 4000, "127.0.0.1", kSlot,
                                                     &bridgeRef, false);
        ASSERT_TRUE(sendFrame(fakehub::buildServerHello({})));
        ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
        ASSERT_TRUE(sendFrame(deviceUpdate()));
    }

    static fakehub::Message deviceUpdate()
    {
        fakehub::Device device;
        device.address = 7;
        device.updatePayloadLength = kDeviceUpdateFixedPayload;
        return fakehub::buildDeviceUpdate(device);
    }

    // Writes one whole frame; false once the client has closed, or after a
    // second without room.
    bool sendFrame(const fakehub::Message& message)
    {
        const auto frame = fakehub::encodeMessageFrame(message, fakehub::Compression::Never);
        for (size_t at = 0; at < frame.size();) {
            pollfd p{hub.get(), POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                return false;
            const ssize_t n = send(hub.get(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (errno != EAGAIN)
                return false;
        }
        return true;
    }

    void startSending(bool blindPingReplies)
    {
        sender = std::thread([this, blindPingReplies] {
            while (!stopSender) {
                if (!sendFrame(fakehub::buildServerPing()) || !sendFrame(deviceUpdate())
                    || (blindPingReplies && !sendFrame(fakehub::buildPingReply())))
                    return;
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    // As fast as the client reads, a ServerPing among every 100 updates; each
    // update with 4 KiB more than its fields, as a hub may send.
    void startFlooding()
    {
        sender = std::thread([this] {
            fakehub::Device device;
            device.address = 7;
            device.updatePayloadLength = kDeviceUpdateFixedPayload + 4096;
            const fakehub::Message update = fakehub::buildDeviceUpdate(device);
            for (int i = 0; !stopSender; ++i) {
                if (!sendFrame(i % 100 == 0 ? fakehub::buildServerPing() : update))
                    return;
            }
        });
    }

    void stopSending()
    {
        stopSender = true;
        if (sender.joinable())
            sender.join();
        stopSender = false;
    }

    UniqueFd hub;
    std::thread sender;
    std::atomic<bool> stopSender{false};
};

TEST_F(HubThatDoesNotReadTest, HubThatLeavesThePingsUnansweredIsClosedHoweverMuchElseItSends)
{
    greetAndListOneDevice();
    startSending(false);
    // Requests to it are written (the socket takes them); the queue stays
    // within its bound meanwhile.
    for (int i = 0; i < 300; ++i) {
        connection->sendMsg(ProtocolHandler::buildUseDeviceMsg(7));
        ASSERT_LE(connection->txQueuedMessages(), TCPConnection::kTxQueueMessages);
    }
    ASSERT_TRUE(waitLog("Hub 127.0.0.1:4000 has not answered the pings for 1 seconds, shutting down connection 5..."))
        << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
    EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
    // It never fell silent.
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_EQ(connection->txQueuedMessages(), 0u);
}

TEST_F(HubThatDoesNotReadTest, HubThatFallsSilentIsDroppedNineToThirteenSecondsAfterItsLastFrameWithTheDefaults)
{
    config->write("/Transport/PingInterval", 3L);
    config->write("/Transport/PingTimeout", 10L);
    greetAndListOneDevice();
    // It answers the Pings of the first 4 s, then reads what it is sent and
    // says nothing.
    std::atomic<int64_t> lastFrameMs{CoarseClock::millis()};
    sender = std::thread([this, &lastFrameMs] {
        const int64_t answerUntil = CoarseClock::millis() + 4000;
        fakehub::FrameDecoder decoder;
        uint8_t bytes[4096];
        while (!stopSender) {
            pollfd p{hub.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(hub.get(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n < 0)
                continue;
            decoder.feed(bytes, static_cast<size_t>(n));
            fakehub::Message message;
            std::string error;
            while (decoder.next(message, error) == fakehub::FrameDecoder::Result::Message) {
                if (message.type == fakehub::msg::Ping && CoarseClock::millis() < answerUntil) {
                    if (!sendFrame(fakehub::buildPingReply()))
                        return;
                    lastFrameMs = CoarseClock::millis();
                }
            }
        }
    });
    ASSERT_TRUE(waitState(ConnectionStateClosed, 25s)) << log.dump();
    const int64_t took = CoarseClock::millis() - lastFrameMs;
    EXPECT_TRUE(log.has("Server ping timeout, shutting down connection 5...")) << log.dump();
    EXPECT_GE(took, 9000);
    EXPECT_LE(took, 13000);
}

TEST_F(HubThatDoesNotReadTest, HubThatFloodsTheReaderWithoutAnsweringIsClosed)
{
    // The flood holds the reader back most of the time, so hub time barely
    // runs; what the hub sends after the Ping shows that it did not answer.
    greetAndListOneDevice();
    startFlooding();
    // A main thread that takes the hub's events in slow turns, as under a
    // real flood: between turns the reader waits for room.
    const std::string line = "Hub 127.0.0.1:4000 has not answered the pings for 1 seconds, shutting down connection 5...";
    // Hub time alone takes about half a minute to reach the second here; what
    // the hub sent closes it in a second or two.
    const auto end = std::chrono::steady_clock::now() + 25s;
    while (!log.has(line) && std::chrono::steady_clock::now() < end) {
        bus.drain();
        wxLog::FlushActive();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(log.has(line)) << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
}

TEST_F(HubThatDoesNotReadTest, AWriteThatTakesNothingForThePingTimeoutClosesTheConnection)
{
    // The hub answers Pings it has never read: only the stalled write tells.
    greetAndListOneDevice();
    startSending(true);
    std::vector<uint8_t> body(256 * 1024);
    std::mt19937 rng(5);
    for (uint8_t& b : body)
        b = static_cast<uint8_t>(rng());
    // Far more than the socket takes, well within the queue's bound.
    for (int i = 0; i < 8; ++i) {
        HubMessage m = allocMessage(MessageType::RemoteExecRequest, static_cast<uint32_t>(body.size()));
        std::memcpy(m.get() + kMessageHeaderSize, body.data(), body.size());
        connection->sendMsg(std::move(m));
    }
    ASSERT_TRUE(waitLog("Hub 127.0.0.1:4000 has taken nothing that was sent to it for 1 seconds, shutting down "
                        "connection 5..."))
        << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
    EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
    EXPECT_FALSE(log.has("has not answered the pings")) << log.dump();
    EXPECT_FALSE(log.has("Server ping timeout")) << log.dump();
    EXPECT_FALSE(log.has("is not reading")) << log.dump();
    EXPECT_EQ(connection->txQueuedBytes(), 0u);
}

TEST_F(HubThatDoesNotReadTest, AMessageThatFindsTheQueueAtItsBoundClosesTheConnectionAndTheQueueIsFreed)
{
    // No keep-alive: only the queue's bound can tell.
    config->write("/Transport/PingInterval", 3600L);
    config->write("/Transport/PingTimeout", 3600L);
    struct Case {
        const char* name;
        uint32_t size; // of each message
        size_t atBound;
    } cases[] = {{"header-only messages: the message bound", kMessageHeaderSize, TCPConnection::kTxQueueMessages},
                 {"1 MiB messages: the byte bound", 1024 * 1024, TCPConnection::kTxQueueBytes / (1024 * 1024)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        greetAndListOneDevice();
        const uint32_t payload = c.size - kMessageHeaderSize;
        std::vector<uint8_t> body(payload);
        std::mt19937 rng(9);
        for (uint8_t& b : body)
            b = static_cast<uint8_t>(rng());
        auto message = [&] {
            HubMessage m = allocMessage(MessageType::RemoteExecRequest, payload);
            if (payload != 0)
                std::memcpy(m.get() + kMessageHeaderSize, body.data(), payload);
            return m;
        };
        for (size_t offered = 0; !connection->closing() && offered < 100000; ++offered) {
            connection->sendMsg(message());
            ASSERT_LE(connection->txQueuedMessages(), TCPConnection::kTxQueueMessages);
            ASSERT_LE(connection->txQueuedBytes(), TCPConnection::kTxQueueBytes + c.size);
        }
        ASSERT_TRUE(connection->closing());
        // What is offered after it goes nowhere.
        const size_t queued = connection->txQueuedMessages();
        connection->sendMsg(message());
        EXPECT_EQ(connection->txQueuedMessages(), queued);
        ASSERT_TRUE(waitLog("Hub 127.0.0.1:4000 is not reading: " + std::to_string(c.atBound) + " messages ("
                            + std::to_string(c.atBound * c.size)
                            + " bytes) wait to be sent to it, shutting down connection 5..."))
            << log.dump();
        ASSERT_TRUE(waitState(ConnectionStateClosed)) << log.dump();
        EXPECT_TRUE(events.last(kSlot, ConnectionStateClosed)->closing);
        EXPECT_EQ(connection->txQueuedMessages(), 0u);
        EXPECT_EQ(connection->txQueuedBytes(), 0u);
        connection.reset();
        hub.reset();
        events.events.clear();
        bus.drain();
    }
}

TEST_F(HubConnectionTest, CloseDuringTheDelayBeforeAFailedConnectClosesDoesNotWaitItOut)
{
    timing.closeDelay = 60s;
    const int port = closedPort();
    connect(port);
    ASSERT_TRUE(waitLog("Could not connect to 127.0.0.1:" + std::to_string(port)));
    const auto begin = std::chrono::steady_clock::now();
    connection->close();
    // Well below the 60-second delay.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count(),
              10000);
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_EQ(events.states(kSlot), (std::vector<int>{ConnectionStateConnecting, ConnectionStateClosed}));
}

// ---- TLS ----

class HubTlsTest : public HubConnectionTest {
protected:
    void SetUp() override
    {
        HubConnectionTest::SetUp();
        std::string error;
        ASSERT_TRUE(fakehub::TestCertificate::generate(dir.path, cert, "fakehub", &error)) << error;
    }
    FakeHub::Options tlsOptions()
    {
        FakeHub::Options o = options();
        o.tlsCertFile = cert.certFile;
        o.tlsKeyFile = cert.keyFile;
        return o;
    }
    fakehub::TestCertificate cert;
};

TEST_F(HubTlsTest, HandshakeCompressionAndPingsOverTls)
{
    FakeHub::Options o = tlsOptions();
    o.pingIntervalMs = 100;
    o.compression = fakehub::Compression::Auto;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    bridgeRef = &bridge;
    // The client certificate and its key come from one PEM file.
    config->write("/General/SSLClientCert", wxString::FromUTF8(cert.combinedFile.c_str()));
    connect(hub.port(), true);
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
    EXPECT_TRUE(events.last(kSlot, ConnectionStateBound)->useSsl);

    HubMessage m = allocMessage(MessageType::RemoteExecRequest, 20000);
    std::memset(m.get() + 33, 'z', 20000);
    connection->sendMsg(std::move(m));
    ASSERT_TRUE(hub.waitForCount(56, 1, 5s));
    const auto sent = hub.messagesOfType(56).front();
    EXPECT_NE(sent.frameCompressedSize, 0u);
    EXPECT_EQ(sent.payload, std::vector<uint8_t>(20000, 'z'));

    // Both directions at once through the one TLS handle.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(hub.sendMessage(fakehub::makeMessage(fakehub::msg::BulkInterruptTransferReply, i,
                                                         fakehub::Bytes(3000, static_cast<uint8_t>(i)))));
        connection->sendMsg(allocMessage(MessageType::RemoteExecRequest, 1000));
    }
    EXPECT_TRUE(pumpUntil(bus, [&] { return bridge.size() == 50; }, 10s));
    EXPECT_TRUE(hub.waitForCount(56, 51, 10s));
    EXPECT_TRUE(hub.waitForCount(fakehub::msg::ServerPingReply, 3, 10s));
    EXPECT_TRUE(hub.errors().empty());
}

TEST_F(HubTlsTest, ClientHelloIsTheFirstMessageEvenWithMessagesQueuedDuringTheSetUp)
{
    timing.handshakeTimeout = 10s;
    uint16_t port = 0;
    const int listener = loopbackListener(&port);
    ASSERT_GE(listener, 0);
    connect(port, true);
    const int fd = accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(fd, 0);
    // The TLS handshake waits for this hub: the connection is not started yet.
    ASSERT_TRUE(waitState(ConnectionStateConnecting));
    connection->sendMsg(buildHeaderOnly(MessageType::ListReverseClients));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), cert.certFile.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    ASSERT_TRUE(ssl);
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_accept(ssl.get()), 1);
    auto readExactly = [&](uint8_t* to, int n) {
        for (int got = 0; got < n;) {
            const int r = SSL_read(ssl.get(), to + got, n - got);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    };
    std::vector<uint8_t> types;
    for (int i = 0; i < 2; ++i) {
        uint8_t header[kFrameHeaderSize];
        ASSERT_TRUE(readExactly(header, sizeof header));
        const FrameHeader frame = FrameHeader::parse(header);
        ASSERT_EQ(frame.compressedSize, 0u);
        ASSERT_GE(frame.uncompressedSize, kMessageHeaderSize);
        std::vector<uint8_t> body(frame.uncompressedSize);
        ASSERT_TRUE(readExactly(body.data(), static_cast<int>(body.size())));
        types.push_back(body[0]);
    }
    EXPECT_EQ(types[0], toByte(MessageType::ClientHello));
    EXPECT_EQ(types[1], toByte(MessageType::ListReverseClients));
    ::close(fd);
}

TEST_F(HubTlsTest, MissingClientCertificateFailsTheSetUp)
{
    FakeHub hub(tlsOptions());
    ASSERT_TRUE(hub.start());
    config->write("/General/SSLClientCert", wxString::FromUTF8((dir.path + "/missing.pem").c_str()));
    connect(hub.port(), true);
    ASSERT_TRUE(waitLog("Failed to load client certificate when connecting to 127.0.0.1:" +
                        std::to_string(hub.port()) + ", "));
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_EQ(hub.messageCount(), 0u);
}

TEST_F(HubTlsTest, HubThatNeverAnswersTheHandshakeTimesOut)
{
    FakeHub::Options o = tlsOptions();
    o.stallAfterAccept = true;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    connect(hub.port(), true);
    ASSERT_TRUE(waitLog("SSL_connect error 2(-1) when connecting to 127.0.0.1:" + std::to_string(hub.port()) +
                        ", handshake timed out"))
        << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_EQ(events.states(kSlot), (std::vector<int>{ConnectionStateConnecting, ConnectionStateClosed}));
}

TEST_F(HubTlsTest, PlainHubFailsTheTlsHandshake)
{
    FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub.port(), true);
    ASSERT_TRUE(waitLog("SSL_connect error ")) << log.dump();
    ASSERT_TRUE(waitState(ConnectionStateClosed));
}

TEST_F(HubTlsTest, CloseDuringTheHandshakeDoesNotWaitForItsTimeout)
{
    FakeHub::Options o = tlsOptions();
    o.stallAfterAccept = true;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    timing = TCPConnection::Timing(); // the product's own handshake limit
    connect(hub.port(), true);
    ASSERT_TRUE(hub.waitForConnection(5s));
    const auto begin = std::chrono::steady_clock::now();
    connection->close();
    // Well below the 7-second handshake limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_FALSE(log.has("SSL_connect error"));
}

} // namespace

// ---- many senders ----

// Payload of message `seq` of sender `sender`: its numbers, then either a
// repeated byte (compresses) or bytes from a generator seeded with both (does
// not), so that the receiver can check every byte.
std::vector<uint8_t> senderPayload(uint32_t sender, uint32_t seq)
{
    static const uint32_t sizes[] = {0, 8, 300, 351, 352, 2047, 2048, 5000, 17000, 65536, 70000};
    const uint32_t size = std::max<uint32_t>(8, sizes[(seq * 7 + sender) % (sizeof sizes / sizeof sizes[0])]);
    std::vector<uint8_t> p(size);
    putU32(p.data(), sender);
    putU32(p.data() + 4, seq);
    if ((seq / 5) % 2 == 0) {
        std::fill(p.begin() + 8, p.end(), static_cast<uint8_t>('a' + sender));
    } else {
        std::mt19937 rng(sender * 100003u + seq);
        for (size_t i = 8; i < p.size(); ++i)
            p[i] = static_cast<uint8_t>(rng());
    }
    return p;
}

class HubManySendersTest : public HubTlsTest, public ::testing::WithParamInterface<bool> {};

// Senders write directly when the link is idle and leave the rest to the
// writer when it is busy or the socket is full; nothing may be lost, cut or
// reordered, compressed or not, with or without TLS.
TEST_P(HubManySendersTest, EveryMessageArrivesWholeAndInEachSendersOrder)
{
    const bool tls = GetParam();
    // The hub reads all that was queued before it answers a Ping: the
    // product's time-out, not the test's short one.
    config->write("/Transport/PingTimeout", 10L);
    FakeHub hub(tls ? tlsOptions() : options());
    // The hub stops reading now and then, so that the client's socket fills.
    std::atomic<int> seen{0};
    hub.setHandler(56, [&](FakeHub&, const fakehub::Message&) {
        if (++seen % 150 == 0)
            std::this_thread::sleep_for(20ms);
        return false;
    });
    ASSERT_TRUE(hub.start());
    connect(hub.port(), tls);
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();

    constexpr uint32_t kSenders = 4;
    constexpr uint32_t kEach = 600;
    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                // As the bridge's senders do, they keep well within the queue's
                // bound, which a hub that reads never lets them reach.
                while (connection->txQueuedMessages() >= TCPConnection::kTxQueueMessages / 2
                       || connection->txQueuedBytes() >= TCPConnection::kTxQueueBytes / 2)
                    std::this_thread::sleep_for(1ms);
                const auto payload = senderPayload(s, seq);
                HubMessage m = allocMessage(MessageType::RemoteExecRequest, static_cast<uint32_t>(payload.size()), s);
                std::memcpy(m.get() + 33, payload.data(), payload.size());
                connection->sendMsg(std::move(m));
                if (seq % 97 == 0)
                    std::this_thread::sleep_for(2ms); // let the link fall idle now and then
            }
        });
    }
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(hub.waitForCount(56, kSenders * kEach, 30s)) << log.dump();
    EXPECT_TRUE(hub.errors().empty());
    std::vector<uint32_t> next(kSenders, 0);
    size_t compressed = 0;
    for (const auto& m : hub.messagesOfType(56)) {
        ASSERT_GE(m.payload.size(), 8u);
        const uint32_t s = getU32(m.payload.data());
        ASSERT_LT(s, kSenders);
        const uint32_t seq = getU32(m.payload.data() + 4);
        ASSERT_EQ(seq, next[s]) << "sender " << s;
        ++next[s];
        EXPECT_EQ(m.deviceAddress, s);
        ASSERT_EQ(m.payload, senderPayload(s, seq)) << "sender " << s << " message " << seq;
        compressed += m.frameCompressedSize != 0 ? 1 : 0;
    }
    EXPECT_GT(compressed, 0u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HubManySendersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

class HubCloseWhileWaitingTest : public HubTlsTest, public ::testing::WithParamInterface<bool> {};

// A close ends every thread at once, wherever it waits: the ping thread in the
// middle of its interval, the reader on a hub that sends nothing, the writer
// on an empty queue.
TEST_P(HubCloseWhileWaitingTest, CloseReturnsWithoutWaitingOutThePingInterval)
{
    const bool tls = GetParam();
    config->write("/Transport/PingInterval", 60L);
    config->write("/Transport/PingTimeout", 3600L);
    FakeHub hub(tls ? tlsOptions() : options()); // the hub sends nothing after its hello
    ASSERT_TRUE(hub.start());
    connect(hub.port(), tls);
    ASSERT_TRUE(waitState(ConnectionStateBound)) << log.dump();
    // The first ping has gone out: the ping thread now waits for 60 seconds.
    ASSERT_TRUE(hub.waitForCount(fakehub::msg::Ping, 1, 5s));
    std::this_thread::sleep_for(300ms); // past a TLS reader's first look again
    const auto begin = std::chrono::steady_clock::now();
    connection->close();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count(),
              10000);
    ASSERT_TRUE(waitState(ConnectionStateClosed));
    EXPECT_FALSE(log.has("Server ping timeout"));
    EXPECT_TRUE(hub.waitForDisconnect(5s));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HubCloseWhileWaitingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });
