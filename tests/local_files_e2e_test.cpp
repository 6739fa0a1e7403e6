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
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
// is made with mode 0600. A path that is refused stops the command before it
// is sent, with the path and the reason on standard error and status 6.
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
        EXPECT_EQ(r.status, c.refusal.empty() ? 7 : 6); // no client, or the file refused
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
            EXPECT_EQ(r.err,
                      "The reply file " + replies + " cannot be opened (" + c.refusal + "); the command was not sent\n");
        }
        std::filesystem::remove_all(replies);
    }
    close(reader);
}

// -c, -l and -r name files that another user may have made first, or a link
// of theirs: each is refused with its owner named and status 6 before anything
// is read from it or written to it, and keeps its text, owner and mode.
TEST_F(LocalFilesTest, AnotherUsersFileOrLinkIsRefusedAndLeftAlone)
{
    struct Case {
        const char* name;
        std::string option; // -c, -l or -r
        bool link;          // a link of nobody's to a file of root's, else a file of nobody's
        std::string refusal; // {} stands for the path
    };
    const Case cases[] = {
        {"-c file", "-c", false, "The configuration file {} cannot be used: it is owned by another user, nobody"},
        {"-c link", "-c", true,
         "The configuration file {} cannot be used: it is a symbolic link owned by another user, nobody"},
        {"-l file", "-l", false, "The log file {} cannot be opened (it is owned by another user, nobody)"},
        {"-r file", "-r", false,
         "The reply file {} cannot be opened (it is owned by another user, nobody); the command was not sent"},
        {"-r link", "-r", true,
         "The reply file {} cannot be opened (it is a symbolic link owned by another user, nobody); the command "
         "was not sent"},
    };
    const std::string planted = "[General]\nAutoFind=0\n[Settings]\nManualHubs=planted.example:1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder(ClientRunner::scratchBase());
        const std::string path = folder.file("planted");
        const std::string target = folder.file("target");
        if (c.link) {
            TempDir::write(target, planted);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
            TempDir::write(path, planted);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
        TempDir::write(dir.file("client.ini"), config);
        std::vector<std::string> args{"-t", "LIST", "-r", path};
        if (c.option != "-r")
            args = {"-c", c.option == "-c" ? path : dir.file("client.ini"), "-l",
                    c.option == "-l" ? path : dir.file("client.log")};
        TempDir out(ClientRunner::scratchBase());
        const ClientResult r = ClientRunner::run(launch(args, out.path()), 20s);
        ASSERT_TRUE(r.exited) << "the client kept running";
        EXPECT_EQ(r.status, 6);
        std::string refusal = c.refusal;
        refusal.replace(refusal.find("{}"), 2, path);
        EXPECT_EQ(r.err, refusal + "\n");
        EXPECT_FALSE(pipesExist());
        EXPECT_EQ(TempDir::read(path), planted);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
        if (c.link) {
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
        EXPECT_EQ(log().find("planted.example"), std::string::npos);
        EXPECT_EQ(TempDir::read(dir.file("client.ini")), config);
        std::remove(dir.file("client.log").c_str());
    }
}

// -r that cannot be opened stops the command before it is sent; one that cannot
// take the reply shows the reply after the error, plainly. The path is named
// and the status is 6 either way.
TEST_F(LocalFilesTest, ReplyFileThatCannotBeWrittenIsNamedWithAFailedStatus)
{
    ASSERT_EQ(mkdir(inTmp("ro").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(inClientNamespace({"mount", "-t", "tmpfs", "-o", "ro", "tmpfs", "/tmp/ro"}));
    ASSERT_EQ(mkdir(inTmp("full").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(inClientNamespace({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", "/tmp/full"}));
    TempDir::write(inTmp("full/replies"), "");
    {
        const int fill = open(inTmp("full/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && write(fill, block.data(), block.size()) > 0; ++i) {
        }
        close(fill);
    }
    ASSERT_NO_FATAL_FAILURE(startClient(config));
    struct Case {
        const char* name;
        const char* path;
        const char* command;
        std::string err; // the whole of it, or its start when the reply follows
        bool replyFollows;
    };
    const Case cases[] = {
        {"missing folder", "/tmp/missing/replies", "MANUAL HUB ADD,sent.example:1",
         "The reply file /tmp/missing/replies cannot be opened (No such file or directory); the command was not "
         "sent\n",
         false},
        {"read-only file system", "/tmp/ro/replies", "MANUAL HUB ADD,sent.example:1",
         "The reply file /tmp/ro/replies cannot be opened (Read-only file system); the command was not sent\n",
         false},
        {"full file system", "/tmp/full/replies", "LIST",
         "The reply file /tmp/full/replies cannot be written (No space left on device)\nMorvalent Connector IPC, "
         "below are the available devices:\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = send(c.command, {"-r", c.path}, 6);
        if (c.replyFollows) {
            EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(inTmp("missing")));
    EXPECT_EQ(TempDir::read(inTmp("full/replies")), "");
    EXPECT_EQ(send("MANUAL HUB LIST").find("sent.example"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

// Another user who makes directories at the three paths again and again while
// root's client starts does not stop the start: each path is tried for a
// bounded time until the client's own node is in place.
TEST_F(LocalFilesTest, StartsSucceedWhileAnotherUserKeepsTakingThePaths)
{
    const int tmp = open(inTmp("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tmp, 0);
    ChildProcess squatter = ChildProcess::fork([tmp] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        const char* const names[] = {"tazclient", "tazclient_response", "tazclient.caller"};
        for (;;) {
            for (const char* name : names)
                mkdirat(tmp, name, 0755);
        }
    });
    close(tmp);
    ASSERT_TRUE(squatter);
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::remove(dir.file("client.log").c_str());
        ASSERT_NO_FATAL_FAILURE(startClient(config));
        EXPECT_NE(send("LIST").find("Morvalent Connector IPC"), std::string::npos);
        // The squatter takes the paths again once the pipes are gone, so the
        // fixture's end, which looks for them, does not fit.
        EXPECT_EQ(send("EXIT"), "\n");
        const ClientResult r = ClientRunner::wait(client, clientLaunch, 20s);
        ASSERT_TRUE(r.exited) << "the client did not end\n" << log();
        EXPECT_EQ(r.status, 0);
    }
    ASSERT_TRUE(squatter.running()) << "the squatter stopped";
    squatter.kill();
}

} // namespace
