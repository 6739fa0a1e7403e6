/*
 * Adds a fake vhci server and a fake hub to the client frame. The constructor points every client
 * at the server's socket. SetUp runs the base setup first and then starts the server and the hub
 * built by the derived fixture, and TearDown ends the client before stopping the hub and the
 * server. The helpers drive the client with -t commands (LIST, USE) and exchange USB/IP submits
 * with it through the fake controller.
 */
#include "support/KernelE2EFixture.h"

#include <cctype>
#include <thread>

KernelE2EFixture::KernelE2EFixture() : server(vhci, dir.file("vhci.sock"))
{
    // The entry goes into extraEnv, which launch() appends for every client and every sender.
    extraEnv.push_back("TAZ_VHCI_SOCKET=" + server.path());
}

void KernelE2EFixture::SetUp()
{
    ClientE2EFixture::SetUp();
    // A skipped or failed base setup leaves nothing to start.
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(hub) << "the fixture built no hub";
    ASSERT_TRUE(server.start()) << server.errors().front();
    ASSERT_TRUE(hub->start());
}

void KernelE2EFixture::TearDown()
{
    ClientE2EFixture::TearDown();
    if (hub)
        hub->stop();
    server.stop();
}

fakehub::FakeHub::Options KernelE2EFixture::namedHub(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fakehub::FakeHub::Options options;
    options.hello.serverName = name;
    // For example, "Alpha" gives the host alpha.local and the identity ident-alpha.
    options.hello.serverHost = lower + ".local";
    options.hello.serverIdentity = "ident-" + lower;
    return options;
}

void KernelE2EFixture::startClient()
{
    ClientE2EFixture::startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" +
                                  std::to_string(hub->port()) + "\n");
}

::testing::AssertionResult KernelE2EFixture::listHolding(const std::string& text, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string reply;
    for (;;) {
        reply = send("LIST");
        if (reply.find(text) != std::string::npos)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "no \"" << text << "\" in the list:\n" << reply;
        // Asks again every 100 ms. The deadline is checked after each reply, so the failure
        // message carries a fresh reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

uint32_t KernelE2EFixture::use(const std::string& device, unsigned port)
{
    EXPECT_EQ(send("USE," + device), "\n");
    EXPECT_TRUE(vhci.waitUntilAttached(port, std::chrono::seconds(10))) << log();
    // The devid is read back from the fake controller for the port that was attached.
    return vhci.portDevid(port);
}

FakeVhci::Reply KernelE2EFixture::roundTrip(unsigned port, const FakeVhci::Submit& submit)
{
    FakeVhci::Reply reply;
    EXPECT_TRUE(vhci.sendSubmit(port, submit));
    EXPECT_TRUE(vhci.readReply(port, &reply)) << "no reply to seqnum " << submit.seqnum << "\n" << log();
    EXPECT_EQ(reply.seqnum, submit.seqnum);
    return reply;
}
