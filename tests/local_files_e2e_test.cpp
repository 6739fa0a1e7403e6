// End-to-end tests of the paths a root client uses in folders that other users
// can write: the command pipes and the caller lock in /tmp, prepared by another
// user (nobody) before the start; the log file (-l) and the reply file (-r),
// where a link or another node may have been put. Each client runs in the
// fixture's private /tmp and /run; the test reaches them through
// /proc/<holder>/root.

#include "app/PosixIPCServer.h"
#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const uid_t nobody = 65534;

// Polls the condition until it holds or the limit has passed; its last outcome.
bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return holds();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

const char* const config = "[General]\nAutoFind=0\n";
const char* const notRunning =
    "An existing client is not running. Start the client first so it can be connected to";

class LocalFilesTest : public ClientE2EFixture {
protected:
    std::string inTmp(const std::string& name) const { return inClientMounts("/tmp/" + name); }

    // A directory of nobody's at /tmp/<name> with a file of nobody's inside.
    void squatDirectory(const std::string& name)
    {
        const std::string path = inTmp(name);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        TempDir::write(path + "/inside", name);
        ASSERT_EQ(chown((path + "/inside").c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }

    // Names in the client's /tmp that start with prefix.
    std::vector<std::string> tmpEntries(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(inTmp(""))) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs a command inside the client's mount namespace.
    void inClientNamespace(const std::vector<std::string>& command)
    {
        TempDir out(ClientRunner::scratchBase());
        ClientLaunch l;
        l.binary = "nsenter";
        l.args = {"-t", std::to_string(holder.pid()), "-m", "--"};
        l.args.insert(l.args.end(), command.begin(), command.end());
        l.privateTmp = false;
        l.outputDir = out.path();
        const ClientResult r = ClientRunner::run(l);
        ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    }
};

enum class Squat { Directories, LockAndAnsweringPipes };

struct SquatCase {
    const char* name;
    Squat squat;
    bool daemon;
};

class SquattedPathsTest : public LocalFilesTest, public ::testing::WithParamInterface<SquatCase> {
protected:
    void TearDown() override
    {
        client.kill();
        fake.reset();
        LocalFilesTest::TearDown();
    }

    wxInitializer init;
    wxLogNull quiet; // the fake server's log
    std::unique_ptr<PosixIPCServer> fake;
};

// Whatever another user prepared at the client's paths in /tmp before the
// start neither keeps root's client from starting nor leaves it without its
// command channel; another user's directories are kept whole, moved aside.
TEST_P(SquattedPathsTest, ClientStartsAndOwnsItsChannel)
{
    const SquatCase& c = GetParam();
    if (c.squat == Squat::Directories) {
        for (const char* name : {"tazclient", "tazclient_response", "tazclient.caller"})
            ASSERT_NO_FATAL_FAILURE(squatDirectory(name));
    } else {
        // The old lock's place, and pipes of nobody's that claim a client runs;
        // root's -t does not take them for a client's.
        ASSERT_NO_FATAL_FAILURE(squatDirectory("tazclient.lock"));
        fake = std::make_unique<PosixIPCServer>(
            nullptr, nullptr, true, inTmp("tazclient"), inTmp("tazclient_response"),
            [](const wxString& request) { return request.StartsWith("IS SERVICE") ? "TRUE" : "fake"; });
        ASSERT_TRUE(fake->start());
        for (const char* name : {"tazclient", "tazclient_response", "tazclient.caller"})
            ASSERT_EQ(chown(inTmp(name).c_str(), nobody, nobody), 0) << name;
        ASSERT_EQ(send("LIST", {}, 7), "IPC client refused /tmp/tazclient: not a node of a running client (owned "
                                       "by root, no access for others)\n");
    }

    ASSERT_NO_FATAL_FAILURE(startClient(config, c.daemon));
    EXPECT_EQ(send("IS SERVICE"), std::string(c.daemon ? "TRUE" : "FALSE") + "\n");
    EXPECT_NE(send("LIST").find("Morvalent Connector IPC"), std::string::npos);
    for (const char* name : {"tazclient", "tazclient_response", "tazclient.caller"}) {
        struct stat st {};
        ASSERT_EQ(lstat(inTmp(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(std::string(name) == "tazclient.caller" ? S_ISREG(st.st_mode) : S_ISFIFO(st.st_mode), true)
            << name;
    }
    if (c.squat == Squat::Directories) {
        const std::vector<std::string> moved = tmpEntries("tazclient");
        for (const char* name : {"tazclient", "tazclient_response", "tazclient.caller"}) {
            const std::string prefix = std::string(name) + ".moved-";
            const auto found = std::find_if(moved.begin(), moved.end(), [&](const std::string& m) {
                return m.compare(0, prefix.size(), prefix) == 0;
            });
            ASSERT_NE(found, moved.end()) << name;
            EXPECT_EQ(TempDir::read(inTmp(*found) + "/inside"), name);
        }
    }
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

INSTANTIATE_TEST_SUITE_P(Squats, SquattedPathsTest,
                         ::testing::Values(SquatCase{"directories", Squat::Directories, false},
                                           SquatCase{"directories_daemon", Squat::Directories, true},
                                           SquatCase{"lock_and_pipes", Squat::LockAndAnsweringPipes, false},
                                           SquatCase{"lock_and_pipes_daemon", Squat::LockAndAnsweringPipes, true}),
                         [](const ::testing::TestParamInfo<SquatCase>& info) { return std::string(info.param.name); });

// A path that cannot be taken over (here a mount point) stops the start with
// an error that names it: a client never runs without its command channel.
TEST_F(LocalFilesTest, PipePathThatCannotBeReplacedStopsTheStart)
{
    ASSERT_EQ(mkdir(inTmp("tazclient_response").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(inClientNamespace({"mount", "-t", "tmpfs", "tmpfs", "/tmp/tazclient_response"}));
    const std::string failure =
        "ERROR :IPC Server (mknod server response pipe /tmp/tazclient_response) failed, error 16 (Device or "
        "resource busy)\n";
    for (bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        const std::string log = dir.file(daemon ? "daemon.log" : "foreground.log");
        std::vector<std::string> args{"-c", dir.file("client.ini"), "-l", log};
        if (daemon)
            args.push_back("-n");
        TempDir::write(dir.file("client.ini"), config);
        TempDir out(ClientRunner::scratchBase());
        const ClientResult r = ClientRunner::run(launch(args, out.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running\n" << TempDir::read(log);
        // A daemon's launcher waits for the start and ends with its status and text.
        EXPECT_EQ(r.status, 1);
        // The cause too, not only in the log.
        EXPECT_EQ(r.err, "Morvalent Connector client cannot be started: IPC Server (mknod server response pipe "
                         "/tmp/tazclient_response) failed, error 16 (Device or resource busy)\n");
        EXPECT_TRUE(ClientRunner::waitForText(log, failure, 10s)) << TempDir::read(log);
        // No client is left behind, a daemon's child included.
        for (int i = 0; i < 250 && !ClientRunner::processesMentioning(log).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ClientRunner::processesMentioning(log).empty());
    }
    EXPECT_EQ(send("IS SERVICE", {}, 7), "IPC client refused /tmp/tazclient_response: not a node of a running "
                                         "client (owned by root, no access for others)\n");
}

// Root's start never runs without a lock it can use; only root can have put
// a directory in /run, so the start names the path and ends.
TEST_F(LocalFilesTest, UnusableInstanceLockStopsRootsStart)
{
    ASSERT_EQ(mkdir(inClientMounts("/run/tazclient.lock").c_str(), 0700), 0);
    TempDir::write(dir.file("client.ini"), config);
    TempDir out(ClientRunner::scratchBase());
    const ClientResult r =
        ClientRunner::run(launch({"-c", dir.file("client.ini"), "-l", dir.file("client.log")}, out.path()), 20s);
    ASSERT_TRUE(r.exited) << "the client kept running";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Morvalent Connector client cannot be started: the instance lock /run/tazclient.lock cannot be "
                     "used (Is a directory)\n");
    EXPECT_FALSE(pipesExist());
}

// -l: a link at the log path refuses the start and leads nowhere; one put
// there while the client runs is left alone by "CLEAR LOG", which empties the
// file the client holds.
TEST_F(LocalFilesTest, LinkAtTheLogPathIsNeverFollowed)
{
    const std::string victim = dir.file("victim");
    TempDir::write(victim, "keep\n");
    const std::string logLink = dir.file("linked.log");
    const std::string dangling = dir.file("created-by-root");
    for (const std::string& target : {victim, dangling}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target.c_str(), logLink.c_str()), 0);
        TempDir::write(dir.file("client.ini"), config);
        TempDir out(ClientRunner::scratchBase());
        const ClientResult r =
            ClientRunner::run(launch({"-c", dir.file("client.ini"), "-l", logLink}, out.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, "The log file " + logLink + " cannot be opened (it is a symbolic link)\n");
        EXPECT_FALSE(pipesExist());
        EXPECT_EQ(TempDir::read(victim), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(dangling));
        EXPECT_EQ(TempDir::read(dir.file("client.ini")), config);
        unlink(logLink.c_str());
    }

    ASSERT_NO_FATAL_FAILURE(startClient(config));
    const std::string logPath = dir.file("client.log");
    const std::string held = dir.file("held.log");
    ASSERT_EQ(link(logPath.c_str(), held.c_str()), 0);
    const std::string planted = dir.file("planted");
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(rename(planted.c_str(), logPath.c_str()), 0);
    EXPECT_EQ(send("CLEAR LOG"), "\n");
    // The reply comes before the main thread has emptied the file, which held
    // "Log Started" before as well.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string text = TempDir::read(held);
            return text.find("Log Started") != std::string::npos && text.find("IPC available") == std::string::npos;
        },
        5s))
        << "not emptied:\n"
        << TempDir::read(held);
    EXPECT_EQ(TempDir::read(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(logPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_EQ(TempDir::read(victim), "keep\n");
}

// -r: the reply goes only into a regular file at the path itself; a new one
// is made with mode 0600. A refusal is logged with the path and the reason.
TEST_F(LocalFilesTest, ReplyFileTargets)
{
    const std::string victim = dir.file("victim");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        std::string refusal; // empty: written
        std::string before;
    };
    const Case cases[] = {
        {"link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         "it is a symbolic link", ""},
        {"dangling link",
         [&](const std::string& p) { ASSERT_EQ(symlink(dir.file("made").c_str(), p.c_str()), 0); },
         "it is a symbolic link", ""},
        {"hard link", [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
         "it has more than one hard link", ""},
        {"FIFO with a reader", [&](const std::string& p) { ASSERT_EQ(link(fifo.c_str(), p.c_str()), 0); },
         "it is not a regular file", ""},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, "Is a directory", ""},
        {"regular file", [](const std::string& p) { TempDir::write(p, "earlier\n"); }, "", "earlier\n"},
        {"nothing", [](const std::string&) {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir::write(victim, "keep\n");
        const std::string replies = dir.file("replies");
        ASSERT_NO_FATAL_FAILURE(c.plant(replies));
        TempDir out(ClientRunner::scratchBase());
        const ClientResult r = ClientRunner::run(launch({"-t", "LIST", "-r", replies}, out.path()), 20s);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 7); // no client
        EXPECT_EQ(TempDir::read(victim), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "written through the FIFO";
        if (c.refusal.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(TempDir::read(replies), c.before + notRunning + "\n");
            struct stat st {};
            ASSERT_EQ(lstat(replies.c_str(), &st), 0);
            if (c.before.empty()) {
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            }
        } else {
            EXPECT_NE(r.err.find("The reply file " + replies + " cannot be opened (" + c.refusal + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(notRunning), std::string::npos) << r.err;
        }
        std::filesystem::remove_all(replies);
    }
    close(reader);
}

} // namespace
