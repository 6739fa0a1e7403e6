/*
 * Exercises ReverseLookupService over real loopback sockets: it listens on a configured TCP port
 * and announces each accepted connection together with its socket. Where enterPrivateNetwork
 * succeeds, the tests run in their own network namespace on port 17573 and can read that
 * namespace's kernel counters. Otherwise a free port is used and tests needing the namespace are
 * skipped. Log lines and announcements from the listener's thread reach the test only when the bus
 * is drained, so checks wait through drainUntil. Helpers read ports, a listener's backlog and
 * TcpExt counters from the kernel.
 */
#include "hub/ReverseLookupService.h"

#include "lookup_test_support.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// A blocking connect; on failure the socket is closed and -1 returned, which the tests use to show
// there is no listener.
int connectTo(const char* address, int port, int family = AF_INET)
{
    const int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    // A refused connection, as with nothing listening, takes this branch.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Port in host byte order for either family, used to match an announced port against a hub's own
// source port.
int localPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
}

// A port nobody listens on now (the kernel's pick, let go at once).
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binding to port 0 makes the kernel pick an unused port, read back before the socket is
    // closed.
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    const int port = localPort(fd);
    close(fd);
    return port;
}

// The kernel's maximum backlog of this process's TCP listener on `port`
// (TCP_INFO of a listener: tcpi_sacked); -1 when there is no such listener.
long listenerBacklog(int port)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    long backlog = -1;
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        // Skips "." and "..", the directory's own descriptor and anything that is not a socket.
        if (entry->d_name[0] == '.' || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int listening = 0;
        socklen_t length = sizeof(listening);
        // Only listening sockets on the asked port are kept; if several match, the last one read
        // wins.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
            localPort(fd) != port)
            continue;
        tcp_info info{};
        length = sizeof(info);
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
            backlog = static_cast<long>(info.tcpi_sacked);
    }
    closedir(fds);
    return backlog;
}

// A TcpExt counter of this thread's network namespace ("ListenOverflows").
long tcpExtCounter(const std::string& name)
{
    std::ifstream netstat("/proc/thread-self/net/netstat");
    std::string names;
    std::string values;
    // The file alternates a line of names and a line of values with the same prefix, so they are
    // read in pairs.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string key;
        std::string value;
        // Names and values are matched by position; -1 is returned when the counter is not found.
        while (n >> key && v >> value)
            if (key == name)
                return std::atol(value.c_str());
    }
    return -1;
}

TEST(ReverseLookupHostText, UpperCaseAndMappedIpv4Prefix)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"fe80::abcd", "FE80::ABCD"},
        {"::1", "::1"},
        {"2001:db8::ffff:1", "2001:DB8::FFFF:1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReverseLookupService::announcedHost(c.first).utf8_string(), c.second) << c.first;
}

TEST(ReverseLookupAcceptErrors, TransientOnesKeepTheListener)
{
    // Each of these errno values must keep the listener running.
    for (int e : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
                  ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EINTR, EAGAIN})
        EXPECT_TRUE(ReverseLookupService::isTransientAcceptError(e)) << e;
    // These four must count as not transient.
    for (int e : {EBADF, EINVAL, ENOTSOCK, EFAULT})
        EXPECT_FALSE(ReverseLookupService::isTransientAcceptError(e)) << e;
}

class ReverseLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Inside a private network namespace the listener's wildcard address is
        // reachable only from this test; without one a free port is used.
        privateNetwork = enterPrivateNetwork(&why);
        // 17573 is also the default port, as the default-port tests below expect.
        port = privateNetwork ? 17573 : freePort();
        cfg.get()->write("/General/ReverseLookupPort", static_cast<long>(port));
    }

    bool waitListening(ReverseLookupService& reverse)
    {
        // drainUntil's result is returned so callers can assert that the listener came up in time.
        return bus.drainUntil([&] { return reverse.getListeningPort() != 0; });
    }

    wxInitializer init;
    TestBus bus;
    CaptureLog log;
    AnnouncementRecorder recorder;
    TempConfig cfg;
    bool privateNetwork = false;
    std::string why;
    int port = 0;
};

TEST_F(ReverseLookupTest, OffByDefaultNoListener)
{
    // No ReverseLookup key is written, so the service stays stopped.
    ReverseLookupService reverse(cfg.get(), false);
    EXPECT_EQ(reverse.getState(), LookupService::StateStopped);
    cfg.get()->flush();
    // Flushing shows the default was stored as "0" when it was read.
    EXPECT_EQ(cfg.fileValue("/General/ReverseLookup"), "0"); // read with its default
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);
    // Refresh does not start a stopped service.
    reverse.refresh();
    EXPECT_EQ(reverse.getState(), LookupService::StateStopped);
}

TEST_F(ReverseLookupTest, AcceptsHubAndHandsOverTheSocket)
{
    cfg.get()->write("/General/ReverseLookup", true);
    ReverseLookupService reverse(cfg.get(), false);
    ASSERT_TRUE(waitListening(reverse));
    EXPECT_EQ(reverse.getListeningPort(), port);
    // The listener's thread logs through the main thread: deliver its records.
    EXPECT_TRUE(bus.drainUntil(
        [&] { return log.contains("ReverseLookupService listening on port " + std::to_string(port) + " "); }));

    const int hub = connectTo("127.0.0.1", port);
    ASSERT_GE(hub, 0);
    const int hub2 = connectTo("127.0.0.1", port); // each connection is announced on its own
    ASSERT_GE(hub2, 0);
    ASSERT_TRUE(bus.drainUntil([&] { return recorder.seen.size() == 2; }));
    const Announcement& a = recorder.seen[0];
    EXPECT_EQ(a.lookupName, "Reverse");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.identity, "127.0.0.1");
    // The announced port is the hub's source port, which is how each announcement is tied to its
    // connection.
    EXPECT_EQ(a.port, localPort(hub));
    EXPECT_EQ(recorder.seen[1].port, localPort(hub2));
    ASSERT_GE(a.socketFd, 0);

    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    ASSERT_EQ(getsockopt(a.socketFd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    // The handed-over socket has TCP_NODELAY set.
    EXPECT_NE(nodelay, 0);
    // The announced socket is the hub's connection.
    ASSERT_EQ(write(a.socketFd, "k", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(hub, &byte, 1), 1);
    EXPECT_EQ(byte, 'k');

    reverse.refresh(); // does nothing
    EXPECT_EQ(reverse.getState(), LookupService::StateRunning);
    reverse.stop();
    EXPECT_EQ(reverse.getState(), LookupService::StateStopped);
    EXPECT_TRUE(bus.drainUntil([&] { return log.contains("ReverseLookupService stopped"); }));
    // After stop, connects are refused, so the listening socket is closed.
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);
    reverse.stop(); // stopped already: nothing
    close(hub);
    close(hub2);

    // Start listens again on the same port, and a new connection adds a third announcement.
    reverse.start();
    ASSERT_TRUE(waitListening(reverse));
    const int again = connectTo("127.0.0.1", port);
    EXPECT_GE(again, 0);
    EXPECT_TRUE(bus.drainUntil([&] { return recorder.seen.size() == 3; }));
    reverse.stop();
    close(again);
}

TEST_F(ReverseLookupTest, DualStackListenerAnnouncesIpv4PeerAsDottedText)
{
    if (!privateNetwork)
        GTEST_SKIP() << why;
    cfg.get()->write("/General/ReverseLookup", true);
    ReverseLookupService reverse(cfg.get(), true);
    ASSERT_TRUE(waitListening(reverse));
    ASSERT_TRUE(bus.drainUntil([&] { return log.contains("ReverseLookupService listening on port"); }));
    // The listener logs "(IPv6 dual-stack)" only when it got an IPv6 socket; without one the test
    // has nothing to check.
    if (!log.contains("(IPv6 dual-stack)")) {
        reverse.stop();
        GTEST_SKIP() << "no IPv6 address for the listener here";
    }
    const int hub = connectTo("127.0.0.1", port);
    ASSERT_GE(hub, 0);
    const int hub6 = connectTo("::1", port, AF_INET6);
    ASSERT_GE(hub6, 0);
    ASSERT_TRUE(bus.drainUntil([&] { return recorder.seen.size() == 2; }));
    // The IPv4 peer reaches the IPv6 listener as a mapped address but is announced as plain dotted
    // text.
    EXPECT_EQ(recorder.seen[0].host, "127.0.0.1");
    EXPECT_EQ(recorder.seen[0].identity, "127.0.0.1");
    EXPECT_EQ(recorder.seen[1].host, "::1");
    reverse.stop();
    close(hub);
    close(hub6);
}

TEST_F(ReverseLookupTest, DefaultPortWhenKeyIsAbsent)
{
    if (!privateNetwork)
        GTEST_SKIP() << why << " (the default port may be taken on this machine)";
    TempConfig fresh;
    fresh.get()->write("/General/ReverseLookup", true);
    ReverseLookupService reverse(fresh.get(), false);
    ASSERT_TRUE(waitListening(reverse));
    // With no port key, the listener uses 17573, and the flush below shows that value was stored.
    EXPECT_EQ(reverse.getListeningPort(), 17573);
    fresh.get()->flush();
    EXPECT_EQ(fresh.fileValue("/General/ReverseLookupPort"), "17573");
    reverse.stop();
}

TEST_F(ReverseLookupTest, PortOutsideTcpRangeListensOnTheDefaultPort)
{
    if (!privateNetwork)
        GTEST_SKIP() << why << " (the default port may be taken on this machine)";
    // 4294967296 + 17573 is still rejected and logged with its full value, so the range check uses
    // the whole number, not a truncated one.
    for (long bad : {0L, 65536L, -1L, 4294967296L + 17573L}) {
        SCOPED_TRACE(bad);
        TempConfig badCfg;
        badCfg.get()->write("/General/ReverseLookup", true);
        badCfg.get()->write("/General/ReverseLookupPort", bad);
        CaptureLog badLog;
        ReverseLookupService reverse(badCfg.get(), false);
        ASSERT_TRUE(waitListening(reverse));
        EXPECT_EQ(reverse.getListeningPort(), 17573);
        EXPECT_EQ(badLog.count("Configuration value /General/ReverseLookupPort=" + std::to_string(bad) +
                               " is not a whole number from 1 to 65535; using 17573"),
                  1u);
        reverse.stop();
        EXPECT_EQ(reverse.getState(), LookupService::StateStopped);
        badCfg.get()->flush();
        // The bad value stays in the file; only the listener falls back.
        EXPECT_EQ(badCfg.fileValue("/General/ReverseLookupPort"), std::to_string(bad)); // left as written
    }
}

// Hubs that connect at once all wait in the listener's backlog for their
// accept, which is the system's: a short one drops their handshakes (listen
// overflows), and a hub whose connect completed waits half-open.
TEST_F(ReverseLookupTest, HubsConnectingAtOnceAllWaitForTheirAccept)
{
    if (!privateNetwork)
        GTEST_SKIP() << why << " (the namespace's own counters and limit are read)";
    cfg.get()->write("/General/ReverseLookup", true);
    ReverseLookupService reverse(cfg.get(), false);
    ASSERT_TRUE(waitListening(reverse));

    long systemMax = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> systemMax;
    ASSERT_GT(systemMax, 0);
    // The backlog expected is the smaller of SOMAXCONN and the namespace's somaxconn.
    EXPECT_EQ(listenerBacklog(port), std::min<long>(SOMAXCONN, systemMax));

    constexpr int kHubs = 100;
    // Counted before the burst, so any listen overflow it causes shows as an increase.
    const long overflowsBefore = tcpExtCounter("ListenOverflows");
    ASSERT_GE(overflowsBefore, 0);
    std::vector<int> hubs;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Non-blocking connects are all started at once; EINPROGRESS means the handshake is still
    // under way.
    for (int i = 0; i < kHubs; ++i) {
        const int hub = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(hub, 0);
        hubs.push_back(hub);
        const int rc = connect(hub, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    // Up to 30 seconds for all 100 hubs to be accepted and announced.
    EXPECT_TRUE(bus.drainUntil([&] { return recorder.seen.size() == kHubs; }, std::chrono::seconds(30)))
        << recorder.seen.size() << " of " << kHubs << " announced";
    EXPECT_EQ(tcpExtCounter("ListenOverflows"), overflowsBefore);
    std::vector<int> announcedPorts;
    for (const Announcement& a : recorder.seen)
        announcedPorts.push_back(a.port);
    // Every hub's source port must be among those announced.
    for (int hub : hubs) {
        EXPECT_NE(std::find(announcedPorts.begin(), announcedPorts.end(), localPort(hub)), announcedPorts.end());
        close(hub);
    }
    reverse.stop();
}

// An accept that fails for lack of descriptors does not end the listener: the hub
// is accepted once descriptors are free again.
TEST_F(ReverseLookupTest, SurvivesAcceptFailingForLackOfDescriptors)
{
    cfg.get()->write("/General/ReverseLookup", true);
    ReverseLookupService reverse(cfg.get(), false);
    ASSERT_TRUE(waitListening(reverse));

    // The hub's socket is made before the limit is tightened.
    const int hub = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(hub, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup(0) returns the lowest free descriptor; with the limit set to that number no new
    // descriptor can be opened, so the listener's accept fails.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The handshake completes in the kernel without an accept, so the connection waits in the
    // backlog.
    const int connected = connect(hub, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Nothing here may need a descriptor while the limit is tight (the sanitizers'
    // runtime checks open pipes): wait plainly, then give descriptors back.
    usleep(300 * 1000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Asserted only after the limit is restored, so a failed assert cannot return early with the
    // limit still tight.
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(bus.drainUntil([&] { return log.contains("Error 24 for reverse socket accept"); }));

    // Once descriptors are free again, the waiting hub is accepted and announced.
    ASSERT_TRUE(bus.drainUntil([&] { return recorder.seen.size() == 1; }));
    EXPECT_EQ(recorder.seen[0].port, localPort(hub));
    // The accept failure did not stop the listener.
    EXPECT_FALSE(log.contains("ReverseLookupService stopped"));
    reverse.stop();
    close(hub);
}

} // namespace
