// End-to-end tests of the command channel under load and abuse: a running
// tazclient in a private mount namespace (its own /tmp and so its own pipes),
// second starts and -t callers that join that namespace, and a test process
// that misuses the pipes through /proc/<holder>/root as any local user could.

#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
const char* const busy = "Another caller is using the client; try again";

std::string listText(const char* service)
{
    return std::string("Morvalent Connector IPC, below are the available devices:\n"
                       "(Value in brackets = address, * = Auto-Use)\n\n\n"
                       "Auto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
                       "Morvalent Connector ") +
           service + " running as a service";
}

class CommandChannelAbuseTest : public ClientE2EFixture {
protected:
    void TearDown() override
    {
        for (int fd : heldFds)
            close(fd);
        ClientE2EFixture::TearDown();
    }

    std::vector<std::string> startArgs(const std::string& log, bool daemon) const
    {
        std::vector<std::string> args{"-c", dir.file("client.ini"), "-l", dir.file(log)};
        if (daemon)
            args.push_back("-n");
        return args;
    }

    // Opens a pipe of the running client without blocking; kept open until the
    // test ends unless closed before.
    int openPipe(const std::string& path, int flags)
    {
        const int fd = open(inClientMounts(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            heldFds.push_back(fd);
        return fd;
    }

    void closePipe(int fd)
    {
        close(fd);
        heldFds.erase(std::remove(heldFds.begin(), heldFds.end(), fd), heldFds.end());
    }

    std::vector<int> heldFds;
};

enum class Busy { UnreadReply, StalledRequest, NoAnswer };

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
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n", c.daemon));

    int turn = -1;
    if (c.busy == Busy::NoAnswer) {
        // Another caller's turn on the pipes that outlasts the start's question.
        turn = openPipe("/tmp/tazclient.caller", O_RDONLY);
        ASSERT_GE(turn, 0);
        ASSERT_EQ(flock(turn, LOCK_EX), 0);
    } else {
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
    }

    TempDir out(ClientRunner::scratchBase());
    const ClientResult second = ClientRunner::run(launch(startArgs("second.log", c.daemon), out.path()), 20s);
    ASSERT_TRUE(second.exited) << "the second start kept running";
    EXPECT_EQ(second.status, 8);
    if (c.daemon) {
        EXPECT_EQ(second.err, "An instance of Morvalent Connector service is already running!\n");
    } else if (c.busy == Busy::NoAnswer) {
        EXPECT_EQ(second.err,
                  "An instance of Morvalent Connector is already running but did not answer: " +
                      std::string(busy) + "\n");
    }
    if (turn >= 0)
        closePipe(turn);
    // No second client came up, now or from a daemon child.
    EXPECT_FALSE(ClientRunner::waitForText(dir.file("second.log"), "IPC available", 3s))
        << TempDir::read(dir.file("second.log"));
    for (pid_t pid : ClientRunner::processesMentioning(dir.file("second.log"))) {
        ADD_FAILURE() << "a second client runs";
        ChildProcess::adopt(pid).kill(); // a daemon, re-parented to this process
    }

    // The running client still owns the channel.
    EXPECT_EQ(send("IS SERVICE"), std::string(c.daemon ? "TRUE" : "FALSE") + "\n");
    EXPECT_EQ(ClientRunner::processesMentioning(dir.file("client.log")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, BusyStartTest,
    ::testing::Values(BusyStartCase{"foregroundUnreadReply", false, Busy::UnreadReply},
                      BusyStartCase{"foregroundStalledRequest", false, Busy::StalledRequest},
                      BusyStartCase{"foregroundNoAnswer", false, Busy::NoAnswer},
                      BusyStartCase{"daemonUnreadReply", true, Busy::UnreadReply},
                      BusyStartCase{"daemonStalledRequest", true, Busy::StalledRequest}),
    [](const ::testing::TestParamInfo<BusyStartCase>& info) { return std::string(info.param.name); });

// A caller (root, or a member of the group) that keeps its turn on the pipes:
// every other -t waits for it, then says that someone else has the turn, not
// that the client is gone; once the turn is given back the client answers.
TEST_F(CommandChannelAbuseTest, CallerBehindAHeldTurnIsToldSo)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n", true));
    const int turn = openPipe("/tmp/tazclient.caller", O_RDONLY);
    ASSERT_GE(turn, 0);
    ASSERT_EQ(flock(turn, LOCK_EX), 0);
    for (const char* command : {"LIST", "EXIT"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(send(command, {}, 7), std::string(busy) + "\n");
    }
    closePipe(turn);
    EXPECT_EQ(send("LIST"), listText("is") + "\n");
}

// Many -t callers at once: each gets the whole LIST reply or a clear error,
// never another caller's reply, an empty one or a reply to joined requests.
TEST_F(CommandChannelAbuseTest, ConcurrentListCallersEachGetTheirOwnReply)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    const std::string whole = listText("not") + "\n";
    int answered = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<TempDir>> outs;
        std::vector<ClientLaunch> launches;
        std::vector<ChildProcess> callers;
        for (int i = 0; i < 20; ++i) {
            outs.push_back(std::make_unique<TempDir>(ClientRunner::scratchBase()));
            launches.push_back(launch({"-t", "LIST"}, outs.back()->path()));
        }
        for (const ClientLaunch& l : launches)
            callers.push_back(ClientRunner::spawn(l));
        for (std::size_t i = 0; i < callers.size(); ++i) {
            SCOPED_TRACE(i);
            const ClientResult r = ClientRunner::wait(callers[i], launches[i]);
            ASSERT_TRUE(r.exited);
            if (r.err == whole)
                ++answered;
            else
                EXPECT_TRUE(r.err == std::string(noResponse) + "\n" || r.err == std::string(busy) + "\n") << r.err;
        }
    }
    EXPECT_GT(answered, 0);
    EXPECT_EQ(log().find("Unknown IPC request"), std::string::npos) << log();
    EXPECT_EQ(send("LIST"), whole);
}

// A process that holds the reply pipe open and never reads keeps an abandoned
// reply there; the next caller still gets its own.
TEST_F(CommandChannelAbuseTest, AbandonedReplyIsNotPassedOn)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    ASSERT_GE(openPipe("/tmp/tazclient_response", O_RDONLY), 0);
    const int request = openPipe("/tmp/tazclient", O_WRONLY);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "HELP", 4), 4);
    closePipe(request);
    std::this_thread::sleep_for(200ms); // the HELP reply is written meanwhile

    EXPECT_EQ(send("LIST"), listText("not") + "\n");
}

} // namespace
