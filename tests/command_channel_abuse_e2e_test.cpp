// End-to-end tests of the command channel under load and abuse: a running
// tazclient in a private mount namespace (its own /tmp and so its own pipes),
// second starts and -t callers that join that namespace, and a test process
// that misuses the pipes through /proc/<holder>/root as any local user could.

#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char* const noResponse = "No response from IPC server";

std::string listText(const char* service)
{
    return std::string("Morvalent Connector IPC, below are the available devices:\n"
                       "(Value in brackets = address, * = Auto-Use)\n\n\n"
                       "Auto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
                       "Morvalent Connector ") +
           service + " running as a service";
}

class CommandChannelAbuseTest : public ::testing::Test {
protected:
    CommandChannelAbuseTest() : dir(ClientRunner::scratchBase())
    {
        TempDir::write(dir.file("client.ini"), "[General]\nAutoFind=0\n");
        mkdir(dir.file("vhci_hcd").c_str(), 0755);
        holderPid = ClientRunner::spawnTmpHolder(dir.path(), 120);
        EXPECT_GT(holderPid, 0);
    }
    ~CommandChannelAbuseTest() override
    {
        for (int fd : heldFds)
            close(fd);
        if (clientPid > 0 && kill(clientPid, 0) == 0)
            ClientRunner::killAndWait(clientPid, clientLaunch);
        // Daemons that a start left running (they are no children of this process).
        for (pid_t pid : ClientRunner::processesMentioning(dir.path())) {
            if (pid != holderPid)
                endDaemon(pid);
        }
        ClientRunner::killAndWait(holderPid, dir.path());
    }

    static void endDaemon(pid_t pid)
    {
        kill(pid, SIGKILL);
        for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) {
            waitpid(pid, nullptr, WNOHANG); // reaped here when this process is the namespace's init
            usleep(10000);
        }
    }

    ClientLaunch launch(std::vector<std::string> args, const std::string& outputDir) const
    {
        ClientLaunch l;
        l.binary = TAZ_CLIENT_BINARY;
        l.args = std::move(args);
        l.outputDir = outputDir;
        l.joinMountsOf = holderPid;
        l.env.push_back("TAZ_VHCI_DRIVER_DIR=" + dir.file("vhci_hcd"));
        return l;
    }

    std::vector<std::string> startArgs(const std::string& log, bool daemon) const
    {
        std::vector<std::string> args{"-c", dir.file("client.ini"), "-l", dir.file(log)};
        if (daemon)
            args.push_back("-n");
        return args;
    }

    void startClient(bool daemon)
    {
        clientLaunch = launch(startArgs("client.log", daemon), dir.path());
        if (daemon) {
            const ClientResult launcher = ClientRunner::run(clientLaunch);
            ASSERT_TRUE(launcher.exited);
            ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "IPC available at /tmp/tazclient"));
            const auto pids = ClientRunner::processesMentioning(dir.file("client.log"));
            ASSERT_EQ(pids.size(), 1u);
            daemonPid = pids[0];
        } else {
            clientPid = ClientRunner::spawn(clientLaunch);
            ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "IPC available at /tmp/tazclient"))
                << TempDir::read(dir.file("client.log"));
        }
    }

    // Sends one command with -t; what it printed on standard error.
    std::string send(const std::string& command)
    {
        TempDir out(ClientRunner::scratchBase());
        const ClientResult r = ClientRunner::run(launch({"-t", command}, out.path()));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        return r.err;
    }

    std::string inNamespace(const std::string& path) const
    {
        return "/proc/" + std::to_string(holderPid) + "/root" + path;
    }

    // Opens a pipe of the running client without blocking; kept open until the
    // test ends unless closed before.
    int openPipe(const std::string& path, int flags)
    {
        const int fd = open(inNamespace(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            heldFds.push_back(fd);
        return fd;
    }

    void closePipe(int fd)
    {
        close(fd);
        heldFds.erase(std::remove(heldFds.begin(), heldFds.end(), fd), heldFds.end());
    }

    TempDir dir;
    pid_t holderPid = -1;
    pid_t clientPid = -1;
    pid_t daemonPid = -1;
    ClientLaunch clientLaunch;
    std::vector<int> heldFds;
};

enum class Busy { UnreadReply, StalledRequest };

struct BusyStartCase {
    const char* name;
    bool daemon;
    Busy busy;
};

class BusyStartTest : public CommandChannelAbuseTest, public ::testing::WithParamInterface<BusyStartCase> {};

// A second start while the running client is busy answering must not take the
// busy client for none: it is refused, and the running client keeps its pipes.
TEST_P(BusyStartTest, StartBesideABusyClientIsRefused)
{
    const BusyStartCase& c = GetParam();
    startClient(c.daemon);

    const int request = openPipe("/tmp/tazclient", O_WRONLY);
    ASSERT_GE(request, 0);
    if (c.busy == Busy::UnreadReply) {
        // A request whose reply nobody reads: the client waits for a reader.
        ASSERT_EQ(write(request, "IS SERVICE", 10), 10);
        closePipe(request);
    } else {
        // A request that never ends: its writer keeps the pipe open.
        ASSERT_EQ(write(request, "IS SERV", 7), 7);
    }

    TempDir out(ClientRunner::scratchBase());
    const ClientResult second = ClientRunner::run(launch(startArgs("second.log", c.daemon), out.path()), 20s);
    ASSERT_TRUE(second.exited) << "the second start kept running";
    EXPECT_EQ(second.status, 0);
    if (c.daemon) {
        EXPECT_NE(second.err.find("An instance of Morvalent Connector service is already running!"),
                  std::string::npos)
            << second.err;
    }
    // No second client came up, now or from a daemon child.
    EXPECT_FALSE(ClientRunner::waitForText(dir.file("second.log"), "IPC available", 3s))
        << TempDir::read(dir.file("second.log"));
    EXPECT_TRUE(ClientRunner::processesMentioning(dir.file("second.log")).empty());

    // The running client still owns the channel.
    EXPECT_EQ(send("IS SERVICE"), std::string(c.daemon ? "TRUE" : "FALSE") + "\n");
    EXPECT_EQ(ClientRunner::processesMentioning(dir.file("client.log")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, BusyStartTest,
    ::testing::Values(BusyStartCase{"foregroundUnreadReply", false, Busy::UnreadReply},
                      BusyStartCase{"foregroundStalledRequest", false, Busy::StalledRequest},
                      BusyStartCase{"daemonUnreadReply", true, Busy::UnreadReply},
                      BusyStartCase{"daemonStalledRequest", true, Busy::StalledRequest}),
    [](const ::testing::TestParamInfo<BusyStartCase>& info) { return std::string(info.param.name); });

// Many -t callers at once: each gets the whole LIST reply or a clear error,
// never another caller's reply, an empty one or a reply to joined requests.
TEST_F(CommandChannelAbuseTest, ConcurrentListCallersEachGetTheirOwnReply)
{
    startClient(false);
    const std::string whole = listText("not") + "\n";
    int answered = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<TempDir>> outs;
        std::vector<ClientLaunch> launches;
        std::vector<pid_t> pids;
        for (int i = 0; i < 20; ++i) {
            outs.push_back(std::make_unique<TempDir>(ClientRunner::scratchBase()));
            launches.push_back(launch({"-t", "LIST"}, outs.back()->path()));
        }
        for (const ClientLaunch& l : launches)
            pids.push_back(ClientRunner::spawn(l));
        for (std::size_t i = 0; i < pids.size(); ++i) {
            SCOPED_TRACE(i);
            const ClientResult r = ClientRunner::wait(pids[i], launches[i]);
            ASSERT_TRUE(r.exited);
            if (r.err == whole)
                ++answered;
            else
                EXPECT_EQ(r.err, std::string(noResponse) + "\n");
        }
    }
    EXPECT_GT(answered, 0);
    const std::string log = TempDir::read(dir.file("client.log"));
    EXPECT_EQ(log.find("Unknown IPC request"), std::string::npos) << log;
    EXPECT_EQ(send("LIST"), whole);
}

// A process that holds the reply pipe open and never reads keeps an abandoned
// reply there; the next caller still gets its own.
TEST_F(CommandChannelAbuseTest, AbandonedReplyIsNotPassedOn)
{
    startClient(false);
    ASSERT_GE(openPipe("/tmp/tazclient_response", O_RDONLY), 0);
    const int request = openPipe("/tmp/tazclient", O_WRONLY);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "HELP", 4), 4);
    closePipe(request);
    std::this_thread::sleep_for(200ms); // the HELP reply is written meanwhile

    EXPECT_EQ(send("LIST"), listText("not") + "\n");
}

} // namespace
