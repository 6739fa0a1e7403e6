// End-to-end: the built client under a stand-in for systemd's notify socket.
// It says READY=1 once its command pipes serve (from the process the service
// manager watches), STOPPING=1 when it begins to stop, and nothing at all on a
// start that fails.

#include "support/ClientE2EFixture.h"
#include "support/NotifySocket.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

const char* const config = "[General]\nAutoFind=0\n";

class ServiceNotifyE2ETest : public ClientE2EFixture {
protected:
    void SetUp() override
    {
        // The test's own service manager, if any, is not the client's.
        unsetenv("NOTIFY_SOCKET");
        ClientE2EFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        manager = std::make_unique<NotifySocket>(dir.file("notify"));
        extraEnv.push_back(manager->environmentEntry());
    }

    std::vector<std::string> clientArgs() const { return {"-c", dir.file("client.ini"), "-l", dir.file("client.log")}; }

    std::unique_ptr<NotifySocket> manager;
};

TEST_F(ServiceNotifyE2ETest, ForegroundClientSaysReadyOnceItsPipesServeAndStoppingAtExit)
{
    TempDir::write(dir.file("client.ini"), config);
    clientLaunch = launch(clientArgs(), dir.path());
    client = ClientRunner::spawn(clientLaunch);
    ASSERT_TRUE(client);

    const auto ready = manager->receive(30s);
    ASSERT_TRUE(ready) << "no READY=1\n" << log() << TempDir::read(dir.file("stderr"));
    // Looked at as the datagram arrives: the command channel is there already.
    EXPECT_TRUE(pipesExist());
    EXPECT_NE(log().find("IPC available at /tmp/tazclient"), std::string::npos) << log();
    EXPECT_EQ(ready->text, "READY=1");
    EXPECT_EQ(ready->sender, client.pid());
    EXPECT_FALSE(manager->receive(300ms)) << "said more than once";
    EXPECT_EQ(send("LIST").rfind("Morvalent Connector IPC", 0), 0u);

    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    const auto stopping = manager->receive(0ms);
    ASSERT_TRUE(stopping) << "no STOPPING=1";
    EXPECT_EQ(stopping->text, "STOPPING=1");
    EXPECT_EQ(stopping->sender, ready->sender);
    EXPECT_FALSE(manager->receive(0ms));
}

// With -n under a service manager that waits for READY=1, the process it
// started does not fork: it is the client, so that the manager's SIGTERM
// reaches it and it ends in order (a forked daemon would be a process the
// manager did not start, and systemd kills such a main process at a stop).
// It is still a service to its callers.
TEST_F(ServiceNotifyE2ETest, DaemonUnderAServiceManagerRunsAsItsMainProcess)
{
    TempDir::write(dir.file("client.ini"), config);
    std::vector<std::string> args = clientArgs();
    args.push_back("-n");
    clientLaunch = launch(args, dir.path());
    client = ClientRunner::spawn(clientLaunch);
    ASSERT_TRUE(client);

    const auto ready = manager->receive(30s);
    ASSERT_TRUE(ready) << "no READY=1\n" << log() << TempDir::read(dir.file("stderr"));
    EXPECT_EQ(ready->text, "READY=1");
    EXPECT_EQ(ready->sender, client.pid());
    EXPECT_TRUE(client.running()) << "the started process ended";
    EXPECT_FALSE(manager->receive(300ms)) << "said more than once";
    EXPECT_NE(log().find("client is running as a service"), std::string::npos) << log();
    EXPECT_NE(log().find("Not forked: the service manager at " + dir.file("notify") + " watches this process"),
              std::string::npos)
        << log();
    EXPECT_EQ(send("IS SERVICE"), "TRUE\n");
    // The one process of the client: nothing was forked beside it.
    EXPECT_EQ(ClientRunner::processesMentioning(dir.file("client.ini")), std::vector<pid_t>{client.pid()});

    // A change made just before the stop is written at the end.
    EXPECT_EQ(send("MANUAL HUB ADD,192.0.2.7:17575"), "\n");
    ASSERT_NO_FATAL_FAILURE(endClient(End::BySigterm));
    EXPECT_NE(TempDir::read(dir.file("client.ini")).find("192.0.2.7:17575"), std::string::npos)
        << TempDir::read(dir.file("client.ini"));
    const auto stopping = manager->receive(0ms);
    ASSERT_TRUE(stopping) << "no STOPPING=1";
    EXPECT_EQ(stopping->text, "STOPPING=1");
    EXPECT_EQ(stopping->sender, ready->sender);
    EXPECT_FALSE(manager->receive(0ms));
}

// Every start that ends without a running client says nothing, so the service
// manager reports the failure with the status.
TEST_F(ServiceNotifyE2ETest, StartThatFailsSaysNothing)
{
    TempDir::write(dir.file("client.ini"), config);
    const std::vector<std::string> daemonArgs{"-c", dir.file("client.ini"), "-l", dir.file("client.log"), "-n"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool driver;
        int status;
    } cases[] = {
        {"no driver", clientArgs(), false, 5},
        {"no driver, daemon", daemonArgs, false, 5},
        {"configuration in a missing folder", {"-c", dir.file("no/such/client.ini")}, true, 6},
        {"command-line error", {"-x"}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.driver) {
            ASSERT_EQ(rmdir(dir.file("vhci_hcd").c_str()), 0);
        }
        const std::vector<std::string>& args = c.args;
        const ClientResult r = ClientRunner::run(launch(args, dir.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto said = manager->receive(300ms);
        EXPECT_FALSE(said) << said->text;
        EXPECT_FALSE(pipesExist());
        if (!c.driver) {
            ASSERT_EQ(mkdir(dir.file("vhci_hcd").c_str(), 0755), 0);
        }
    }

    // A second start while a client runs ends with status 8 and says nothing either.
    TempDir other(ClientRunner::scratchBase());
    ASSERT_NO_FATAL_FAILURE(startClient(config));
    ASSERT_TRUE(manager->receive(5s));
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "second start, daemon" : "second start");
        std::vector<std::string> args{"-c", other.file("second.ini"), "-l", other.file("second.log")};
        if (daemon)
            args.push_back("-n");
        const ClientResult r = ClientRunner::run(launch(args, other.path()), 20s);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 8) << r.err;
        const auto said = manager->receive(300ms);
        EXPECT_FALSE(said) << said->text;
    }
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    const auto stopping = manager->receive(0ms);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->text, "STOPPING=1");
}

} // namespace
