// End-to-end: starts of the built client that end without a running client.
// Each says why on standard error, where its caller looks, not only in its
// log; a modprobe that does not end is given up in bounded time, and SIGTERM
// ends a start that waits for it at once.

#include "support/ClientE2EFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const config = "[General]\nAutoFind=0\n";

class FailedStartE2ETest : public ClientE2EFixture {
protected:
    // Runs a command in the mount namespace of the client's /tmp; its exit status.
    int inHolderMounts(const std::vector<std::string>& command)
    {
        std::vector<std::string> words{"nsenter", "-t", std::to_string(holder.pid()), "-m", "--"};
        words.insert(words.end(), command.begin(), command.end());
        ChildProcess p = ChildProcess::fork([&words] {
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
        });
        if (!p)
            return -1;
        const auto status = p.wait(20s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // True while the process whose pid the file holds exists.
    static bool processInFileRuns(const std::string& pidFile)
    {
        const std::string pid = TempDir::read(pidFile);
        return !pid.empty() && access(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), F_OK) == 0;
    }

    // A modprobe that never ends: it writes its pid to `pidFile` and sleeps.
    std::string hangingModprobe(const std::string& pidFile)
    {
        const std::string script = dir.file("modprobe");
        TempDir::write(script, "#!/bin/sh\necho $$ >" + pidFile + "\nexec sleep 120\n");
        chmod(script.c_str(), 0755);
        return script;
    }
};

struct FailedStart {
    const char* name;
    std::vector<std::string> args; // after -c FILE -l FILE
    const char* config;
    int status;
    std::string cause; // what standard error holds
};

TEST_F(FailedStartE2ETest, EveryFailedStartNamesItsCauseOnStandardError)
{
    const std::string ini = dir.file("client.ini");
    const std::string logFile = dir.file("client.log");
    const FailedStart cases[] = {
        {"CommandGroup names no group", {}, "[General]\nAutoFind=0\n[Settings]\nCommandGroup=taz-no-such-group\n", 6,
         "Morvalent Connector client cannot be started: CommandGroup=taz-no-such-group in [Settings] names no group "
         "of this system"},
        {"CommandGroup names no group, daemon", {"-n"},
         "[General]\nAutoFind=0\n[Settings]\nCommandGroup=taz-no-such-group\n", 6,
         "Morvalent Connector client cannot be started: CommandGroup=taz-no-such-group in [Settings] names no group "
         "of this system"},
        {"log in a missing folder", {"-l", dir.file("none/x.log")}, config, 6,
         "The log file " + dir.file("none/x.log") + " cannot be opened"},
    };
    for (const FailedStart& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir::write(ini, c.config);
        std::vector<std::string> args{"-c", ini, "-l", logFile};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ClientResult r = ClientRunner::run(launch(args, dir.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        EXPECT_FALSE(pipesExist());
    }

    // A read-only /tmp: the command channel cannot be made. Only the log held
    // the reason before; the terminal had "cannot be started" alone.
    TempDir::write(ini, config);
    ASSERT_EQ(inHolderMounts({"mount", "-o", "remount,ro", "/tmp"}), 0);
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "read-only /tmp, daemon" : "read-only /tmp");
        std::vector<std::string> args{"-c", ini, "-l", logFile};
        if (daemon)
            args.push_back("-n");
        const ClientResult r = ClientRunner::run(launch(args, dir.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "Morvalent Connector client cannot be started: IPC Server could not create "
                         "/tmp/tazclient.caller, error 30 (Read-only file system)\n");
        EXPECT_NE(TempDir::read(logFile).find("IPC Server could not create /tmp/tazclient.caller, error 30"),
                  std::string::npos)
            << TempDir::read(logFile);
    }
    ASSERT_EQ(inHolderMounts({"mount", "-o", "remount,rw", "/tmp"}), 0);
    // Nothing of the failed starts stands in the way of the next.
    ASSERT_NO_FATAL_FAILURE(startClient(config));
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

// modprobe that hangs (as it does when the kernel's module loading is stuck):
// the start gives it a bounded time, well inside systemd's start time-out,
// kills it and ends with status 5 and the reason.
TEST_F(FailedStartE2ETest, ModprobeThatHangsIsGivenUpWithStatus5)
{
    ASSERT_EQ(rmdir(dir.file("vhci_hcd").c_str()), 0);
    const std::string pidFile = dir.file("modprobe.pid");
    extraEnv.push_back("TAZ_MODPROBE=" + hangingModprobe(pidFile));
    TempDir::write(dir.file("client.ini"), config);
    const auto begin = Clock::now();
    const ClientResult r =
        ClientRunner::run(launch({"-c", dir.file("client.ini"), "-l", dir.file("client.log")}, dir.path()), 25s);
    const auto took = Clock::now() - begin;
    ASSERT_TRUE(r.exited) << "the start did not end";
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(r.err, "No USB/IP driver (vhci_hcd) could be loaded: \"modprobe vhci_hcd\" did not end within 10 s and "
                     "was stopped. What you can do: run \"modprobe vhci_hcd\" by hand to see where it hangs, then "
                     "start the client again.\nUSBIP client drivers are not available\n");
    EXPECT_FALSE(processInFileRuns(pidFile)) << "modprobe was left running";
    EXPECT_FALSE(pipesExist());
}

// SIGTERM (systemctl stop) while modprobe hangs ends the start at once, in
// order: modprobe is killed, nothing was started, status 0.
TEST_F(FailedStartE2ETest, SigtermDuringModprobeEndsTheStartAtOnce)
{
    ASSERT_EQ(rmdir(dir.file("vhci_hcd").c_str()), 0);
    const std::string pidFile = dir.file("modprobe.pid");
    extraEnv.push_back("TAZ_MODPROBE=" + hangingModprobe(pidFile));
    TempDir::write(dir.file("client.ini"), config);
    clientLaunch = launch({"-c", dir.file("client.ini"), "-l", dir.file("client.log")}, dir.path());
    client = ClientRunner::spawn(clientLaunch);
    ASSERT_TRUE(client);
    const auto deadline = Clock::now() + 20s;
    while (!processInFileRuns(pidFile) && client.running() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(processInFileRuns(pidFile)) << "modprobe was not run\n" << log();

    const auto begin = Clock::now();
    ASSERT_TRUE(client.signal(SIGTERM));
    const ClientResult r = ClientRunner::wait(client, clientLaunch, 20s);
    ASSERT_TRUE(r.exited);
    EXPECT_LT(Clock::now() - begin, 3s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(log().find("Caught SIGTERM, shutting down client"), std::string::npos) << log();
    EXPECT_EQ(log().find("USBIP client drivers are not available"), std::string::npos) << log();
    EXPECT_FALSE(processInFileRuns(pidFile)) << "modprobe was left running";
    EXPECT_FALSE(pipesExist());
}

} // namespace
