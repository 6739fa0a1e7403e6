#include "app/PosixIPCClient.h"
#include "support/ChildProcess.h"
#include "support/Fifo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const notRunning =
    "An existing client is not running. Start the client first so it can be connected to";
const char* const noResponse = "No response from IPC server";
const char* const timeout = "IPC client timeout waiting for server...";
const char* const busy = "Another caller is using the client; try again";

// A node of a running client's channel: root's (the test runs as root), mode
// 0600 whatever the mask.
void makeFifo(const std::string& path, mode_t mode = 0600)
{
    ASSERT_EQ(::mkfifo(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLockFile(const std::string& path, mode_t mode = 0600)
{
    std::ofstream(path) << "";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string refused(const std::string& path)
{
    return "IPC client refused " + path + ": not a node of a running client (owned by root, no access for others)";
}

// Opens the reply pipe for writing once the client reads it; blocking afterwards.
int openReplyWriter(const std::string& path)
{
    const int fd = openFifoWriter(path);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, 0);
    return fd;
}

void writeAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return; // the client has gone
        sent += static_cast<std::size_t>(n);
    }
}

// A stand-in for the server: reads one request from the request pipe, then
// lets the test's reply routine act on the reply pipe.
class FakeServer {
public:
    using Replier = std::function<void(const std::string& replyPath)>;

    FakeServer(const std::string& requestPath, const std::string& replyPath, Replier replier)
    {
        // Reading from the start, so the client finds a reader at once.
        const int fd = ::open(requestPath.c_str(), O_RDONLY | O_NONBLOCK);
        thread = std::thread([this, fd, replyPath, replier] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            request = readFifoUntilClosed(fd);
            ::close(fd);
            replier(replyPath);
        });
    }
    ~FakeServer() { finish(); }

    // Waits until the fake has served; the request bytes it read.
    const std::string& finish()
    {
        if (thread.joinable())
            thread.join();
        return request;
    }

private:
    std::string request;
    std::thread thread;
};

class IpcClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(makeFifo(requestPath()));
        ASSERT_NO_FATAL_FAILURE(makeFifo(replyPath()));
    }

    std::string requestPath() const { return dir.path() + "/req"; }
    std::string replyPath() const { return dir.path() + "/rep"; }

    bool send(const wxString& request)
    {
        return PosixIPCClient::sendRequest(requestPath(), replyPath(), request, reply, error, limit);
    }

    // Sends a request to a fake server that answers with these bytes and closes.
    bool sendWithReply(const wxString& request, const std::string& bytes)
    {
        FakeServer server(requestPath(), replyPath(), [&](const std::string& path) {
            const int fd = openReplyWriter(path);
            writeAll(fd, bytes);
            ::close(fd);
        });
        return send(request);
    }

    TempDir dir;
    wxString reply;
    wxString error;
    std::size_t limit = PosixIPCClient::replyLimit;
};

TEST_F(IpcClientTest, RequestIsSentAsUtf8WithoutTerminatorAndReplyIsAppended)
{
    reply = "before:";
    error = "untouched";
    std::string request;
    {
        FakeServer server(requestPath(), replyPath(), [](const std::string& path) {
            const int fd = openReplyWriter(path);
            writeAll(fd, std::string("Gr\xC3\xBC\xC3\x9F" "e\0", 8));
            ::close(fd);
        });
        EXPECT_TRUE(send(wxString::FromUTF8("USE,\xE2\x82\xAC.1")));
        request = server.finish();
    }
    EXPECT_EQ(request, "USE,\xE2\x82\xAC.1");
    EXPECT_EQ(reply, wxString::FromUTF8("before:Gr\xC3\xBC\xC3\x9F" "e"));
    EXPECT_EQ(error, "untouched");
}

TEST_F(IpcClientTest, ReplyTextTable)
{
    // Far more than one read and than the 32000 bytes of older clients: a LIST
    // of hundreds of hubs.
    const std::string longest(PosixIPCClient::replyLimit - 1, 'z');
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty reply", std::string(1, '\0'), ""},
        {"text ends at NUL", std::string("ok\0junk", 7), "ok"},
        {"long reply in many reads", std::string(20000, 'q') + std::string(1, '\0'), std::string(20000, 'q')},
        {"longer than 32000 bytes", std::string(100000, 'r') + std::string(1, '\0'), std::string(100000, 'r')},
        {"the longest reply taken", longest + std::string(1, '\0'), longest},
        {"multi-byte characters across reads", std::string(40000, 'a') + "\xC3\xA9\xE2\x82\xAC" + std::string(1, '\0'),
         std::string(40000, 'a') + "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply.clear();
        ASSERT_TRUE(sendWithReply("LIST", c.bytes)) << error;
        EXPECT_EQ(std::string(reply.utf8_str()), c.text);
    }
}

TEST_F(IpcClientTest, IncompleteOrOverlongRepliesAreErrorsNotCutTexts)
{
    limit = 100000; // the same at any limit; the channel's own is tens of MiB
    const std::string tooLong = "IPC client, server reply longer than 99999 bytes";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        // A close before any byte may be a copy's, not the server's: the reply
        // is waited for through a fresh reader until the deadline.
        {"closed without writing", "", timeout},
        {"closed before the NUL", "partial reply", noResponse},
        {"one byte over the limit", std::string(limit, 'z') + std::string(1, '\0'), tooLong},
        {"no NUL within the limit", std::string(limit + 70000, 'z'), tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = "kept";
        EXPECT_FALSE(sendWithReply("LIST", c.bytes));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(reply, "kept");
    }
}

TEST_F(IpcClientTest, ReplyLeftInThePipeByAnEarlierExchangeIsDiscarded)
{
    // Another process holds the reply pipe open without reading, so a reply
    // whose client had given up stays in the pipe.
    const int holder = ::open(replyPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    const int late = ::open(replyPath().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(late, 0);
    writeAll(late, std::string("HELP text for someone else\0", 27));
    ::close(late);

    ASSERT_TRUE(sendWithReply("LIST", std::string("LIST text\0", 10))) << error;
    EXPECT_EQ(reply, "LIST text");
    ::close(holder);
}

TEST_F(IpcClientTest, ClientsTakeTurnsOnTheCallerLock)
{
    const std::string lockPath = requestPath() + ".caller";
    ASSERT_NO_FATAL_FAILURE(makeLockFile(lockPath));
    const int held = ::open(lockPath.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // Another client's turn that outlasts the wait: nothing is sent.
    const int reader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    reply = "kept";
    const auto begin = Clock::now();
    wxString turnError;
    PosixIPCClient::Failure failure = PosixIPCClient::Failure::NoClient;
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "EXIT", reply, turnError, failure));
    EXPECT_GE(Clock::now() - begin, 1900ms);
    // Says who has the pipes, not that the client is gone.
    EXPECT_EQ(turnError, busy);
    EXPECT_EQ(failure, PosixIPCClient::Failure::Busy);
    EXPECT_EQ(reply, "kept");
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0); // no writer ever came
    ::close(reader);

    // A turn that ends within the wait: the client sends after it.
    std::thread other([held] {
        std::this_thread::sleep_for(300ms);
        ::close(held);
    });
    reply.clear();
    EXPECT_TRUE(sendWithReply("LIST", std::string("mine\0", 5))) << error;
    EXPECT_EQ(reply, "mine");
    other.join();
}

// A lock file replaced while a caller waits on it (a server started anew) gives
// no turn: the callers of the new server take turns on the new file.
TEST_F(IpcClientTest, TurnOnALockFileNoLongerAtThePathIsNoTurn)
{
    const std::string lockPath = requestPath() + ".caller";
    ASSERT_NO_FATAL_FAILURE(makeLockFile(lockPath));
    const int old = ::open(lockPath.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    ASSERT_EQ(::flock(old, LOCK_EX), 0);
    const std::string fresh = dir.path() + "/fresh";
    ASSERT_NO_FATAL_FAILURE(makeLockFile(fresh));
    const int current = ::open(fresh.c_str(), O_RDONLY);
    ASSERT_GE(current, 0);
    ASSERT_EQ(::flock(current, LOCK_EX), 0); // another caller's turn on the new file

    const int reader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::thread swap([&] {
        std::this_thread::sleep_for(300ms); // the caller waits on the old file
        EXPECT_EQ(::rename(fresh.c_str(), lockPath.c_str()), 0);
        ::close(old);
    });
    reply = "kept";
    EXPECT_FALSE(send("EXIT"));
    swap.join();
    EXPECT_EQ(error, busy);
    EXPECT_EQ(reply, "kept");
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0); // nothing was sent
    ::close(reader);
    ::close(current);
}

// A caller lock path taken by anything but a running client's lock (root's
// regular file, no access for others) is refused by name: never a send
// without a turn.
TEST_F(IpcClientTest, CallerLockNotAClientsOwnIsRefusedNotASendWithoutTurns)
{
    const std::string lockPath = requestPath() + ".caller";
    const std::string realLock = dir.path() + "/real";
    ASSERT_NO_FATAL_FAILURE(makeLockFile(realLock));
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"directory",
         [&] {
             ASSERT_EQ(::mkdir(lockPath.c_str(), 0700), 0);
             std::ofstream(lockPath + "/inside") << "";
         }},
        {"link to a lock file", [&] { ASSERT_EQ(::symlink(realLock.c_str(), lockPath.c_str()), 0); }},
        {"another user's file",
         [&] {
             ASSERT_NO_FATAL_FAILURE(makeLockFile(lockPath));
             ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
         }},
        {"root's file that others may read", [&] { makeLockFile(lockPath, 0644); }},
        {"root's file that others may write", [&] { makeLockFile(lockPath, 0602); }},
        {"FIFO", [&] { makeFifo(lockPath); }},
    };
    const int reader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.plant());
        reply = "kept";
        error.clear();
        EXPECT_FALSE(send("EXIT"));
        EXPECT_EQ(error.ToStdString(), refused(lockPath));
        EXPECT_EQ(reply, "kept");
        char byte;
        EXPECT_EQ(::read(reader, &byte, 1), 0); // nothing was sent
        std::filesystem::remove_all(lockPath);
    }
    ::close(reader);
}

TEST_F(IpcClientTest, ReplyInPiecesIsJoined)
{
    FakeServer server(requestPath(), replyPath(), [](const std::string& path) {
        const int fd = openReplyWriter(path);
        writeAll(fd, std::string(5000, 'a'));
        std::this_thread::sleep_for(300ms);
        writeAll(fd, std::string("b\0", 2));
        std::this_thread::sleep_for(300ms); // the NUL ends the reply, not the close
        ::close(fd);
    });
    ASSERT_TRUE(send("LIST")) << error;
    EXPECT_EQ(reply, wxString('a', 5000) + "b");
}

TEST_F(IpcClientTest, ServerThatNeverAnswersTimesOut)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> replier;
    };
    const std::vector<Case> cases = {
        {"never opens the reply pipe", [](const std::string&) { std::this_thread::sleep_for(3s); }},
        {"stalls within the reply",
         [](const std::string& path) {
             const int fd = openReplyWriter(path);
             writeAll(fd, "partial");
             std::this_thread::sleep_for(3s);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = "kept";
        FakeServer server(requestPath(), replyPath(), c.replier);
        const auto begin = Clock::now();
        EXPECT_FALSE(send("LIST"));
        EXPECT_GE(Clock::now() - begin, 1900ms); // waited for the answer
        EXPECT_EQ(error, timeout);
        EXPECT_EQ(reply, "kept");
    }
}

TEST_F(IpcClientTest, NoServerReading)
{
    reply = "kept";
    const auto begin = Clock::now();
    EXPECT_FALSE(send("IS SERVICE"));
    EXPECT_GE(Clock::now() - begin, 1900ms); // a busy server looks the same for a while
    EXPECT_EQ(error, noResponse);
    EXPECT_EQ(reply, "kept");
}

TEST_F(IpcClientTest, MissingOrUnusablePaths)
{
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "TRUE";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_NO_FATAL_FAILURE(makeFifo(fifo));
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no request pipe", dir.path() + "/none", replyPath(), notRunning},
        {"request path below a file", file + "/x", replyPath(), "IPC stat failed, error 20 (Not a directory)"},
        {"request path is a file", file, replyPath(), refused(file)},
        {"request path is a link", link, replyPath(), refused(link)},
        {"reply path is a file", requestPath(), file, refused(file)},
        {"reply path is a link", requestPath(), link, refused(link)},
        {"reply path missing", requestPath(), dir.path() + "/none", noResponse},
    };
    // A reader on the request pipe, so only the paths can make the client refuse.
    const int reader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = "kept";
        error.clear();
        PosixIPCClient::Failure failure = PosixIPCClient::Failure::NotPermitted;
        EXPECT_FALSE(PosixIPCClient::sendRequest(c.request, c.reply, "EXIT", reply, error, failure));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(failure, PosixIPCClient::Failure::NoClient);
        EXPECT_EQ(reply, "kept");
    }
    char buffer[16];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0); // no writer ever came
    ::close(reader);
    EXPECT_EQ(TempDir::read(file), "TRUE"); // the file was not written to
}

// FIFOs that another user planted at the pipe paths (or that others may open)
// are never written to or read from, even with a reader waiting on them and a
// forged reply in them: the client refuses them by name.
TEST_F(IpcClientTest, PlantedPipesAreNeitherWrittenNorRead)
{
    const std::string forged("FORGED-LIST\0", 12);
    const std::string target = dir.path() + "/target";
    struct Case {
        const char* name;
        bool atRequest; // else at the reply path
        std::function<void(const std::string& path)> plant;
    };
    const Case cases[] = {
        {"another user's FIFO at the request path", true,
         [](const std::string& path) {
             makeFifo(path);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"another user's FIFO at the reply path", false,
         [](const std::string& path) {
             makeFifo(path);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"root's FIFO that anyone may open, request", true, [](const std::string& path) { makeFifo(path, 0666); }},
        {"root's FIFO that anyone may open, reply", false, [](const std::string& path) { makeFifo(path, 0666); }},
        {"root's FIFO that others may read, reply", false, [](const std::string& path) { makeFifo(path, 0604); }},
        {"link to root's own FIFO, request", true,
         [&](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
        {"link to root's own FIFO, reply", false,
         [&](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
    };
    ASSERT_NO_FATAL_FAILURE(makeFifo(target));
    // Held open for reading and writing: a reader that would take a request,
    // and a forged reply that a reader would take.
    const int targetFd = ::open(target.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(targetFd, 0);
    writeAll(targetFd, forged);
    const int requestReader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(requestReader, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + (c.atRequest ? "/planted-request" : "/planted-reply");
        ASSERT_NO_FATAL_FAILURE(c.plant(path));
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        const int planted = S_ISFIFO(st.st_mode) ? ::open(path.c_str(), O_RDWR | O_NONBLOCK) : -1;
        if (planted >= 0)
            writeAll(planted, forged);

        reply = "kept";
        error.clear();
        EXPECT_FALSE(PosixIPCClient::sendRequest(c.atRequest ? path : requestPath(),
                                                 c.atRequest ? replyPath() : path, "LIST", reply, error));
        EXPECT_EQ(error, refused(path));
        EXPECT_EQ(reply, "kept");
        // What the planted FIFO held is all still there, with nothing added.
        if (planted >= 0) {
            EXPECT_EQ(readFifoUntilClosed(planted, 200ms), forged);
            ::close(planted);
        }
        ::unlink(path.c_str());
    }
    EXPECT_EQ(readFifoUntilClosed(targetFd, 200ms), forged);
    char byte;
    EXPECT_EQ(::read(requestReader, &byte, 1), 0); // nothing reached the genuine pipe either
    ::close(requestReader);
    ::close(targetFd);
}

// A caller that is not root, in a child that drops to nobody (with the given
// supplementary groups) and sends through the client itself once told to go.
class OtherUserCaller {
public:
    OtherUserCaller(const std::string& requestPath, const std::string& replyPath, const std::vector<gid_t>& groups)
    {
        int goPipe[2];
        int resultPipe[2];
        if (::pipe(goPipe) != 0 || ::pipe(resultPipe) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        child = ChildProcess::fork([&] {
            ::close(goPipe[1]);
            ::close(resultPipe[0]);
            char go;
            if (::read(goPipe[0], &go, 1) != 1)
                _exit(2);
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            wxString reply, error;
            PosixIPCClient::Failure failure = PosixIPCClient::Failure::NoClient;
            const bool sent = PosixIPCClient::sendRequest(requestPath, replyPath, "LIST", reply, error, failure);
            std::string out = sent ? "sent:" + reply.utf8_string()
                                   : (failure == PosixIPCClient::Failure::NotPermitted ? "not permitted:"
                                                                                       : "no client:") +
                                         error.utf8_string();
            writeAll(resultPipe[1], out);
            _exit(0);
        });
        ::close(goPipe[0]);
        ::close(resultPipe[1]);
        go = goPipe[1];
        result = resultPipe[0];
    }
    ~OtherUserCaller()
    {
        ::close(go);
        ::close(result);
    }

    // Lets the caller send and waits for its outcome: "sent:" and the reply,
    // or "not permitted:" or "no client:" and the error.
    std::string send()
    {
        EXPECT_EQ(::write(go, "g", 1), 1);
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(result, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(got));
        const std::optional<int> status = child.wait(10s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
        return out;
    }

private:
    ChildProcess child;
    int go = -1;
    int result = -1;
};

// The channel is root's, and its group's when it has one: another user is told
// so and sends nothing, whether or not the caller lock is there; a member of
// the group is served.
TEST_F(IpcClientTest, OnlyRootAndTheChannelsGroupMayCommand)
{
    const struct group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr) << "no group users on this system";
    const gid_t usersId = users->gr_gid;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // the test folder is no obstacle
    const std::string lockPath = requestPath() + ".caller";
    struct Case {
        const char* name;
        bool group;  // the channel is 0660 with the group users, else 0600
        bool lock;   // the caller lock is there
        bool member; // the caller is in the group users
        std::string outcome;
    };
    const std::string onlyRoot = "not permitted:Only root may command the client";
    const std::string rootAndUsers =
        "not permitted:Only root and the members of the group users may command the client";
    const Case cases[] = {
        {"no group", false, true, false, onlyRoot},
        {"no group, no caller lock", false, false, false, onlyRoot},
        {"no group, caller in users", false, true, true, onlyRoot},
        {"group, caller not in it", true, true, false, rootAndUsers},
        {"group, caller not in it, no caller lock", true, false, false, rootAndUsers},
        {"group, caller in it", true, true, true, "sent:mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(lockPath.c_str());
        std::vector<std::string> nodes = {requestPath(), replyPath()};
        if (c.lock) {
            ASSERT_NO_FATAL_FAILURE(makeLockFile(lockPath));
            nodes.push_back(lockPath);
        }
        for (const std::string& path : nodes) {
            ASSERT_EQ(::chown(path.c_str(), 0, c.group ? usersId : 0), 0) << path;
            ASSERT_EQ(::chmod(path.c_str(), c.group ? 0660 : 0600), 0) << path;
        }
        OtherUserCaller caller(requestPath(), replyPath(),
                               c.member ? std::vector<gid_t>{usersId} : std::vector<gid_t>{});
        if (c.outcome.rfind("sent:", 0) == 0) {
            FakeServer server(requestPath(), replyPath(), [](const std::string& path) {
                const int fd = openReplyWriter(path);
                writeAll(fd, std::string("mine\0", 5));
                ::close(fd);
            });
            EXPECT_EQ(caller.send(), c.outcome);
            EXPECT_EQ(server.finish(), "LIST");
        } else {
            const int reader = ::open(requestPath().c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            EXPECT_EQ(caller.send(), c.outcome);
            char byte;
            EXPECT_EQ(::read(reader, &byte, 1), 0); // nothing was sent
            ::close(reader);
        }
    }
}

} // namespace
