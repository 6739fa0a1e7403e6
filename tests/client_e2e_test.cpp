// End-to-end tests: the built tazclient as a subprocess, each in its own mount
// namespace with a private /tmp, with its own configuration, log file and fake
// vhci_hcd driver directory.

#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char* const usageText =
    "Morvalent Connector Client 3.3.3, use the USB devices of your network's hubs as if they were plugged in here\n"
    "Usage: tazclient [-h] [-c <str>] [-a] [-t <str>] [-p] [-r <str>] [-l <str>] [-m] [-n]\n"
    "  -h, --help          \tDisplay this help\n"
    "  -c, --config=<str>  \tconfiguration file to use\n"
    "  -a, --admin         \tadministrator mode\n"
    "  -t, --control=<str> \tIssue command to running client\n"
    "  -p, --preferipv6    \tPrefer IPv6/IPv4 dual-stack\n"
    "  -r, --redirect=<str>\tWhen used with argument t, redirect output to file instead of console\n"
    "  -l, --log=<str>     \tlog file to write (\"OSEventLog\"=syslog)\n"
    "  -m                  \t\n"
    "  -n, --daemon        \trun as a daemon\n";

const char* const driversUnavailable =
    "USBIP client drivers are not available, you will have to compile/install your own from the linux kernel "
    "source\n";

// What a start without the driver writes: after `before`, the loader's account of
// what it tried (it names this machine's kernel), then the unavailable text.
void expectNoDriverReport(const std::string& err, const std::string& before)
{
    const std::string start = before + "No USB/IP driver (vhci_hcd) could be loaded. Tried:\n";
    const std::string end = "start the client again; in a container, load vhci_hcd on the host.\n" +
                            std::string(driversUnavailable);
    EXPECT_EQ(err.compare(0, start.size(), start), 0) << err;
    EXPECT_TRUE(err.size() >= end.size() && err.compare(err.size() - end.size(), end.size(), end) == 0) << err;
}

class ClientE2ETest : public ::testing::Test {
protected:
    ClientE2ETest() : dir(ClientRunner::scratchBase())
    {
        TempDir::write(configPath(), "[General]\nAutoFind=0\n");
        mkdir(driverDir().c_str(), 0755);
    }

    std::string configPath() const { return dir.file("client.ini"); }
    std::string logPath() const { return dir.file("client.log"); }
    std::string driverDir() const { return dir.file("vhci_hcd"); }

    ClientLaunch launch(std::vector<std::string> args, bool withDriver = true) const
    {
        ClientLaunch l;
        l.binary = TAZ_CLIENT_BINARY;
        l.args = std::move(args);
        l.outputDir = dir.path();
        l.env.push_back("TAZ_VHCI_DRIVER_DIR=" + (withDriver ? driverDir() : dir.file("no_driver")));
        return l;
    }
    std::vector<std::string> runningArgs() const { return {"-c", configPath(), "-l", logPath()}; }

    void expectNoClientLeft()
    {
        for (int i = 0; i < 100 && !ClientRunner::processesMentioning(dir.path()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ClientRunner::processesMentioning(dir.path()).empty());
    }

    TempDir dir;
};

TEST_F(ClientE2ETest, HelpPrintsUsageOnlyAndEndsWithZero)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-h", "-t", "LIST"}}) {
        SCOPED_TRACE(args.size());
        const ClientResult r = ClientRunner::run(launch(args));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText);
    }
}

TEST_F(ClientE2ETest, DashSEndsAtOnceWithoutOutput)
{
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-s"}, {"-c", configPath(), "-s"}, {"-t", "-s"}, {"-x", "-s"}}) {
        SCOPED_TRACE(args.front());
        const ClientResult r = ClientRunner::run(launch(args));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(TempDir::read(configPath()), "[General]\nAutoFind=0\n");
}

TEST_F(ClientE2ETest, BadOptionPrintsParserErrorAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-x"}, "Unknown option 'x'\n"},
        {{"--s"}, "Unknown long option 's'\n"},
        {{"-S"}, "Unknown option 'S'\n"},
        {{"-c"}, "Option 'c' requires a value.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ClientResult r = ClientRunner::run(launch(c.args));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.error + usageText);
    }
}

TEST_F(ClientE2ETest, ControlCommandWithoutRunningClient)
{
    const std::string notRunning =
        "An existing client is not running. Start the client first so it can be connected to";
    ClientResult r = ClientRunner::run(launch({"-t", "LIST"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, notRunning + "\n");

    // With -r the text is appended to the file instead, and the file is not world-writable.
    const std::string replies = dir.file("replies.txt");
    TempDir::write(replies, "earlier\n");
    r = ClientRunner::run(launch({"-t", "LIST", "-r", replies}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TempDir::read(replies), "earlier\n" + notRunning + "\n");
}

TEST_F(ClientE2ETest, NonRootIsRefusedAndLeavesNothingBehind)
{
    chmod(dir.path().c_str(), 0755); // nobody must see the fake driver directory
    struct Case {
        const char* name;
        bool driver;
        std::string err;
    } cases[] = {
        {"without_driver", false, ""},
        {"with_driver", true, "Please run with sudo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = dir.file(std::string(c.name) + ".ini");
        ClientLaunch l = launch({"-c", config, "-l", ""}, c.driver);
        l.asNobody = true;
        const ClientResult r = ClientRunner::run(l);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        if (c.driver)
            EXPECT_EQ(r.err, c.err);
        else
            expectNoDriverReport(r.err, "Please run with sudo\n");
        struct stat st {};
        EXPECT_NE(stat(config.c_str(), &st), 0) << "configuration file created";
    }
    // -n as non-root is refused before anything forks.
    ClientLaunch l = launch({"-n", "-c", dir.file("daemon.ini"), "-l", logPath()});
    l.asNobody = true;
    const ClientResult r = ClientRunner::run(l);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Please run with sudo\n");
    struct stat st {};
    EXPECT_NE(stat(logPath().c_str(), &st), 0);
    expectNoClientLeft();
}

TEST_F(ClientE2ETest, RootWithoutDriverEndsWithModuleCheckText)
{
    const ClientResult r = ClientRunner::run(launch(runningArgs(), false));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    expectNoDriverReport(r.err, "");
    const std::string log = TempDir::read(logPath());
    EXPECT_NE(log.find("INFO  :Log Started\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR :No USB/IP driver (vhci_hcd) could be loaded. Tried:\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("ERROR :") + driversUnavailable), std::string::npos) << log;
    EXPECT_EQ(TempDir::read(configPath()), "[General]\nAutoFind=0\n"); // not written by a failed start
}

TEST_F(ClientE2ETest, UnopenableLogFileIsReportedAndClientStillRuns)
{
    const std::string badLog = dir.file("no/such/dir/client.log");
    const ClientLaunch l = launch({"-c", configPath(), "-l", badLog});
    ChildProcess client = ClientRunner::spawn(l);
    ASSERT_TRUE(client);
    EXPECT_TRUE(ClientRunner::waitForText(dir.file("stderr"), "The log file " + badLog +
                                                                  " cannot be opened (No such file or directory)\n"));
    // Still running: the configuration is written only by its orderly end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.signal(SIGTERM));
    const ClientResult r = ClientRunner::wait(client, l);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(TempDir::read(configPath()).find("AdminMode=0"), std::string::npos);
}

TEST_F(ClientE2ETest, ForegroundClientRunsUntilSigtermAndWritesConfiguration)
{
    const ClientLaunch l = launch(runningArgs());
    ChildProcess client = ClientRunner::spawn(l);
    ASSERT_TRUE(client);
    ASSERT_TRUE(ClientRunner::waitForText(logPath(), "INFO  :Using config at " + configPath() + "\n"))
        << TempDir::read(logPath()) << TempDir::read(dir.file("stderr"));
    // Still up a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.running());

    ASSERT_TRUE(client.signal(SIGTERM));
    const ClientResult r = ClientRunner::wait(client, l);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    const std::string log = TempDir::read(logPath());
    const auto started = log.find("INFO  :Log Started\n");
    const auto starting = log.find("INFO  :Morvalent Connector Client 3.3.3 starting (Compiled: ");
    const auto config = log.find("INFO  :Using config at " + configPath());
    const auto caught = log.find("INFO  :Caught SIGTERM, shutting down client\n");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(config, std::string::npos) << log;
    ASSERT_NE(caught, std::string::npos) << log;
    EXPECT_LT(started, starting);
    EXPECT_LT(starting, config);
    EXPECT_LT(config, caught);

    const std::string written = TempDir::read(configPath());
    EXPECT_NE(written.find("AutoFind=0"), std::string::npos) << written;
    EXPECT_NE(written.find("AdminMode=0"), std::string::npos) << written;
    for (const std::string& path : {configPath(), logPath()}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0002, 0u) << path << " is world-writable";
    }
}

TEST_F(ClientE2ETest, SecondStartMeetsTheRunningClientThroughThePipes)
{
    const ClientLaunch first = launch(runningArgs());
    ChildProcess client = ClientRunner::spawn(first);
    ASSERT_TRUE(client);
    ASSERT_TRUE(ClientRunner::waitForText(logPath(), "INFO  :IPC available at /tmp/tazclient\n"))
        << TempDir::read(logPath());

    TempDir other(ClientRunner::scratchBase());
    const auto second = [&](std::vector<std::string> args) {
        ClientLaunch l = launch(std::move(args));
        l.outputDir = other.path();
        l.joinMountsOf = client.pid();
        return ClientRunner::run(l);
    };
    // A command reaches the running client and its reply is printed.
    ClientResult r = second({"-t", "LIST"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Morvalent Connector IPC, below are the available devices:\n"
                     "(Value in brackets = address, * = Auto-Use)\n\n\n"
                     "Auto-Find currently off\nAuto-Use All currently off\nReverse Lookup currently off\n"
                     "Morvalent Connector not running as a service\n");
    // A foreground start finds the running client and ends quietly.
    r = second({"-c", other.file("second.ini"), "-l", other.file("second.log")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st {};
    EXPECT_NE(stat(other.file("second.log").c_str(), &st), 0);
    // A daemon start is refused before it forks.
    r = second({"-n", "-c", other.file("second.ini"), "-l", other.file("second.log")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("An instance of Morvalent Connector service is already running!"), std::string::npos)
        << r.err;

    ASSERT_TRUE(client.signal(SIGTERM));
    r = ClientRunner::wait(client, first);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_F(ClientE2ETest, DaemonDetachesIntoItsOwnSessionAtRoot)
{
    // The daemon is re-parented to this process, so its exit status can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<std::string> args = runningArgs();
    args.push_back("-n");
    const ClientLaunch l = launch(args);
    const ClientResult launcher = ClientRunner::run(l, std::chrono::seconds(20));
    ASSERT_TRUE(launcher.exited);
    EXPECT_EQ(launcher.status, 0);
    EXPECT_EQ(launcher.err, "");

    ASSERT_TRUE(ClientRunner::waitForText(logPath(), "INFO  :Morvalent Connector client is running as a service\n"))
        << TempDir::read(logPath());
    const std::vector<pid_t> daemons = ClientRunner::processesMentioning(configPath());
    ASSERT_EQ(daemons.size(), 1u);
    ChildProcess daemon = ChildProcess::adopt(daemons[0]);
    ASSERT_TRUE(daemon) << "the daemon is not a child of this process";
    const pid_t daemonPid = daemon.pid();

    char cwd[4096] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(daemonPid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(getsid(daemonPid), daemonPid);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        ASSERT_GT(readlink(("/proc/" + std::to_string(daemonPid) + "/fd/" + std::to_string(fd)).c_str(), target,
                           sizeof target - 1),
                  0);
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }

    ASSERT_TRUE(daemon.signal(SIGTERM));
    const std::optional<int> status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(TempDir::read(logPath()).find("INFO  :Caught SIGTERM, shutting down client\n"), std::string::npos);
    EXPECT_NE(TempDir::read(configPath()).find("AdminMode=0"), std::string::npos);
}

} // namespace
