// The controller's files: LinuxVhciPlatform finding vhci_hcd.0 (or the old
// vhci_hcd) in a sysfs tree laid out as the kernel does, and the fake
// controller keeping the kernel's rules for attach and detach.

#include "fakevhci/FakeVhci.h"
#include "support/TempDir.h"
#include "usb/LinuxVhciPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Outcome = VhciPlatform::Io::Outcome;

TEST(LinuxVhciPlatformTree, CurrentLayoutReadsEveryStatusFileOfVhciHcd0InNumberOrder)
{
    TempDir root;
    // Twelve controllers, so that status.10 and status.11 exist.
    FakeVhci vhci(FakeVhci::Layout::modern(12, 2));
    vhci.occupyPort(vhci.hsPort(10, 1), 4, 7);
    ASSERT_TRUE(vhci.writeSysfsTree(root.path()));
    // Names that only look like a controller.
    ASSERT_EQ(::mkdir(root.file("vhci_hcd.x").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.file("vhci_hcdx").c_str(), 0755), 0);
    TempDir::write(root.file("vhci_hcd.0/status.x"), "not a status file\n");

    LinuxVhciPlatform platform(root.path());
    EXPECT_EQ(platform.controllerDirectory(), root.file("vhci_hcd.0"));
    std::vector<std::string> texts;
    ASSERT_TRUE(platform.readStatus(&texts).ok());
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts, vhci.statusTexts());
    EXPECT_NE(texts[10].find("\nhs  0041 006 003 00000004 000007 21-2\n"), std::string::npos) << texts[10];

    ASSERT_TRUE(platform.writeAttach("41 9 4 3").ok());
    EXPECT_EQ(TempDir::read(root.file("vhci_hcd.0/attach")), "41 9 4 3");
    ASSERT_TRUE(platform.writeDetach("41").ok());
    EXPECT_EQ(TempDir::read(root.file("vhci_hcd.0/detach")), "41");
}

TEST(LinuxVhciPlatformTree, OldLayoutUsesVhciHcd)
{
    TempDir root;
    FakeVhci vhci(FakeVhci::Layout::old(8));
    ASSERT_TRUE(vhci.writeSysfsTree(root.path()));
    LinuxVhciPlatform platform(root.path());
    EXPECT_EQ(platform.controllerDirectory(), root.file("vhci_hcd"));
    std::vector<std::string> texts;
    ASSERT_TRUE(platform.readStatus(&texts).ok());
    EXPECT_EQ(texts, vhci.statusTexts());
    ASSERT_TRUE(platform.writeAttach("3 9 4 2").ok());
    EXPECT_EQ(TempDir::read(root.file("vhci_hcd/attach")), "3 9 4 2");
}

TEST(LinuxVhciPlatformTree, MissingOrEmptyControllerFiles)
{
    TempDir root;
    LinuxVhciPlatform platform(root.path());
    std::vector<std::string> texts = {"untouched"};
    VhciPlatform::Io io = platform.readStatus(&texts);
    EXPECT_EQ(io.outcome, Outcome::OpenFailed);
    EXPECT_EQ(io.error, ENOENT);
    EXPECT_EQ(platform.writeAttach("0 9 4 2").outcome, Outcome::OpenFailed);
    EXPECT_EQ(platform.writeDetach("0").outcome, Outcome::OpenFailed);
    LinuxVhciPlatform nowhere(root.file("absent"));
    EXPECT_EQ(nowhere.readStatus(&texts).outcome, Outcome::OpenFailed);

    // A controller directory without status files is passed over.
    ASSERT_EQ(::mkdir(root.file("vhci_hcd.0").c_str(), 0755), 0);
    EXPECT_EQ(platform.controllerDirectory(), "");
    // An empty status file reads as nothing read.
    TempDir::write(root.file("vhci_hcd.0/status"), "");
    io = platform.readStatus(&texts);
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(texts, std::vector<std::string>{"untouched"});
    // A status file that cannot be read past the first one is a read failure, not a missing controller.
    TempDir::write(root.file("vhci_hcd.0/status"), "hub port sta spd dev      sockfd local_busid\n");
    ASSERT_EQ(::mkdir(root.file("vhci_hcd.0/status.1").c_str(), 0755), 0);
    io = platform.readStatus(&texts);
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
}

// ---- the fake keeps the kernel's rules ----

class FakeVhciRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        stream = ends[0];
        peer = ends[1];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
        datagram = ends[0];
        datagramPeer = ends[1];
    }
    void TearDown() override
    {
        for (const int fd : {stream, peer, datagram, datagramPeer})
            ::close(fd);
    }
    std::string line(unsigned port, int fd, unsigned devid, unsigned speed)
    {
        return std::to_string(port) + " " + std::to_string(fd) + " " + std::to_string(devid) + " " +
               std::to_string(speed);
    }

    // Two controllers of 4 hs and 4 ss ports.
    FakeVhci vhci{FakeVhci::Layout::modern(2, 4)};
    int stream = -1;
    int peer = -1;
    int datagram = -1;
    int datagramPeer = -1;
};

TEST_F(FakeVhciRules, AttachPicksTheHubByTheSpeed)
{
    // Port 5 is controller 0's second ss port; a high-speed device written there lands on hs port 1.
    ASSERT_TRUE(vhci.writeAttach(line(5, stream, 4, 3)).ok());
    EXPECT_EQ(vhci.usedPorts(), std::vector<unsigned>{1});
    // A super-speed device written with an hs number lands on the ss port of that place.
    ASSERT_TRUE(vhci.writeAttach(line(9, stream, 5, 5)).ok());
    EXPECT_EQ(vhci.usedPorts(), (std::vector<unsigned>{1, 13}));
    EXPECT_EQ(vhci.portSockfd(13), static_cast<uint32_t>(stream));
    // Detach takes the port by its own number.
    EXPECT_EQ(vhci.writeDetach("5").error, EINVAL);
    ASSERT_TRUE(vhci.writeDetach("13").ok());
    ASSERT_TRUE(vhci.writeDetach("1").ok());
    EXPECT_TRUE(vhci.usedPorts().empty());
}

TEST_F(FakeVhciRules, RefusalsCarryTheKernelsErrorNumbers)
{
    ASSERT_TRUE(vhci.writeAttach(line(0, stream, 4, 2)).ok());
    const struct {
        const char* name;
        std::string line;
        int error;
    } cases[] = {
        {"port in use", line(0, stream, 5, 2), EBUSY},
        {"beyond the last controller", line(16, stream, 5, 2), EINVAL},
        {"speed 0", line(1, stream, 5, 0), EINVAL},
        {"speed 6", line(1, stream, 5, 6), EINVAL},
        {"not a stream socket", line(1, datagram, 5, 2), EINVAL},
        {"no open descriptor", line(1, 100000, 5, 2), EINVAL},
        {"three numbers", "1 3 5", EINVAL},
        {"a line end and more", line(1, stream, 5, 2) + "\n9", EINVAL},
    };
    for (const auto& c : cases) {
        const VhciPlatform::Io io = vhci.writeAttach(c.line);
        EXPECT_EQ(io.outcome, Outcome::IoFailed) << c.name;
        EXPECT_EQ(io.error, c.error) << c.name;
    }
    EXPECT_EQ(vhci.usedPorts(), std::vector<unsigned>{0});
    for (const char* detach : {"1", "16", "x", "-1", ""})
        EXPECT_EQ(vhci.writeDetach(detach).error, EINVAL) << detach;
}

TEST_F(FakeVhciRules, ThePortsOfTheOldLayoutTakeEverySpeed)
{
    FakeVhci old(FakeVhci::Layout::old(4));
    ASSERT_TRUE(old.writeAttach(line(3, stream, 4, 2)).ok());
    EXPECT_EQ(old.usedPorts(), std::vector<unsigned>{3});
    EXPECT_EQ(old.writeAttach(line(4, stream, 5, 2)).error, EINVAL);
    const std::string text = old.statusTexts().at(0);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "prt sta spd bus dev socket           local_busid\n");
    EXPECT_NE(text.find("\n003 006 002 00000004 ffff8880"), std::string::npos) << text;
    EXPECT_NE(text.find("\n002 004 000 000 000 0000000000000000 0-0\n"), std::string::npos) << text;
}

} // namespace
