// End-to-end: a foreground client with a device in use ends in order on each
// of the signals that stop it, as on SIGTERM: the device is detached, the
// configuration is written, the pipes are removed and the instance lock is let go.

#include "app/InstanceLock.h"
#include "support/ClientRunner.h"
#include "support/KernelE2EFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct StopSignal {
    int number;
    const char* name;
};

void PrintTo(const StopSignal& sig, std::ostream* out) { *out << sig.name; }

class StopSignalE2ETest : public KernelE2EFixture, public ::testing::WithParamInterface<StopSignal> {
protected:
    StopSignalE2ETest()
    {
        fakehub::FakeHub::Options options = namedHub("SignalHub");
        fakehub::Device disk;
        disk.address = 3;
        disk.productName = "Signal Disk";
        disk.deviceName = "Signal Disk";
        disk.serial = "SIG3";
        disk.speed = 2;
        options.devices = {disk};
        options.bindPolicy.mode = fakehub::BindMode::Grant;
        hub = std::make_unique<fakehub::FakeHub>(options);
    }

    ~StopSignalE2ETest() override
    {
        if (restore)
            sigaction(GetParam().number, &before, nullptr);
    }

    struct sigaction before {};
    bool restore = false;

    // True when no process holds the client's instance lock (or there is no lock file).
    bool instanceLockFree() const
    {
        const std::string path = inClientMounts(InstanceLock::pathFor("/tmp/tazclient"));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }
};

TEST_P(StopSignalE2ETest, DeviceInUseIsDetachedAndEverythingIsWrittenAndRemoved)
{
    const StopSignal sig = GetParam();
    // The client keeps a stop signal ignored that it was started with ignored,
    // as it would be from a test program run by nohup or as a background job
    // of a script: it starts with the default here.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(sig.number, &byDefault, &before), 0);
    restore = true;
    ASSERT_NO_FATAL_FAILURE(startClient());
    // Waits without LIST, which would record settings that the next change writes.
    std::string info;
    for (int i = 0; i < 200 && info.find("PRODUCT: Signal Disk") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        info = send("DEVICE INFO,signalhub.local.3");
    }
    ASSERT_NE(info.find("PRODUCT: Signal Disk"), std::string::npos) << info << log();
    use("signalhub.local.3", 0);
    ASSERT_TRUE(vhci.portUsed(0)) << log();
    EXPECT_FALSE(instanceLockFree()); // the check sees a held lock

    // A change through the command channel, written at once; then LIST, which
    // records the settings it reads with their defaults, to be written at the
    // end; then the signal.
    EXPECT_EQ(send("MANUAL HUB ADD,127.0.0.2:17000"), "\n");
    ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.ini"), "127.0.0.2:17000", 5s));
    ASSERT_EQ(TempDir::read(dir.file("client.ini")).find("[AutoShare]"), std::string::npos);
    EXPECT_NE(send("LIST").find("Auto-Use All currently off"), std::string::npos);
    ASSERT_TRUE(client.signal(sig.number));

    const ClientResult r = ClientRunner::wait(client, clientLaunch, 20s);
    EXPECT_TRUE(r.exited) << "the client did not end normally\n" << log();
    EXPECT_EQ(r.status, 0) << log();
    EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"),
                                          std::string("Caught ") + sig.name + ", shutting down client", 1s))
        << log();
    EXPECT_FALSE(vhci.portUsed(0));
    EXPECT_EQ(vhci.detachLines().size(), 1u);
    EXPECT_TRUE(hub->waitForDisconnect(5s));
    const std::string written = TempDir::read(dir.file("client.ini"));
    EXPECT_NE(written.find("127.0.0.2:17000"), std::string::npos) << written;
    EXPECT_NE(written.find("AdminMode=0"), std::string::npos) << written;
    EXPECT_NE(written.find("[AutoShare]\nAll=0\n"), std::string::npos) << written;
    EXPECT_FALSE(pipesExist());
    EXPECT_TRUE(instanceLockFree());
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalE2ETest,
                         ::testing::Values(StopSignal{SIGINT, "SIGINT"}, StopSignal{SIGHUP, "SIGHUP"},
                                           StopSignal{SIGTERM, "SIGTERM"}),
                         [](const ::testing::TestParamInfo<StopSignal>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
