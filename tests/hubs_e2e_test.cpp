// End-to-end tests of hubs in the running client: the built tazclient against
// fake hubs found by hand, by DNS-SD and in reverse. Each test runs in a private
// network namespace of its own (the client, the fake hubs and the mDNS
// publisher all inside it), and the client in a private mount namespace, so its
// pipes under /tmp are its own.

#include "fakehub/FakeHub.h"
#include "fakehub/TestCertificate.h"
#include "lookup_test_support.h"
#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"
#include "support/TestLocales.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const listHeader = "Morvalent Connector IPC, below are the available devices:\n"
                               "(Value in brackets = address, * = Auto-Use)\n\n";

struct HubSpec {
    std::string name;
    std::vector<fakehub::Device> devices;
    bool tls = false;
    bool listen = true;
};

class HubsE2ETest : public ClientE2EFixture {
protected:
    std::unique_ptr<fakehub::FakeHub> makeHub(const HubSpec& spec)
    {
        fakehub::FakeHub::Options options;
        options.listen = spec.listen;
        options.hello.serverName = spec.name;
        options.hello.serverHost = lower(spec.name) + ".local";
        options.hello.serverIdentity = "ident-" + lower(spec.name);
        options.devices = spec.devices;
        if (spec.tls) {
            fakehub::TestCertificate cert;
            EXPECT_TRUE(fakehub::TestCertificate::generate(dir.path(), cert, lower(spec.name)));
            options.tlsCertFile = cert.certFile;
            options.tlsKeyFile = cert.keyFile;
        }
        auto hub = std::make_unique<fakehub::FakeHub>(options);
        EXPECT_TRUE(hub->start());
        return hub;
    }

    static std::string lower(std::string text)
    {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    static std::string hubLine(const std::string& name, int port)
    {
        return name + " (" + lower(name) + ".local:" + std::to_string(port) + ") \n";
    }

    static fakehub::Device device(uint32_t address, const std::string& product)
    {
        fakehub::Device d;
        d.address = address;
        d.productName = product;
        d.deviceName = product;
        d.serial = "SER" + std::to_string(address);
        return d;
    }

    // A device line of the list of a device that nobody has chosen to auto-use.
    static std::string deviceLine(const std::string& name, const std::string& address, const std::string& inUse = "")
    {
        return "   --> " + name + " (" + address + ") " + inUse + "\n";
    }

    // The device list of the "LIST" reply: between its header and its footer.
    std::string deviceList()
    {
        const std::string reply = send("LIST");
        if (reply.compare(0, strlen(listHeader), listHeader) != 0)
            return "<bad reply> " + reply;
        const size_t end = reply.find("\nAuto-Find currently ");
        if (end == std::string::npos)
            return "<bad reply> " + reply;
        return reply.substr(strlen(listHeader), end - strlen(listHeader));
    }

    // Asks "LIST" until its device list is `expected`; returns the last one seen.
    std::string waitForList(const std::string& expected, std::chrono::seconds limit = 20s)
    {
        return waitForListWhere([&](const std::string& list) { return list == expected; }, limit);
    }
    std::string waitForListWhere(const std::function<bool(const std::string&)>& done,
                                 std::chrono::seconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string list;
        for (;;) {
            list = deviceList();
            if (done(list) || std::chrono::steady_clock::now() > end)
                return list;
            std::this_thread::sleep_for(100ms);
        }
    }

    // Ends the client by "EXIT" or SIGTERM: an orderly end closes every hub's
    // connection and writes the configuration.
    void endClientAndHubs(End how, const std::vector<fakehub::FakeHub*>& hubs)
    {
        ASSERT_NO_FATAL_FAILURE(endClient(how, 15s));
        for (fakehub::FakeHub* hub : hubs) {
            EXPECT_TRUE(hub->waitForDisconnect(5s));
            EXPECT_TRUE(hub->errors().empty()) << hub->errors().front();
        }
        // Written at the end: keys read with their default during the run.
        const std::string config = TempDir::read(dir.file("client.ini"));
        EXPECT_NE(config.find("AutoRefreshLookupPeriod="), std::string::npos) << config;
        EXPECT_NE(config.find("PingTimeout=10"), std::string::npos) << config;
    }

    static int freeLoopbackPort()
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(s);
        return port;
    }

};

TEST_F(HubsE2ETest, ManualHubsAreListedEditedAndClosedAtExit)
{
    auto a = makeHub({"HubA", {device(1, "Alpha One"), device(2, "Alpha Two")}});
    auto b = makeHub({"HubB", {device(7, "Beta")}});
    auto c = makeHub({"HubC", {}});
    const std::string entryA = "127.0.0.1:" + std::to_string(a->port());
    const std::string entryB = "localhost:" + std::to_string(b->port());
    const std::string entryC = "127.0.0.1:" + std::to_string(c->port());
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=" + entryA + "\n"));

    const std::string listA = hubLine("HubA", a->port()) + deviceLine("Alpha Two", "huba.local.2") +
                              deviceLine("Alpha One", "huba.local.1");
    EXPECT_EQ(waitForList(listA), listA);
    EXPECT_EQ(send("MANUAL HUB ADD," + entryB), "\n");
    EXPECT_EQ(send("MANUAL HUB ADD," + entryC), "\n");
    const std::string three =
        listA + hubLine("HubB", b->port()) + deviceLine("Beta", "hubb.local.7") + hubLine("HubC", c->port());
    EXPECT_EQ(waitForList(three), three);
    EXPECT_EQ(send("MANUAL HUB LIST"), entryA + "\n" + entryB + "\n" + entryC + "\n");

    // Removing a hub closes its connection; the others stay.
    EXPECT_EQ(send("MANUAL HUB REMOVE,LOCALHOST:" + std::to_string(b->port())), "\n");
    EXPECT_EQ(send("MANUAL HUB REMOVE," + entryB), "\n");
    EXPECT_TRUE(b->waitForDisconnect(10s));
    const std::string two = listA + hubLine("HubC", c->port());
    EXPECT_EQ(waitForList(two), two);
    EXPECT_EQ(send("MANUAL HUB LIST"), entryA + "\n" + entryC + "\n");
    // The file follows soon after the change.
    const auto fileEnd = std::chrono::steady_clock::now() + 20s;
    while (TempDir::read(dir.file("client.ini")).find(entryB) != std::string::npos &&
           std::chrono::steady_clock::now() < fileEnd)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(TempDir::read(dir.file("client.ini")).find(entryB), std::string::npos);

    EXPECT_EQ(send("MANUAL HUB REMOVE ALL"), "\n");
    EXPECT_TRUE(a->waitForDisconnect(10s));
    EXPECT_TRUE(c->waitForDisconnect(10s));
    EXPECT_EQ(waitForList(""), "");
    EXPECT_EQ(send("MANUAL HUB LIST"), "\n");
    EXPECT_EQ(a->connectionCount(), 1u);

    // Connected again by hand, then ended with the hubs connected.
    EXPECT_EQ(send("MANUAL HUB ADD," + entryA), "\n");
    EXPECT_EQ(send("MANUAL HUB ADD," + entryC), "\n");
    EXPECT_EQ(waitForList(two), two);
    endClientAndHubs(End::ByExit, {a.get(), c.get()});
    const std::string config = TempDir::read(dir.file("client.ini"));
    EXPECT_NE(config.find("ManualHubs=" + entryA + "," + entryC), std::string::npos) << config;
}

// A hub whose name, host and identity hold F4 90 80 80 (above U+10FFFF): those
// bytes are listed escaped, and the other hubs are still listed in full.
TEST_F(HubsE2ETest, AHubNamedWithBytesThatAreNotUtf8LeavesTheOthersListed)
{
    auto a = makeHub({"HubA", {device(1, "Alpha One")}});
    auto bad = makeHub({"Bad\xF4\x90\x80\x80", {device(5, "Hostile")}});
    auto c = makeHub({"HubC", {device(3, "Gamma")}});
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" +
                                        std::to_string(a->port()) + ",127.0.0.1:" + std::to_string(bad->port()) +
                                        ",127.0.0.1:" + std::to_string(c->port()) + "\n"));
    const std::string listA = hubLine("HubA", a->port()) + deviceLine("Alpha One", "huba.local.1");
    const std::string listC = hubLine("HubC", c->port()) + deviceLine("Gamma", "hubc.local.3");
    const std::string badHost = "bad\\xf4\\x90\\x80\\x80.local";
    const std::string listBad = "Bad\\xf4\\x90\\x80\\x80 (" + badHost + ":" + std::to_string(bad->port()) + ") \n" +
                                deviceLine("Hostile", badHost + ".5");
    const auto allThree = [&](const std::string& list) {
        return list.find(listA) != std::string::npos && list.find(listC) != std::string::npos &&
               list.find(listBad) != std::string::npos;
    };
    const std::string list = waitForListWhere(allThree);
    EXPECT_TRUE(allThree(list)) << list;
    // The device is found by its address as LIST shows it.
    EXPECT_NE(send("DEVICE INFO," + badHost + ".5").find("PRODUCT: Hostile\n"), std::string::npos);
    endClientAndHubs(End::ByExit, {a.get(), bad.get(), c.get()});
}

// A client started with LC_ALL=C (and in a Latin-1 locale, where the system
// can build one) lists names in UTF-8 as the hub sent them, finds a device by
// the UTF-8 name of its hub given on the command line, and logs a hub's
// message in UTF-8; a right-to-left override in a name is listed escaped.
TEST_F(HubsE2ETest, NamesInUtf8AreListedAsSentWhateverTheLocale)
{
    const std::string product = "\xC3\x9C" "berdisk-\xCE\xA9-\xE6\x97\xA5\xE6\x9C\xAC"; // Überdisk-Ω-日本
    fakehub::Device disk = device(1, product);
    disk.vendorName = "M\xC3\xBCller";
    auto hub = makeHub({"B\xC3\xBCro-Hub", {disk, device(2, "Evil\xE2\x80\xAEgnp.exe")}});
    const std::string host = "b\xC3\xBCro-hub.local";
    const std::string expected = "B\xC3\xBCro-Hub (" + host + ":" + std::to_string(hub->port()) + ") \n" +
                                 deviceLine("Evil\\u202egnp.exe", host + ".2") + deviceLine(product, host + ".1");

    std::vector<std::vector<std::string>> environments = {{"LANG=C", "LC_ALL=C"}};
    if (TestLocales::makeLatin1(dir.path())) {
        const std::string latin1 = TestLocales::latin1Name;
        environments.push_back({"LOCPATH=" + dir.path(), "LANG=" + latin1, "LC_ALL=" + latin1});
    }
    for (const std::vector<std::string>& environment : environments) {
        SCOPED_TRACE(environment.back());
        extraEnv = environment;
        ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" +
                                            std::to_string(hub->port()) + "\n"));
        EXPECT_EQ(waitForList(expected), expected);
        const std::string info = send("DEVICE INFO," + host + ".1");
        EXPECT_EQ(info.rfind("ADDRESS: " + host + ".1\nVENDOR: M\xC3\xBCller\nVENDOR ID: 0x1234\nPRODUCT: " + product +
                                 "\nPRODUCT ID: 0x5678\nSERIAL: SER1\nIN USE BY: NO ONE\n",
                             0),
                  0u)
            << info;

        const std::string message = "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen";
        ASSERT_TRUE(hub->sendMessage(fakehub::buildServerMessage(message)));
        EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"),
                                              message + " (127.0.0.1:" + std::to_string(hub->port()) + ")"))
            << log();
        ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
        EXPECT_TRUE(hub->waitForDisconnect(5s));
        std::remove(dir.file("client.log").c_str());
    }
}

// Bytes that would act on a terminal: every C0 control but tab and line feed, and DEL.
bool holdsRawControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
    });
}

// Terminal control sequences in a hub's name, a device's product name, a
// stored manual hub, a caller's request and a hub's message come back escaped
// in every reply and log record; the hub is used by its name as LIST shows it;
// a hub's long message is logged cut.
TEST_F(HubsE2ETest, ControlCharactersFromOutsideReachNoReplyAndNoLogRecord)
{
    auto hub = makeHub({"Evil\x1b[2J\rHub", {device(7, "Disk\x1b[31mX")}});
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" +
                                        std::to_string(hub->port()) + ",ev\x1b]0;x\x07il:1234\n"));
    const std::string name = "evil\\x1b[2j\\x0dhub.local";
    const std::string expected = "Evil\\x1b[2J\\x0dHub (" + name + ":" + std::to_string(hub->port()) + ") \n" +
                                 deviceLine("Disk\\x1b[31mX", name + ".7");
    const std::string list = waitForList(expected);
    EXPECT_EQ(list, expected);

    std::vector<std::string> replies = {send("LIST"), send("DEVICE INFO," + name + ".7"), send("MANUAL HUB LIST"),
                                        send("NOPE\x1b[2J\x07")};
    EXPECT_NE(replies[1].find("ADDRESS: " + name + ".7\n"), std::string::npos) << replies[1];
    EXPECT_NE(replies[1].find("PRODUCT: Disk\\x1b[31mX\n"), std::string::npos) << replies[1];
    EXPECT_NE(replies[2].find("ev\\x1b]0;x\\x07il:1234\n"), std::string::npos) << replies[2];
    EXPECT_NE(replies[3].find("Unknown IPC request \"NOPE\\x1b[2J\\x07\""), std::string::npos) << replies[3];
    for (const std::string& reply : replies)
        EXPECT_FALSE(holdsRawControl(reply)) << reply;

    const std::string text = "Alert\x1b[5m " + std::string(1024 * 1024, 'z');
    ASSERT_TRUE(hub->sendMessage(fakehub::buildServerMessage(text)));
    const std::string logged = "Alert\\x1b[5m zzz";
    ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), logged)) << log().substr(0, 4000);
    endClientAndHubs(End::ByExit, {hub.get()});

    const std::string written = log();
    EXPECT_FALSE(holdsRawControl(written)) << written.substr(0, 4000);
    // No host holds a control character: the stored entry is skipped, and named escaped.
    EXPECT_NE(written.find("Manual hub entry \"ev\\x1b]0;x\\x07il:1234\" skipped"), std::string::npos)
        << written.substr(0, 4000);
    EXPECT_NE(written.find(" [... cut, " + std::to_string(text.size()) + " bytes] (127.0.0.1:" +
                           std::to_string(hub->port()) + ")\n"),
              std::string::npos);
    EXPECT_LT(written.size(), 64u * 1024) << "the log grew by the hub's text";
}

// Hubs that send texts faster than anyone reads them: each hub's texts are
// logged from a small burst, all hubs' together from a bounded one, and every
// text left out is counted, in the hub's next line or in a last one when its
// connection ends.
TEST_F(HubsE2ETest, ManyHubsTextsAreLoggedFromABurstAndTheRestCounted)
{
    constexpr int hubCount = 6;
    constexpr int texts = 20;
    std::vector<std::unique_ptr<fakehub::FakeHub>> hubs;
    std::string entries;
    for (int h = 0; h < hubCount; ++h) {
        hubs.push_back(makeHub({"Texts" + std::to_string(h), {}}));
        entries += (h == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(hubs.back()->port());
    }
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=" + entries + "\n"));
    const auto listed = [&](const std::string& device) {
        return [&, device](const std::string& list) {
            for (int h = 0; h < hubCount; ++h)
                if (list.find(hubLine("Texts" + std::to_string(h), hubs[size_t(h)]->port())) == std::string::npos ||
                    (!device.empty() &&
                     list.find(deviceLine(device, "texts" + std::to_string(h) + ".local.100")) == std::string::npos))
                    return false;
            return true;
        };
    };
    const std::string all = waitForListWhere(listed(""));
    ASSERT_TRUE(listed("")(all)) << all;

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < texts; ++i)
        for (int h = 0; h < hubCount; ++h)
            ASSERT_TRUE(hubs[size_t(h)]->sendMessage(fakehub::buildServerMessage(
                "Notice " + std::to_string(i) + " of hub " + std::to_string(h))));
    // Handled in order after the texts: once it is listed, every text has been seen.
    for (auto& hub : hubs)
        hub->addDevice(device(100, "Marker"));
    const std::string marked = waitForListWhere(listed("Marker"));
    ASSERT_TRUE(listed("Marker")(marked)) << marked;
    std::vector<fakehub::FakeHub*> raw;
    for (auto& hub : hubs)
        raw.push_back(hub.get());
    ASSERT_NO_FATAL_FAILURE(endClientAndHubs(End::ByExit, raw));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string written = log();
    const std::string more = " more messages from this hub not logged)";
    size_t logged = 0;
    for (int h = 0; h < hubCount; ++h) {
        const std::string where = "(127.0.0.1:" + std::to_string(hubs[size_t(h)]->port()) + ")";
        const std::string last = " more messages from the hub at 127.0.0.1:" +
                                 std::to_string(hubs[size_t(h)]->port()) + " not logged";
        size_t lines = 0;
        unsigned long counted = 0;
        std::istringstream in(written);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" of hub " + std::to_string(h) + " " + where) != std::string::npos) {
                ++lines;
                const size_t at = line.find("(and ");
                if (at != std::string::npos) {
                    EXPECT_NE(line.find(more, at), std::string::npos) << line;
                    counted += std::stoul(line.substr(at + 5));
                }
            } else if (const size_t at = line.find(last); at != std::string::npos) {
                const size_t colon = line.rfind(':', at);
                counted += std::stoul(line.substr(colon + 1, at - colon - 1));
            }
        }
        // The burst, and what refilled meanwhile.
        EXPECT_LE(lines, 8u + static_cast<size_t>(seconds / 10) + 1) << "hub " << h;
        EXPECT_EQ(lines + counted, static_cast<size_t>(texts)) << "hub " << h << "\n" << written.substr(0, 8000);
        logged += lines;
    }
    // Every hub has room for more than its share of the overall burst, which
    // is therefore used up, and bounds them all.
    EXPECT_GE(logged, 32u) << written.substr(0, 8000);
    EXPECT_LE(logged, 32u + static_cast<size_t>(seconds) + 1) << written.substr(0, 8000);
}

TEST_F(HubsE2ETest, AHubThatGoesAwayComesBackAtTheNextRefresh)
{
    auto a = makeHub({"HubA", {}});
    auto b = makeHub({"HubB", {}});
    const std::string entryA = "127.0.0.1:" + std::to_string(a->port());
    const std::string entryB = "127.0.0.1:" + std::to_string(b->port());
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=" +
                                        entryA + "," + entryB + "\n"));
    const std::string both = hubLine("HubA", a->port()) + hubLine("HubB", b->port());
    EXPECT_EQ(waitForList(both), both);
    // Announced again at every refresh, a connected hub keeps its one connection.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(a->connectionCount(), 1u);
    EXPECT_EQ(b->connectionCount(), 1u);

    // The hub stops listening and drops the client: it leaves the list...
    a->stop();
    const std::string withoutA =
        waitForListWhere([](const std::string& list) { return list.find("HubA (") == std::string::npos; });
    EXPECT_EQ(withoutA.find("HubA ("), std::string::npos) << withoutA;
    EXPECT_NE(withoutA.find(hubLine("HubB", b->port())), std::string::npos) << withoutA;
    // ...and, listening again on its port, is connected at a later refresh.
    fakehub::FakeHub::Options options;
    options.port = a->port();
    options.hello.serverName = "HubA";
    options.hello.serverHost = "huba.local";
    options.hello.serverIdentity = "ident-huba";
    a = std::make_unique<fakehub::FakeHub>(options);
    ASSERT_TRUE(a->start()) << a->errors().front();
    // It takes the lowest free slot again, so it is listed first.
    EXPECT_EQ(waitForList(both), both);
    endClientAndHubs(End::BySigterm, {a.get(), b.get()});
}

TEST_F(HubsE2ETest, HubsFoundByDnssdAreConnectedOnceWithTheirLookupsTls)
{
    auto plain = makeHub({"PlainHub", {device(4, "Found Disk")}});
    auto secure = makeHub({"SecureHub", {}, true});
    auto manual = makeHub({"ManualHub", {}});
    // The manual hub is connected first; its own identity then names it.
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=localhost:" +
                                        std::to_string(manual->port()) + "\n"));
    EXPECT_EQ(waitForList(hubLine("ManualHub", manual->port())), hubLine("ManualHub", manual->port()));

    Publisher p1({"--type", "_korbl._tcp", "--instance", "plain", "--host", "plainhost", "--port",
                  std::to_string(plain->port()), "--ipv4", "127.0.0.1", "--txt", "ident-plainhub"});
    Publisher p2({"--type", "_ssl_korbl._tcp", "--instance", "secure", "--host", "securehost", "--port",
                  std::to_string(secure->port()), "--ipv4", "127.0.0.1", "--txt", "ident-securehub"});
    // Under another address, with the identity of the hub's greeting.
    Publisher p3({"--type", "_korbl._tcp", "--instance", "again", "--host", "againhost", "--port",
                  std::to_string(manual->port()), "--ipv4", "127.0.0.1", "--txt", "ident-manualhub"});
    ASSERT_TRUE(p1.ok && p2.ok && p3.ok);

    const std::string plainLines = hubLine("PlainHub", plain->port()) + deviceLine("Found Disk", "plainhub.local.4");
    const std::string all = hubLine("ManualHub", manual->port()) + plainLines + hubLine("SecureHub", secure->port());
    const std::string allOtherOrder =
        hubLine("ManualHub", manual->port()) + hubLine("SecureHub", secure->port()) + plainLines;
    const std::string seen =
        waitForListWhere([&](const std::string& list) { return list == all || list == allOtherOrder; }, 40s);
    EXPECT_TRUE(seen == all || seen == allOtherOrder) << seen;
    EXPECT_TRUE(secure->connectionReady()); // TLS, as its lookup's name says
    // A few more refreshes: still one connection for each hub.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(manual->connectionCount(), 1u);
    EXPECT_EQ(plain->connectionCount(), 1u);
    EXPECT_EQ(secure->connectionCount(), 1u);
    endClientAndHubs(End::ByExit, {manual.get(), plain.get(), secure.get()});
}

TEST_F(HubsE2ETest, HubsThatConnectInReverseAreListed)
{
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(
        startClient("[General]\nAutoFind=0\nReverseLookup=1\nReverseLookupPort=" + std::to_string(port) + "\n"));
    ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "ReverseLookupService listening on port"));
    auto a = makeHub({"RevA", {device(3, "Reverse Disk")}, false, false});
    auto b = makeHub({"RevB", {}, false, false});
    ASSERT_GE(a->connectTo("127.0.0.1", static_cast<uint16_t>(port)), 0);
    // Both come from 127.0.0.1, the identity under which the lookup announces
    // them, until the greeting brings each hub's own.
    ASSERT_TRUE(a->waitForMessage(fakehub::msg::ClientReady, 10s).has_value());
    ASSERT_GE(b->connectTo("127.0.0.1", static_cast<uint16_t>(port)), 0);
    // The port of a reverse hub is its own end of the connection.
    const auto twoReverseHubs = [](const std::string& list) {
        return list.find("RevA (reva.local:") != std::string::npos &&
               list.find(") \n" + deviceLine("Reverse Disk", "reva.local.3")) != std::string::npos &&
               list.find("RevB (revb.local:") != std::string::npos && std::count(list.begin(), list.end(), '\n') == 3;
    };
    const std::string list = waitForListWhere(twoReverseHubs);
    EXPECT_TRUE(twoReverseHubs(list)) << list;
    EXPECT_EQ(a->connectionCount(), 1u);
    endClientAndHubs(End::BySigterm, {a.get(), b.get()});
}

TEST_F(HubsE2ETest, DevicesAreListedDescribedAndFollowTheirHub)
{
    fakehub::Device disk = device(1, "Alpha Disk");
    disk.vendorId = 0x0781;
    disk.productId = 0x5581;
    fakehub::Device camera = device(2, "Camera");
    camera.nickname = "Front door";
    camera.serial = "";
    fakehub::Device printer = device(3, "Printer");
    printer.inUseByUser = "alice";
    printer.inUseByIpv4 = {10, 1, 2, 3};
    printer.inUseByHost = "alicepc";
    printer.inUseByClientId = {0xaa, 0xbb};
    fakehub::Device mine = device(5, "Mine");
    mine.inUseByUser = "me";
    mine.inUseByClientId = fakehub::ServerHelloConfig().clientId;
    auto hub = makeHub({"HubA", {disk, camera, printer, mine}});
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=127.0.0.1:" +
                                        std::to_string(hub->port()) + "\n"));

    // Newest first.
    const std::string first = hubLine("HubA", hub->port()) + deviceLine("Mine", "huba.local.5", "(In-use by you)") +
                              deviceLine("Printer", "huba.local.3", "(In-use by:alice at 10.1.2.3)") +
                              deviceLine("Front door", "huba.local.2") + deviceLine("Alpha Disk", "huba.local.1");
    EXPECT_EQ(waitForList(first), first);

    struct Info {
        std::string address;
        std::string text;
    } infos[] = {
        {"huba.local.1", "ADDRESS: huba.local.1\nVENDOR: Fake Vendor\nVENDOR ID: 0x0781\nPRODUCT: Alpha Disk\n"
                         "PRODUCT ID: 0x5581\nSERIAL: SER1\nIN USE BY: NO ONE\n"},
        {"HUBA.LOCAL.2", "ADDRESS: huba.local.2\nVENDOR: Fake Vendor\nVENDOR ID: 0x1234\nPRODUCT: Camera\n"
                         "PRODUCT ID: 0x5678\nNICKNAME: Front door\nIN USE BY: NO ONE\n"},
        {"huba.local.3", "ADDRESS: huba.local.3\nVENDOR: Fake Vendor\nVENDOR ID: 0x1234\nPRODUCT: Printer\n"
                         "PRODUCT ID: 0x5678\nSERIAL: SER3\nIN USE BY: alice AT 10.1.2.3 (alicepc)\n"},
        {"huba.local.5", "ADDRESS: huba.local.5\nVENDOR: Fake Vendor\nVENDOR ID: 0x1234\nPRODUCT: Mine\n"
                         "PRODUCT ID: 0x5678\nSERIAL: SER5\nIN USE BY: YOU\n"},
        {"huba.local.9", "\n"},
    };
    for (const Info& info : infos)
        EXPECT_EQ(send("DEVICE INFO," + info.address), info.text) << info.address;

    // The hub announces a new device and withdraws one.
    hub->addDevice(device(4, "Keyboard"));
    hub->removeDevice(2);
    const std::string changed = hubLine("HubA", hub->port()) + deviceLine("Keyboard", "huba.local.4") +
                                deviceLine("Mine", "huba.local.5", "(In-use by you)") +
                                deviceLine("Printer", "huba.local.3", "(In-use by:alice at 10.1.2.3)") +
                                deviceLine("Alpha Disk", "huba.local.1");
    EXPECT_EQ(waitForList(changed), changed);
    EXPECT_EQ(send("DEVICE INFO,huba.local.2"), "\n");

    // The hub drops the client: hub and devices leave the list, and come back
    // at a later refresh with the devices it offers then.
    hub->setSendDevicesOnReady(false);
    hub->closeConnections(true);
    const std::string gone =
        waitForListWhere([](const std::string& list) { return list.find("HubA (") == std::string::npos; });
    EXPECT_EQ(gone.find("HubA ("), std::string::npos) << gone;
    EXPECT_EQ(gone.find("-->"), std::string::npos) << gone;
    hub->setSendDevicesOnReady(true);
    const std::string back = hubLine("HubA", hub->port()) + deviceLine("Keyboard", "huba.local.4") +
                             deviceLine("Mine", "huba.local.5", "(In-use by you)") +
                             deviceLine("Printer", "huba.local.3", "(In-use by:alice at 10.1.2.3)") +
                             deviceLine("Alpha Disk", "huba.local.1");
    EXPECT_EQ(waitForList(back), back);
    EXPECT_EQ(hub->connectionCount(), 2u);
    endClientAndHubs(End::BySigterm, {hub.get()});
}

} // namespace
