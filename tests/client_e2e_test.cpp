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
    "  -n, --daemon        \trun as a daemon\n"
    "\n"
    "Exit status:\n"
    "  0  the client ran and ended in order (EXIT, SIGTERM, SIGINT, SIGHUP); -h; -t got a reply\n"
    "  1  the client could not start (no command channel, the instance lock)\n"
    "  2  command-line error (usage printed), or a blank -t command\n"
    "  4  not run as root; -t: this user may not command the client\n"
    "  5  the USB/IP driver is not available\n"
    "  6  the -c, -l or -r file cannot be used, or CommandGroup names no group\n"
    "  7  -t: no client is running, it did not reply in time, or another caller kept its turn\n"
    "  8  a client is running already\n";

const char* const notRunning =
    "An existing client is not running. Start the client first so it can be connected to\n";

// What a second start says, with the program name it was started as.
std::string alreadyRunning(const std::string& program)
{
    return "Morvalent Connector is already running, run:\n\n" + program +
           " -t \"HELP\"\n\non the command line for help.\n";
}

const char* const driversUnavailable = "USBIP client drivers are not available\n";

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

TEST_F(ClientE2ETest, HelpPrintsUsageAndExitStatusesAndEndsWithZero)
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

// Every way in which a start ends before the client runs, with its status and
// what it says; none of them leaves a client, a configuration or a log behind.
TEST_F(ClientE2ETest, StartThatCannotRunEndsWithItsStatusAndSaysWhy)
{
    const std::string missing = dir.file("no/such/dir");
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"unknown option", {"-x"}, 2, "Unknown option 'x'\n" + std::string(usageText)},
        {"unknown long option", {"--s"}, 2, "Unknown long option 's'\n" + std::string(usageText)},
        {"option of another case", {"-S"}, 2, "Unknown option 'S'\n" + std::string(usageText)},
        {"missing value", {"-c"}, 2, "Option 'c' requires a value.\n" + std::string(usageText)},
        {"extra argument", {"-c", configPath(), "extra"}, 2,
         "Unexpected parameter 'extra'\n" + std::string(usageText)},
        {"empty command", {"-t", ""}, 2,
         "Option 't' requires a command that is not blank.\n" + std::string(usageText)},
        {"blank command", {"-t", "  \t "}, 2,
         "Option 't' requires a command that is not blank.\n" + std::string(usageText)},
        // An empty path would mean the default configuration, or a log that goes nowhere.
        {"empty -c", {"-c", "", "-l", logPath()}, 2,
         "Option 'c' requires a value that is not empty.\n" + std::string(usageText)},
        {"empty --config", {"--config=", "-l", logPath()}, 2,
         "Option 'c' requires a value that is not empty.\n" + std::string(usageText)},
        {"empty -l", {"-c", configPath(), "-l", ""}, 2,
         "Option 'l' requires a value that is not empty.\n" + std::string(usageText)},
        {"empty --log, daemon", {"-c", configPath(), "--log=", "-n"}, 2,
         "Option 'l' requires a value that is not empty.\n" + std::string(usageText)},
        {"no client for -t", {"-t", "LIST"}, 7, notRunning},
        {"-c in a missing folder", {"-c", missing + "/client.ini", "-l", logPath()}, 6,
         "The configuration file " + missing + "/client.ini cannot be used: its folder " + missing +
             " does not exist\n"},
        {"-c a directory", {"-c", dir.path(), "-l", logPath()}, 6,
         "The configuration file " + dir.path() + " cannot be used: it is a directory\n"},
        {"-c a FIFO", {"-c", fifo, "-l", logPath()}, 6,
         "The configuration file " + fifo + " cannot be used: it is not a regular file\n"},
        {"-l in a missing folder", {"-c", configPath(), "-l", missing + "/client.log"}, 6,
         "The log file " + missing + "/client.log cannot be opened (No such file or directory)\n"},
        {"-l a directory", {"-c", configPath(), "-l", dir.path()}, 6,
         "The log file " + dir.path() + " cannot be opened (Is a directory)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientResult r = ClientRunner::run(launch(c.args), std::chrono::seconds(20));
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        struct stat st {};
        EXPECT_NE(stat(logPath().c_str(), &st), 0) << "log file created";
        EXPECT_EQ(TempDir::read(configPath()), "[General]\nAutoFind=0\n");
    }
    expectNoClientLeft();

    // With -r the text of -t is appended to the file instead.
    const std::string replies = dir.file("replies.txt");
    TempDir::write(replies, "earlier\n");
    const ClientResult r = ClientRunner::run(launch({"-t", "LIST", "-r", replies}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TempDir::read(replies), "earlier\n" + std::string(notRunning));
}

// A configuration that could not be written at the end is refused at the
// start: here the folder is on a file system mounted read-only.
TEST_F(ClientE2ETest, ConfigurationOnReadOnlyFileSystemIsRefused)
{
    const std::string folder = dir.file("readonly");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    TempDir::write(folder + "/client.ini", "[General]\nAutoFind=0\n");
    for (const std::string& config : {folder + "/client.ini", folder + "/new.ini"}) {
        SCOPED_TRACE(config);
        ClientLaunch l = launch({"-c", "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                 folder, TAZ_CLIENT_BINARY, "-c", config, "-l", logPath()});
        l.binary = "/bin/sh";
        l.keepInTmp.push_back(TAZ_CLIENT_BINARY); // the shell runs it from a checkout in /tmp too
        const ClientResult r = ClientRunner::run(l, std::chrono::seconds(20));
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, 6);
        // A write makes a new file in the folder and renames it over the old one.
        EXPECT_EQ(r.err, "The configuration file " + config + " cannot be used: its folder " + folder +
                             " cannot be written (Read-only file system)\n");
    }
    expectNoClientLeft();
}

TEST_F(ClientE2ETest, NonRootIsRefusedAndLeavesNothingBehind)
{
    chmod(dir.path().c_str(), 0755); // nobody must see the fake driver directory
    const std::string own = dir.file("nobody");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        bool driver;
        std::string folder;
        int status;
        std::string err; // empty: the loader's report after "Please run with sudo"
    } cases[] = {
        {"without_driver", false, own, 4, ""},
        {"with_driver", true, own, 4, "Please run with sudo\n"},
        // The configuration is looked at first: a folder nobody may not write.
        {"root_folder", true, dir.path(), 6,
         "The configuration file " + dir.file("root_folder.ini") + " cannot be used: its folder " + dir.path() +
             " cannot be written (Permission denied)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = c.folder + "/" + c.name + ".ini";
        ClientLaunch l = launch({"-c", config, "-l", c.folder + "/" + c.name + ".log"}, c.driver);
        l.asNobody = true;
        const ClientResult r = ClientRunner::run(l);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        if (!c.err.empty())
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
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Please run with sudo\n");
    struct stat st {};
    EXPECT_NE(stat(logPath().c_str(), &st), 0);
    expectNoClientLeft();
}

// In the foreground and as a daemon, whose launcher waits for the start and
// ends with its status and its text.
TEST_F(ClientE2ETest, RootWithoutDriverEndsWithModuleCheckText)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); // reaps the daemon
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        std::vector<std::string> args = runningArgs();
        if (daemon)
            args.push_back("-n");
        const ClientResult r = ClientRunner::run(launch(args, false));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 5);
        expectNoDriverReport(r.err, "");
        const std::string log = TempDir::read(logPath());
        EXPECT_NE(log.find("INFO  :Log Started\n"), std::string::npos);
        EXPECT_NE(log.find("ERROR :No USB/IP driver (vhci_hcd) could be loaded. Tried:\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("ERROR :") + driversUnavailable), std::string::npos) << log;
        EXPECT_EQ(TempDir::read(configPath()), "[General]\nAutoFind=0\n"); // not written by a failed start
        unlink(logPath().c_str());
    }
    expectNoClientLeft();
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
    // A blank command is sent to nobody.
    r = second({"-t", " "});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Option 't' requires a command that is not blank.\n" + std::string(usageText));
    // A foreground start finds the running client, says how to reach it and ends.
    r = second({"-c", other.file("second.ini"), "-l", other.file("second.log")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, alreadyRunning(TAZ_CLIENT_BINARY));
    struct stat st {};
    EXPECT_NE(stat(other.file("second.log").c_str(), &st), 0);
    // A daemon start is refused before it forks.
    r = second({"-n", "-c", other.file("second.ini"), "-l", other.file("second.log")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "An instance of Morvalent Connector service is already running!\n");
    EXPECT_NE(stat(other.file("second.log").c_str(), &st), 0);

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

    // A start in the foreground beside the daemon is told how to reach it.
    TempDir other(ClientRunner::scratchBase());
    ClientLaunch second = launch({"-c", other.file("second.ini"), "-l", other.file("second.log")});
    second.outputDir = other.path();
    second.joinMountsOf = daemonPid;
    const ClientResult r = ClientRunner::run(second);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "Morvalent Connector is currently running as a service, run:\n\n" +
                         std::string(TAZ_CLIENT_BINARY) + " -t \"HELP\"\n\non the command line for help.\n");

    ASSERT_TRUE(daemon.signal(SIGTERM));
    const std::optional<int> status = daemon.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(TempDir::read(logPath()).find("INFO  :Caught SIGTERM, shutting down client\n"), std::string::npos);
    EXPECT_NE(TempDir::read(configPath()).find("AdminMode=0"), std::string::npos);
}

} // namespace
