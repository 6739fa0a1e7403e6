// The ways a test used to signal processes it did not own: a client that never
// started, a failed fork, a pid that was reaped or never ours, an end asked for
// twice. Each case runs in this program's own PID namespace (CTest starts it
// there) beside a sentinel child that must still be alive afterwards.

#include "support/ChildProcess.h"
#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool contained() { return getpid() == 1; }

ChildProcess startShell(const std::string& script)
{
    return ChildProcess::fork([&] {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    });
}

// A duration that adds nothing to a sleep but names it in the process list.
std::string uniqueMarker()
{
    std::random_device random;
    return "0.000" + std::to_string(random());
}

// How many live processes the marker names, once that is `count` (or after 5 s).
size_t processesNamed(const std::string& marker, size_t count)
{
    size_t seen = 0;
    for (int i = 0; i < 500; ++i) {
        seen = ClientRunner::processesMentioning(marker).size();
        if (seen == count)
            break;
        usleep(10000);
    }
    return seen;
}

// A child that sleeps for five minutes, named by the marker.
ChildProcess startSleeper(const std::string& marker = uniqueMarker())
{
    return startShell("exec sleep 300 " + marker);
}

// Failures reported while the function runs, kept from the running test.
std::vector<std::string> failuresOf(const std::function<void()>& run)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        run();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i)
        messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

pid_t failingFork()
{
    errno = EAGAIN;
    return -1;
}

TEST(ContainmentTest, TestProgramsRunAsInitOfTheirOwnPidNamespace)
{
    // CTest starts every test program under unshare --pid --fork --mount-proc.
    EXPECT_EQ(getpid(), 1);
    EXPECT_EQ(getppid(), 0) << "the parent is outside the namespace";
    EXPECT_EQ(ClientRunner::processesMentioning("unshare --pid").size(), 0u) << "/proc shows another namespace";
}

TEST(ContainmentTest, ProcessesLeftRunningEndWithTheirNamespace)
{
    if (!contained())
        GTEST_SKIP() << "runs only as init of its own PID namespace (through ctest)";
    // The way CTest runs a test program: its init leaves a sleep behind (once it
    // runs) and ends.
    const std::string marker = uniqueMarker();
    const std::string script = "sleep 300 " + marker + " & until grep -q " + marker +
                               " /proc/$!/cmdline 2>/dev/null; do :; done; exit 0";
    ChildProcess nested = ChildProcess::fork([&] {
        execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--", "sh", "-c",
               script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    });
    ASSERT_TRUE(nested);
    const std::optional<int> status = nested.wait(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(processesNamed(marker, 0), 0u) << "the sleep outlived its namespace";
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!contained())
            GTEST_SKIP() << "runs only as init of its own PID namespace (through ctest)";
        sentinel = startSleeper();
        ASSERT_TRUE(sentinel);
    }

    void TearDown() override
    {
        if (!sentinel && !contained())
            return;
        EXPECT_TRUE(sentinel.running()) << "the sentinel child was signalled";
        const std::optional<int> status = sentinel.kill();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }

    ChildProcess sentinel;
};

TEST_F(ChildProcessTest, OwnsItsChildFromForkToReapAndGivesBackItsStatus)
{
    ChildProcess child = startShell("exit 3");
    ASSERT_TRUE(child);
    EXPECT_GT(child.pid(), 1);
    const std::optional<int> status = child.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_FALSE(child);
    EXPECT_EQ(child.pid(), 0);

    // A signal reaches the child while it runs; a wait shorter than its life
    // leaves it owned.
    ChildProcess sleeper = startSleeper();
    ASSERT_TRUE(sleeper);
    EXPECT_FALSE(sleeper.wait(50ms).has_value());
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(sleeper.signal(SIGTERM));
    const std::optional<int> ended = sleeper.wait(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
}

TEST_F(ChildProcessTest, AFailedForkIsATestFailureAndGivesAnOwnerOfNothing)
{
    ChildProcess child;
    const std::vector<std::string> failures = failuresOf([&] {
        child = ChildProcess::fork([] { _exit(0); }, failingFork);
    });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("fork failed: Resource temporarily unavailable"), std::string::npos) << failures[0];

    // Nothing owned: no pid to hand out, nothing signalled, waited for or killed.
    EXPECT_FALSE(child);
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.signal(SIGTERM));
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.wait(10ms).has_value());
    EXPECT_FALSE(child.kill().has_value());
    ClientLaunch launch;
    launch.outputDir = "/nonexistent";
    const ClientResult r = ClientRunner::wait(child, launch, 10ms);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, -1);
}

TEST_F(ChildProcessTest, AReapedChildIsNeverSignalledAgain)
{
    ChildProcess child = startSleeper();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child.kill().has_value());
    // Its number may belong to another process by now: the owner has let go of it.
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.signal(SIGKILL));
    EXPECT_FALSE(child.signal(0));
    EXPECT_FALSE(child.running());
}

TEST_F(ChildProcessTest, AChildReapedBehindItsOwnersBackIsLeftAlone)
{
    // With SIGCHLD ignored the kernel reaps ending children itself.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    ChildProcess child = startShell("exit 0");
    ASSERT_TRUE(child);
    for (int i = 0; i < 500 && child.running(); ++i)
        usleep(10000);
    EXPECT_FALSE(child.signal(SIGTERM)) << "the pidfd outlives its process and names no other";
    EXPECT_FALSE(child.wait(1s).has_value());
    EXPECT_FALSE(child);
    EXPECT_FALSE(child.kill().has_value());
    ASSERT_EQ(sigaction(SIGCHLD, &previous, nullptr), 0);
}

TEST_F(ChildProcessTest, OnlyAChildOfThisProcessCanBeAdopted)
{
    // The grandchild runs under a shell of ours: its number is real, but it is
    // not our child.
    const std::string marker = uniqueMarker();
    ChildProcess shell = startShell("sleep 300 " + marker + " & wait");
    ASSERT_TRUE(shell);
    std::vector<pid_t> found;
    for (int i = 0; i < 500; ++i) {
        found = ClientRunner::processesMentioning(marker);
        found.erase(std::remove(found.begin(), found.end(), shell.pid()), found.end());
        if (!found.empty())
            break;
        usleep(10000);
    }
    ASSERT_EQ(found.size(), 1u);
    const pid_t grandchild = found[0];

    struct Case {
        const char* name;
        pid_t pid;
    } cases[] = {
        {"grandchild", grandchild}, {"this process", getpid()}, {"zero", 0}, {"minus one", -1}, {"no such pid", 999999},
    };
    for (const Case& c : cases) {
        ChildProcess adopted = ChildProcess::adopt(c.pid);
        EXPECT_FALSE(adopted) << c.name;
        EXPECT_FALSE(adopted.signal(SIGKILL)) << c.name;
    }
    EXPECT_TRUE(shell.running());

    // Its shell ended, the grandchild is re-parented to this namespace's init,
    // this process, and from then on is ours to own.
    ASSERT_TRUE(shell.kill().has_value());
    ChildProcess orphan;
    for (int i = 0; i < 500 && !orphan; ++i) {
        orphan = ChildProcess::adopt(grandchild);
        if (!orphan)
            usleep(10000);
    }
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan.pid(), grandchild);
    const std::optional<int> status = orphan.kill();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST_F(ChildProcessTest, EndingTwiceEndsOnce)
{
    const std::string marker = uniqueMarker();
    {
        ChildProcess child = startSleeper(marker);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child.signal(SIGTERM));
        ASSERT_TRUE(child.wait(10s).has_value());
        EXPECT_FALSE(child.kill().has_value());
        EXPECT_FALSE(child.kill().has_value());
        ClientLaunch launch;
        launch.outputDir = "/nonexistent";
        EXPECT_FALSE(ClientRunner::wait(child, launch, 10ms).exited);
    }
    // Dropped while it runs, or replaced by another owner: killed and reaped.
    {
        ChildProcess first = startSleeper(marker);
        ChildProcess second = startSleeper(marker);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(processesNamed(marker, 2), 2u);
        first = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_TRUE(first.running());
        EXPECT_EQ(processesNamed(marker, 1), 1u);
    }
    EXPECT_EQ(processesNamed(marker, 0), 0u);
}

// The end-to-end fixture when its client never starts: the test goes on after
// the failed start and asks for an end, which must touch nothing.
class NeverStartedClientTest : public ClientE2EFixture {
protected:
    void SetUp() override
    {
        if (!contained())
            GTEST_SKIP() << "runs only as init of its own PID namespace (through ctest)";
        clientBinary = dir.file("no-such-client");
        ClientE2EFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sentinel = startSleeper();
        ASSERT_TRUE(sentinel);
    }

    void TearDown() override
    {
        ClientE2EFixture::TearDown();
        if (sentinel) {
            EXPECT_TRUE(sentinel.running()) << "the sentinel child was signalled";
            sentinel.kill();
        }
    }

    ChildProcess sentinel;
};

TEST_F(NeverStartedClientTest, AnEndAfterAFailedStartSignalsNothing)
{
    const auto begin = std::chrono::steady_clock::now();
    const std::vector<std::string> startFailures = failuresOf([&] { startClient("[General]\nAutoFind=0\n"); });
    ASSERT_EQ(startFailures.size(), 1u);
    EXPECT_NE(startFailures[0].find("the client did not offer its pipes"), std::string::npos) << startFailures[0];
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "a client that ended was waited for";
    EXPECT_FALSE(client);
    EXPECT_EQ(client.pid(), 0);

    for (End how : {End::BySigterm, End::ByExit}) {
        const std::vector<std::string> endFailures = failuresOf([&] { endClient(how, 1s); });
        ASSERT_EQ(endFailures.size(), 1u);
        EXPECT_NE(endFailures[0].find("no client to end"), std::string::npos) << endFailures[0];
    }
    EXPECT_TRUE(holder.running());
}

} // namespace
