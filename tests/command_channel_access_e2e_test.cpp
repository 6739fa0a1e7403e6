// End-to-end tests of who may command the client: a running tazclient in a
// private mount namespace (its own /tmp and so its own pipes), -t callers as
// root and as another user (nobody, with or without the command group), raw
// opens of the channel's nodes as that user, and nodes that another user
// planted at the paths while no client runs.

#include "support/ChildProcess.h"
#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string onlyRoot = "Only root may command the client\n";
const std::string rootAndUsers = "Only root and the members of the group users may command the client\n";
const std::string hubList = "127.0.0.9:17575\n";

std::string refused(const std::string& path)
{
    return "IPC client refused " + path + ": not a node of a running client (owned by root, no access for others)\n";
}

struct OpenAttempt {
    const char* name; // in the client's /tmp
    int flags;
};

// Every way another user would use the channel: send, steal a request, read a
// reply, forge one, take a turn.
const OpenAttempt everyOpen[] = {
    {"tazclient", O_WRONLY},          {"tazclient", O_RDONLY},        {"tazclient_response", O_RDONLY},
    {"tazclient_response", O_WRONLY}, {"tazclient.caller", O_RDONLY}, {"tazclient.caller", O_WRONLY},
};

class CommandChannelAccessTest : public ClientE2EFixture {
protected:
    void SetUp() override
    {
        ClientE2EFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const struct group* users = getgrnam("users");
        ASSERT_NE(users, nullptr) << "no group users on this system";
        usersId = users->gr_gid;
        ASSERT_NO_FATAL_FAILURE(findBinaryForNobody());
    }

    void TearDown() override
    {
        for (int fd : heldFds)
            close(fd);
        ClientE2EFixture::TearDown();
    }

    // Forks a child that runs `inChild` as nobody with these supplementary
    // groups, in the client's /tmp; its exit status (-1: it did not end normally).
    int runAsNobody(const std::vector<gid_t>& groups, const std::function<int()>& inChild,
                    std::chrono::milliseconds limit = 20s)
    {
        // The working directory reaches the client's /tmp; by name, /proc/PID/root
        // is closed to nobody.
        const std::string tmp = inClientMounts("/tmp");
        ChildProcess child = ChildProcess::fork([&] {
            if (chdir(tmp.c_str()) != 0 || setgroups(groups.size(), groups.data()) != 0 ||
                setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(126);
            _exit(inChild());
        });
        const std::optional<int> status = child.wait(limit);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Uses the built client when nobody may run it, else a copy that nobody may.
    void findBinaryForNobody()
    {
        const std::string built = clientBinary;
        if (runAsNobody({}, [&] { return access(built.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) {
            nobodyBinary = built;
            return;
        }
        binaryCopy = std::make_unique<TempDir>(ClientRunner::scratchBase());
        ASSERT_EQ(chmod(binaryCopy->path().c_str(), 0755), 0);
        nobodyBinary = binaryCopy->file("tazclient");
        std::filesystem::copy_file(built, nobodyBinary);
        ASSERT_EQ(chmod(nobodyBinary.c_str(), 0755), 0);
    }

    // Sends one command with -t as nobody with these supplementary groups.
    ClientResult sendAsNobody(const std::string& command, const std::vector<gid_t>& groups = {})
    {
        TempDir out(ClientRunner::scratchBase());
        ClientLaunch l = launch({"-t", command}, out.path());
        l.binary = nobodyBinary;
        l.asNobody = true;
        l.nobodyGroups = groups;
        return ClientRunner::run(l);
    }

    // Nobody's raw opens of the channel's nodes: for each, 0 when it opened,
    // else its errno.
    std::vector<int> openAsNobody()
    {
        std::vector<int> results;
        for (const OpenAttempt& attempt : everyOpen) {
            results.push_back(runAsNobody({}, [&] {
                const int fd = open(attempt.name, attempt.flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                return fd >= 0 ? 0 : errno;
            }));
        }
        return results;
    }

    // A node at a path of the client's /tmp.
    std::string clientTmp(const std::string& name) const { return inClientMounts("/tmp/" + name); }

    // Opens a FIFO of the client's /tmp for reading and writing, kept open until
    // the test ends: it has a reader, and what is written stays in it.
    int holdFifo(const std::string& name)
    {
        const int fd = open(clientTmp(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            heldFds.push_back(fd);
        return fd;
    }

    void expectNode(const std::string& name, bool fifo, gid_t group, mode_t mode)
    {
        struct stat st {};
        ASSERT_EQ(lstat(clientTmp(name).c_str(), &st), 0) << name;
        EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode), true) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_gid, group) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }

    gid_t usersId = 0;
    std::string nobodyBinary;
    std::unique_ptr<TempDir> binaryCopy;
    std::vector<int> heldFds;
};

// Another user can neither command the client (status 4, nothing reaches it)
// nor open a node of its channel, and root is served while it tries.
TEST_F(CommandChannelAccessTest, AnotherUserIsRefusedWhileRootIsServed)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    ASSERT_EQ(send("MANUAL HUB ADD,127.0.0.9:17575"), "\n");

    const char* const commands[] = {"EXIT", "MANUAL HUB REMOVE ALL", "MANUAL HUB ADD,127.0.0.1:4444", "LIST"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const ClientResult r = sendAsNobody(command);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, onlyRoot);
    }
    const std::vector<int> opens = openAsNobody();
    for (std::size_t i = 0; i < opens.size(); ++i)
        EXPECT_EQ(opens[i], EACCES) << everyOpen[i].name << " flags " << everyOpen[i].flags;

    // Nobody keeps trying every way in while root sends.
    std::thread root([&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(send("IS SERVICE"), "FALSE\n");
    });
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    const int tries = runAsNobody({}, [&] {
        while (std::chrono::steady_clock::now() < until) {
            for (const OpenAttempt& attempt : everyOpen) {
                if (open(attempt.name, attempt.flags | O_NONBLOCK | O_NOCTTY) >= 0)
                    return 1;
            }
        }
        return 0;
    });
    root.join();
    EXPECT_EQ(tries, 0) << "nobody opened a node of the channel";

    // Nothing of nobody's reached the client.
    EXPECT_EQ(send("MANUAL HUB LIST"), hubList);
    EXPECT_EQ(log().find("4444"), std::string::npos) << log();
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

// The nodes are root's with no access for others, or its group's too when
// CommandGroup names one, under any mask; a member of the group is served and
// any other user refused.
TEST_F(CommandChannelAccessTest, CommandGroupSharesTheChannelWithItsMembersAlone)
{
    struct Case {
        const char* name;
        bool group;
    };
    const Case cases[] = {{"no group", false}, {"group users", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir.file("client.log").c_str()); // the start is awaited in it
        const mode_t before = umask(0); // the client inherits it
        startClient(std::string("[General]\nAutoFind=0\n") + (c.group ? "[Settings]\nCommandGroup=users\n" : ""));
        umask(before);
        ASSERT_FALSE(HasFatalFailure());
        const gid_t group = c.group ? usersId : 0;
        const mode_t mode = c.group ? 0660 : 0600;
        expectNode("tazclient", true, group, mode);
        expectNode("tazclient_response", true, group, mode);
        expectNode("tazclient.caller", false, group, mode);

        const ClientResult stranger = sendAsNobody("MANUAL HUB ADD,127.0.0.1:4444");
        ASSERT_TRUE(stranger.exited);
        EXPECT_EQ(stranger.status, 4);
        EXPECT_EQ(stranger.err, c.group ? rootAndUsers : onlyRoot);

        const ClientResult member = sendAsNobody("MANUAL HUB ADD,127.0.0.9:17575", {usersId});
        ASSERT_TRUE(member.exited);
        EXPECT_EQ(member.status, c.group ? 0 : 4);
        EXPECT_EQ(member.err, c.group ? "\n" : onlyRoot);
        EXPECT_EQ(send("MANUAL HUB LIST"), c.group ? hubList : "\n");
        ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    }
}

TEST_F(CommandChannelAccessTest, UnknownCommandGroupStopsTheStart)
{
    TempDir::write(dir.file("client.ini"), "[General]\nAutoFind=0\n[Settings]\nCommandGroup=taz-no-such-group\n");
    TempDir out(ClientRunner::scratchBase());
    const ClientResult r =
        ClientRunner::run(launch({"-c", dir.file("client.ini"), "-l", dir.file("client.log")}, out.path()));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 6);
    const std::string text = "Morvalent Connector client cannot be started: CommandGroup=taz-no-such-group in "
                             "[Settings] names no group of this system";
    EXPECT_EQ(r.err, text + "\n");
    EXPECT_NE(log().find("ERROR :" + text), std::string::npos) << log();
    EXPECT_FALSE(pipesExist());
}

// With no client running, root's -t talks to nothing that another user left
// at the paths: it neither writes into nor reads from it, and names the path.
TEST_F(CommandChannelAccessTest, RootsCallerRefusesNodesPlantedWhileNoClientRuns)
{
    enum class Node { None, Own, Strangers, OpenToAll, Link };
    struct Case {
        const char* name;
        Node request;
        Node reply;
        Node lock;
        const char* refusedName;
    };
    const Case cases[] = {
        {"another user's pipes", Node::Strangers, Node::Strangers, Node::None, "tazclient"},
        {"a link at the request path", Node::Link, Node::Own, Node::None, "tazclient"},
        {"root's pipes open to all", Node::OpenToAll, Node::OpenToAll, Node::None, "tazclient"},
        {"another user's reply pipe", Node::Own, Node::Strangers, Node::None, "tazclient_response"},
        {"a link at the reply path", Node::Own, Node::Link, Node::None, "tazclient_response"},
        {"another user's caller lock", Node::Own, Node::Own, Node::Strangers, "tazclient.caller"},
        {"a caller lock open to all", Node::Own, Node::Own, Node::OpenToAll, "tazclient.caller"},
        {"a link at the caller lock path", Node::Own, Node::Own, Node::Link, "tazclient.caller"},
    };
    const std::string forged("FORGED-LIST\0", 12);
    // What a link leads to: root's own FIFO, held with a forged reply in it.
    ASSERT_EQ(mkfifo(clientTmp("elsewhere").c_str(), 0600), 0);
    const int elsewhere = holdFifo("elsewhere");
    ASSERT_GE(elsewhere, 0);
    ASSERT_EQ(write(elsewhere, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> planted; // FIFOs holding a forged reply, with a reader
        const auto plant = [&](const std::string& name, Node node, bool fifo) {
            const std::string path = clientTmp(name);
            if (node == Node::None)
                return;
            if (node == Node::Link) {
                ASSERT_EQ(symlink("/tmp/elsewhere", path.c_str()), 0);
                return;
            }
            const mode_t mode = node == Node::OpenToAll ? 0666 : 0600;
            if (fifo) {
                ASSERT_EQ(mkfifo(path.c_str(), mode), 0);
            } else {
                TempDir::write(path, "");
            }
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
            if (node == Node::Strangers) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
            if (fifo) {
                const int fd = holdFifo(name);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
                planted.push_back(fd);
            }
        };
        ASSERT_NO_FATAL_FAILURE(plant("tazclient", c.request, true));
        ASSERT_NO_FATAL_FAILURE(plant("tazclient_response", c.reply, true));
        ASSERT_NO_FATAL_FAILURE(plant("tazclient.caller", c.lock, false));

        EXPECT_EQ(send("LIST", {}, 7), refused(std::string("/tmp/") + c.refusedName));
        // Every forged reply is still whole where it was, with nothing added.
        for (int fd : planted) {
            char buffer[64];
            EXPECT_EQ(read(fd, buffer, sizeof buffer), static_cast<ssize_t>(forged.size()));
            EXPECT_EQ(std::string(buffer, forged.size()), forged);
            EXPECT_EQ(read(fd, buffer, sizeof buffer), -1); // empty (EAGAIN)
        }
        for (const char* name : {"tazclient", "tazclient_response", "tazclient.caller"})
            unlink(clientTmp(name).c_str());
    }
    char buffer[64];
    EXPECT_EQ(read(elsewhere, buffer, sizeof buffer), static_cast<ssize_t>(forged.size()));
    EXPECT_EQ(read(elsewhere, buffer, sizeof buffer), -1);
}

} // namespace
