#include "app/CommandProcessor.h"
#include "app/ListText.h"
#include "app/Mirror.h"
#include "app/PosixIPCClient.h"
#include "app/PosixIPCServer.h"
#include "mirror_fixtures.h"
#include "support/Fifo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const noResponse = "No response from IPC server";
const char* const busy = "Another caller is using the client; try again";

// Collects log records; records from the connection thread arrive once the
// main thread flushes them.
class LogCapture : public wxLog {
public:
    bool contains(const wxString& text) { return count(text) > 0; }

    int count(const wxString& text)
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> guard(lock);
        int found = 0;
        for (const auto& line : lines)
            found += line.Contains(text) ? 1 : 0;
        return found;
    }

    // Waits until at least n records contain the text.
    bool waitFor(const wxString& text, int n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(msg);
    }

private:
    std::mutex lock;
    std::vector<wxString> lines;
};

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads the reply pipe until the server closes it; the raw bytes.
std::string readReplyBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return "open failed";
    const std::string bytes = readFifoUntilClosed(fd);
    ::close(fd);
    return bytes;
}

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = new LogCapture;
        previousLog = wxLog::SetActiveTarget(log);
    }

    void TearDown() override
    {
        server.reset();
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previousLog);
        delete log;
    }

    std::string requestPath() const { return dir.path() + "/tazclient"; }
    std::string replyPath() const { return dir.path() + "/tazclient_response"; }

    void makeServer(IPCServer::RequestHandler handler)
    {
        server = std::make_unique<PosixIPCServer>(nullptr, nullptr, false, requestPath(), replyPath(),
                                                  std::move(handler));
    }

    // A server that records every request and answers "reply:" and the request.
    void startEchoServer()
    {
        makeServer([this](const wxString& request) {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
            return "reply:" + request;
        });
        ASSERT_TRUE(server->start());
    }

    std::vector<wxString> received()
    {
        std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

    // Sends through the real client; a busy server is waited for by the client
    // itself, so every error reaches the test.
    bool send(const wxString& request, wxString& reply, wxString& error)
    {
        reply.clear();
        error.clear();
        return PosixIPCClient::sendRequest(requestPath(), replyPath(), request, reply, error);
    }

    wxString sendOk(const wxString& request)
    {
        wxString reply, error;
        EXPECT_TRUE(send(request, reply, error)) << error;
        return reply;
    }

    // Writes raw bytes as one request, reads the raw reply.
    std::string exchangeRaw(const std::string& bytes)
    {
        const int fd = openFifoWriter(requestPath());
        if (fd < 0)
            return "no reader";
        const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        return whole ? readReplyBytes(replyPath()) : "short write";
    }

    // Runs stop on another thread; false when it has not returned in time.
    bool stopReturns()
    {
        auto done = std::async(std::launch::async, [this] { server->stop(); });
        return done.wait_for(20s) == std::future_status::ready;
    }

    wxInitializer init;
    TempDir dir;
    LogCapture* log = nullptr;
    wxLog* previousLog = nullptr;
    std::unique_ptr<PosixIPCServer> server;
    std::mutex lock;
    std::vector<wxString> requests;
};

TEST_F(IpcServerTest, ClientRoundTripRightAfterStart)
{
    startEchoServer();
    // No retry: the request pipe has its reader as soon as start returns.
    wxString reply, error;
    ASSERT_TRUE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "LIST", reply, error)) << error;
    EXPECT_EQ(reply, "reply:LIST");
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(received(), std::vector<wxString>{"LIST"});

    EXPECT_EQ(sendOk("IS SERVICE"), "reply:IS SERVICE");
    EXPECT_EQ(sendOk(wxString::FromUTF8("USE,Grüße.7 €")), wxString::FromUTF8("reply:USE,Grüße.7 €"));
}

// A child forked by the server's process (wxWidgets runs uname through popen,
// for one) holds a copy of the server's end of the reply pipe until it
// executes. Here the handler plays that copy: it opens the reply pipe for
// writing once the client reads there and closes it again before the reply is
// written. The client takes that close for no reply's end, waits on, and gets
// its reply; the handler's wait for the client to go is bounded.
TEST_F(IpcServerTest, CloseOfAForeignReplyWriterBeforeTheReplyIsNotItsEnd)
{
    makeServer([this](const wxString& request) {
        const auto end = Clock::now() + 10s;
        int copy = -1;
        while (copy < 0 && Clock::now() < end) {
            copy = ::open(replyPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (copy < 0)
                std::this_thread::sleep_for(1ms);
        }
        if (copy >= 0)
            ::close(copy);
        // A client that took the close for the end goes; one that waits stays.
        const auto stay = Clock::now() + 300ms;
        while (Clock::now() < stay) {
            const int probe = ::open(replyPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (probe < 0)
                break;
            ::close(probe);
            std::this_thread::sleep_for(5ms);
        }
        return "reply:" + request;
    });
    ASSERT_TRUE(server->start());
    wxString reply, error;
    EXPECT_TRUE(send("LIST", reply, error)) << error;
    EXPECT_EQ(reply, "reply:LIST");
    EXPECT_EQ(sendOk("IS SERVICE"), "reply:IS SERVICE");
}

struct RawRequestCase {
    const char* name;
    std::string bytes;
    std::string served; // UTF-8 of the text the handler receives
};

TEST_F(IpcServerTest, RequestLineIsFirstLineUpToItsLimit)
{
    const std::string limitX(PosixIPCServer::requestBufferSize - 1, 'x');
    const std::vector<RawRequestCase> cases = {
        {"without line feed", "LIST", "LIST"},
        {"line feed kept", "LIST\n", "LIST\n"},
        {"only the first line", "HELP\nEXIT\n", "HELP\n"},
        {"UTF-8", "USE,Gr\xC3\xBC\xC3\x9F" "e", "USE,Gr\xC3\xBC\xC3\x9F" "e"},
        {"NUL ends the text", std::string("ab\0cd", 5), "ab"},
        {"as long as it can be", limitX, limitX},
        {"as long as it can be, and its line feed", limitX + "\n", limitX + "\n"},
        {"character at the limit", limitX.substr(2) + "\xC3\xA9", limitX.substr(2) + "\xC3\xA9"},
    };
    startEchoServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        const std::string reply = exchangeRaw(c.bytes);
        ASSERT_EQ(received().size(), 1u);
        EXPECT_EQ(std::string(received()[0].utf8_str()), c.served);
        EXPECT_EQ(reply, "reply:" + c.served + std::string(1, '\0'));
    }
}

TEST_F(IpcServerTest, ReplyBytesAreUtf8AndOneNul)
{
    const std::vector<std::pair<wxString, std::string>> cases = {
        {"", std::string(1, '\0')},
        {"ok", std::string("ok\0", 3)},
        {wxString::FromUTF8("\xE2\x82\xAC\n"), std::string("\xE2\x82\xAC\n\0", 5)},
    };
    std::size_t next = 0;
    makeServer([&](const wxString&) { return cases[next].first; });
    ASSERT_TRUE(server->start());
    for (; next < cases.size(); ++next) {
        SCOPED_TRACE(next);
        EXPECT_EQ(exchangeRaw("x"), cases[next].second);
    }
}

TEST_F(IpcServerTest, LongRepliesArriveWholeUpToTheClientLimit)
{
    wxString next;
    makeServer([&](const wxString&) { return next; });
    ASSERT_TRUE(server->start());

    // Longer than one atomic pipe write and than one read returns.
    wxString longReply;
    for (int i = 0; i < 2000; ++i)
        longReply += wxString::Format("line %04d\n", i); // 20000 bytes
    next = longReply;
    EXPECT_EQ(sendOk("LIST"), longReply);

    // Two-byte characters, more of them than fit 32000 bytes.
    next = wxString(wxUniChar(0xE9), 40000) + "ab";
    EXPECT_EQ(sendOk("LIST"), wxString(wxUniChar(0xE9), 40000) + "ab");

    // Larger than the pipe and than 32000 bytes: it arrives whole.
    next = wxString('y', 100000);
    EXPECT_EQ(sendOk("LIST"), wxString('y', 100000));

    // Longer than the client takes: the client leaves with an error, and the
    // server's failed write does not end it.
    next = wxString('w', 300000);
    wxString reply, error;
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "LIST", reply, error, 200000));
    EXPECT_EQ(error, "IPC client, server reply longer than 199999 bytes");
    next = "after";
    EXPECT_EQ(sendOk("LIST"), "after");
}

// Every hub slot with as many devices as a hub may list: the caller gets the
// whole LIST, not an error in place of every hub.
TEST_F(IpcServerTest, ListOfEveryHubAtItsDeviceBoundReachesTheCallerWhole)
{
    mirrortest::TempConfig temp;
    Mirror mirror;
    for (uint16_t slot = 1; slot < Mirror::slotCount; ++slot) {
        const wxString identity = wxString::Format("id-%u", static_cast<unsigned>(slot));
        mirror.handleConnectionStateChange(mirrortest::hubEvent(slot, ConnectionStateBound, "Hub in room 42",
                                                                wxString::Format("hub%u.example.net", slot),
                                                                "192.0.2.1", identity));
        for (uint32_t a = 1; a <= Mirror::maxDevicesPerHub; ++a) {
            DeviceEvent d = mirrortest::deviceEvent(slot, 1000 + a, 1, "USB Mass Storage Device", identity);
            if (a % 2)
                mirrortest::usedByOther(d, "someone", {192, 0, 2, 7});
            ASSERT_TRUE(mirror.handleDeviceChange(d));
        }
    }
    CommandProcessor processor(temp.config.get(), mirror, false, true, "tazclient");
    makeServer([&](const wxString& request) { return processor.processRequest(request); });
    ASSERT_TRUE(server->start());

    const wxString expected = ListText(mirror, *temp.config).getListReply(false, true);
    ASSERT_GT(expected.utf8_str().length(), 8u * 1024 * 1024);
    // Whether the reply arrives whole is under test, not how fast it is made:
    // a sanitizer build needs longer than a caller's usual wait for this list.
    wxString reply, error;
    EXPECT_TRUE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "LIST", reply, error,
                                            PosixIPCClient::replyLimit, 60000))
        << error;
    EXPECT_EQ(reply.length(), expected.length());
    EXPECT_TRUE(reply == expected);
    EXPECT_TRUE(reply.Contains("Hub in room 42 (hub511.example.net:17575) \n"));
    EXPECT_TRUE(reply.Contains("   --> USB Mass Storage Device (hub511.example.net.1001) (In-use by:someone at "
                               "192.0.2.7)\n\nAuto-Find currently on"));
}

TEST_F(IpcServerTest, EmptyOrFailedRequestsDoNotEndTheServer)
{
    startEchoServer();
    for (int i = 1; i <= 3; ++i) {
        const int fd = openFifoWriter(requestPath());
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_TRUE(log->waitFor("IPC fgets failed, error ", i));
    }
    EXPECT_EQ(sendOk("IS SERVICE"), "reply:IS SERVICE");
    EXPECT_EQ(received(), std::vector<wxString>{"IS SERVICE"}); // the empty opens served nothing
}

TEST_F(IpcServerTest, UnreadReplyIsDroppedAndNextClientGetsItsOwn)
{
    startEchoServer();

    // A request whose sender never opens the reply pipe.
    const int fd = openFifoWriter(requestPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first", 5), 5);
    ::close(fd);
    while (received().empty()) // not to be joined with the next request
        std::this_thread::sleep_for(1ms);

    EXPECT_EQ(sendOk("second"), "reply:second");
    EXPECT_EQ(sendOk("third"), "reply:third");
    EXPECT_EQ(received(), (std::vector<wxString>{"first", "second", "third"}));
    EXPECT_TRUE(log->contains("IPC Server failed to open client pipe, error "));

    // A sender that opens the reply pipe and leaves without reading.
    const int again = openFifoWriter(requestPath());
    ASSERT_GE(again, 0);
    ASSERT_EQ(::write(again, "fourth", 6), 6);
    ::close(again);
    while (received().size() < 4)
        std::this_thread::sleep_for(1ms);
    ::close(::open(replyPath().c_str(), O_RDONLY | O_NONBLOCK));
    EXPECT_EQ(sendOk("fifth"), "reply:fifth");
}

TEST_F(IpcServerTest, ClientThatTimedOutDoesNotPassItsReplyOn)
{
    std::mutex gate;
    std::condition_variable opened;
    bool release = false;
    makeServer([&](const wxString& request) {
        if (request == "slow") {
            std::unique_lock<std::mutex> guard(gate);
            opened.wait_for(guard, 30s, [&] { return release; });
        }
        return "reply:" + request;
    });
    ASSERT_TRUE(server->start());

    wxString reply = "kept", error;
    const auto begin = Clock::now();
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "slow", reply, error));
    EXPECT_GE(Clock::now() - begin, 1900ms); // it did wait for the answer
    EXPECT_EQ(error, "IPC client timeout waiting for server...");
    EXPECT_EQ(reply, "kept");

    // While the slow request is served, a new client waits for its turn and
    // gives up with a clear error; it never gets the slow request's reply.
    wxString busyReply = "kept", busyError;
    const auto busyBegin = Clock::now();
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "busy", busyReply, busyError));
    EXPECT_GE(Clock::now() - busyBegin, 1900ms);
    EXPECT_EQ(busyError, noResponse);
    EXPECT_EQ(busyReply, "kept");

    {
        std::lock_guard<std::mutex> guard(gate);
        release = true;
    }
    opened.notify_all();
    EXPECT_EQ(sendOk("fast"), "reply:fast");
}

TEST_F(IpcServerTest, BusyServerMakesAClientWaitForItsTurn)
{
    std::promise<void> handling;
    makeServer([&](const wxString& request) {
        if (request == "slow") {
            handling.set_value();
            std::this_thread::sleep_for(500ms);
        }
        return "reply:" + request;
    });
    ASSERT_TRUE(server->start());
    auto slow = std::async(std::launch::async, [this] {
        wxString reply, error;
        return send("slow", reply, error) ? reply : "failed: " + error;
    });
    handling.get_future().wait();
    wxString reply, error;
    EXPECT_TRUE(send("fast", reply, error)) << error;
    EXPECT_EQ(reply, "reply:fast");
    EXPECT_EQ(slow.get(), "reply:slow");
}

TEST_F(IpcServerTest, OverlappingClientsGetTheirOwnRepliesOrAClearError)
{
    makeServer([this](const wxString& request) {
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(request);
        }
        std::this_thread::sleep_for(5ms);
        return "reply:" + request;
    });
    ASSERT_TRUE(server->start());

    constexpr int clients = 20;
    std::vector<std::thread> threads;
    std::vector<wxString> replies(clients), errors(clients);
    std::vector<char> ok(clients, 0);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            ok[i] = PosixIPCClient::sendRequest(requestPath(), replyPath(), wxString::Format("REQ %d", i), replies[i],
                                                errors[i]);
        });
    }
    go.set_value();
    for (auto& t : threads)
        t.join();

    int answered = 0;
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        if (ok[i]) {
            ++answered;
            EXPECT_EQ(replies[i], wxString::Format("reply:REQ %d", i));
        } else {
            EXPECT_TRUE(errors[i] == noResponse || errors[i] == busy) << errors[i];
        }
    }
    EXPECT_GT(answered, 0);
    // Each request was served whole and once, never joined with another.
    std::vector<wxString> served = received();
    std::sort(served.begin(), served.end());
    EXPECT_EQ(std::adjacent_find(served.begin(), served.end()), served.end());
    for (const wxString& request : served) {
        long n = -1;
        EXPECT_TRUE(request.StartsWith("REQ ") && request.Mid(4).ToLong(&n) && n >= 0 && n < clients) << request;
    }
}

TEST_F(IpcServerTest, AbandonedReplyIsNotPassedToTheNextClient)
{
    startEchoServer();
    // A process that holds the reply pipe open and never reads keeps every
    // unread reply in the pipe.
    const int holder = ::open(replyPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(holder, 0);

    // A request whose sender leaves without its reply.
    const int fd = openFifoWriter(requestPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "HELP", 4), 4);
    ::close(fd);
    int pending = 0;
    for (int i = 0; i < 5000 && pending == 0; ++i) {
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(::ioctl(holder, FIONREAD, &pending), 0);
    }
    ASSERT_EQ(pending, 11); // "reply:HELP" and its NUL

    EXPECT_EQ(sendOk("LIST"), "reply:LIST");
    EXPECT_EQ(sendOk("LIST"), "reply:LIST");
    ::close(holder);
}

TEST_F(IpcServerTest, WriterThatNeverEndsItsRequestIsDropped)
{
    enum class Writes { Nothing, Unfinished, ByteByByte };
    struct Case {
        const char* name;
        Writes writes;
    };
    const Case cases[] = {
        {"silent writer", Writes::Nothing},
        {"unfinished line", Writes::Unfinished},
        {"a byte now and then", Writes::ByteByByte},
    };
    startEchoServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        const int dropsBefore = log->count("IPC Server dropped a request");
        // Holds the request pipe open for writing and never closes it.
        const int stalled = openFifoWriter(requestPath());
        ASSERT_GE(stalled, 0);
        std::atomic<bool> done{false};
        std::thread dripper;
        if (c.writes == Writes::Unfinished) {
            ASSERT_EQ(::write(stalled, "LI", 2), 2);
        } else if (c.writes == Writes::ByteByByte) {
            dripper = std::thread([&] {
                // Once the server has let go of the pipe, the writes fail with EPIPE.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                while (!done && ::write(stalled, "L", 1) == 1)
                    std::this_thread::sleep_for(10ms);
            });
        }
        if (c.writes != Writes::Nothing) {
            // The server is busy with it; a client waits at most its 2 s.
            std::this_thread::sleep_for(1s);
        }
        EXPECT_EQ(sendOk("LIST"), "reply:LIST");
        EXPECT_EQ(sendOk("HELP"), "reply:HELP");
        EXPECT_EQ(received(), (std::vector<wxString>{"LIST", "HELP"}));
        EXPECT_EQ(log->count("IPC Server dropped a request"), dropsBefore + (c.writes == Writes::Nothing ? 0 : 1));
        done = true;
        if (dripper.joinable())
            dripper.join();
        ::close(stalled);
    }
}

// A request that does not fit is answered with an error and never run, not even
// in part; its rest is read to its end, and the next request is served whole.
TEST_F(IpcServerTest, OverLongRequestIsRefusedWholeAndTheNextIsServed)
{
    const std::string tooLong = "Error, request too long (more than 31999 bytes)" + std::string(1, '\0');
    const std::string limitX(PosixIPCServer::requestBufferSize - 1, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        bool keepOpen; // the writer keeps the pipe open after its bytes
    };
    const std::vector<Case> cases = {
        {"one byte over", limitX + "y", false},
        {"one byte over, and its line feed", limitX + "y\n", false},
        {"character across the limit", limitX.substr(1) + "\xC3\xA9", false},
        {"a command after its line feed", limitX + "y\nEXIT\n", false},
        {"writer that stays", limitX + "EXIT", true},
        {"1 MiB", std::string(1024 * 1024, 'x'), false},
        {"1 MiB, then a command", std::string(1024 * 1024, 'x') + "\nEXIT", true},
    };
    startEchoServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        int fd = openFifoWriter(requestPath());
        ASSERT_GE(fd, 0);
        // All of it, as fast as the server takes it.
        std::size_t sent = 0;
        while (sent < c.bytes.size()) {
            pollfd out = {fd, POLLOUT, 0};
            ASSERT_EQ(::poll(&out, 1, 10000), 1) << "the server stopped reading at " << sent;
            const ssize_t n = ::write(fd, c.bytes.data() + sent, c.bytes.size() - sent);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
        if (!c.keepOpen) {
            ::close(fd);
            fd = -1;
        }
        EXPECT_EQ(readReplyBytes(replyPath()), tooLong);
        EXPECT_EQ(sendOk("LIST"), "reply:LIST");
        EXPECT_EQ(received(), std::vector<wxString>{"LIST"});
        if (fd >= 0)
            ::close(fd);
    }
}

TEST_F(IpcServerTest, BytesAfterTheRequestAreNeverRunAsTheNextCommand)
{
    const std::vector<RawRequestCase> cases = {
        {"after the line feed", "HELP\nEXIT", "HELP\n"},
    };
    startEchoServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests.clear();
        // The writer keeps the pipe open after its bytes.
        const int fd = openFifoWriter(requestPath());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(readReplyBytes(replyPath()), "reply:" + c.served + std::string(1, '\0'));
        EXPECT_EQ(sendOk("LIST"), "reply:LIST");
        ::close(fd);
        ASSERT_EQ(received().size(), 2u);
        EXPECT_EQ(std::string(received()[0].utf8_str()), c.served);
        EXPECT_EQ(received()[1], "LIST");
    }
}

TEST_F(IpcServerTest, StopEndsTheThreadAndRemovesBothPipes)
{
    enum class Waiting { ForRequest, InsideRequest, ForReplyReader };
    for (const auto where : {Waiting::ForRequest, Waiting::InsideRequest, Waiting::ForReplyReader}) {
        SCOPED_TRACE(static_cast<int>(where));
        std::atomic<bool> handled{false};
        makeServer([&](const wxString&) {
            handled = true;
            return wxString("x");
        });
        ASSERT_TRUE(server->start());
        int writer = -1;
        if (where == Waiting::InsideRequest) {
            // A writer that opened the pipe and stays silent.
            writer = openFifoWriter(requestPath());
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "par", 3), 3);
        } else if (where == Waiting::ForReplyReader) {
            writer = openFifoWriter(requestPath());
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "req", 3), 3);
            ::close(writer);
            writer = -1;
            while (!handled)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(stopReturns());
        EXPECT_FALSE(exists(requestPath()));
        EXPECT_FALSE(exists(replyPath()));
        EXPECT_FALSE(exists(requestPath() + ".caller"));
        if (writer >= 0)
            ::close(writer);
        EXPECT_EQ(handled.load(), where == Waiting::ForReplyReader);
        server.reset();
    }

    wxString reply, error;
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "LIST", reply, error));
    EXPECT_EQ(error, "An existing client is not running. Start the client first so it can be connected to");
}

TEST_F(IpcServerTest, StopReturnsAfterTheThreadHasEnded)
{
    startEchoServer();
    // The request pipe is replaced by a plain file while a writer holds the old
    // one: when that writer closes, the thread cannot reopen a pipe and ends.
    const int writer = openFifoWriter(requestPath());
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::unlink(requestPath().c_str()), 0);
    std::ofstream(requestPath()) << "not a pipe";
    ::close(writer);
    ASSERT_TRUE(log->waitFor("IPC Server failed to open server pipe, error ", 1));

    wxString reply, error;
    EXPECT_FALSE(PosixIPCClient::sendRequest(requestPath(), replyPath(), "LIST", reply, error));
    EXPECT_EQ(error, "IPC client refused " + requestPath() +
                         ": not a node of a running client (owned by root, no access for others)");
    ASSERT_TRUE(stopReturns());
    EXPECT_FALSE(exists(requestPath()));
    EXPECT_FALSE(exists(replyPath()));
}

TEST_F(IpcServerTest, DeletingARunningServerStopsIt)
{
    startEchoServer();
    EXPECT_EQ(sendOk("a"), "reply:a");
    server.reset();
    EXPECT_FALSE(exists(requestPath()));
    EXPECT_FALSE(exists(replyPath()));
}

// The pipes and the caller lock are root's with no access for others (the
// command group's, when one is named), whatever the mask, and whatever stood at
// their paths: a fresh request pipe, made after each request, too.
TEST_F(IpcServerTest, ChannelNodesAreRootsAloneOrTheCommandGroupsWhateverTheUmask)
{
    const struct group* users = ::getgrnam("users");
    ASSERT_NE(users, nullptr) << "no group users on this system";
    const gid_t usersId = users->gr_gid;
    struct Case {
        const char* name;
        mode_t mask;
        std::optional<gid_t> group;
    };
    const Case cases[] = {
        {"no group, umask 022", 022, std::nullopt},
        {"no group, umask 000", 0, std::nullopt},
        {"no group, umask 777", 0777, std::nullopt},
        {"group users, umask 022", 022, usersId},
        {"group users, umask 000", 0, usersId},
        {"group users, umask 077", 077, usersId},
    };
    const std::string precious = dir.path() + "/precious";
    const std::string callerLock = requestPath() + ".caller";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers: a stale file of another user's at the request path, links to
        // a precious file at the reply path and at the caller lock's.
        std::ofstream(requestPath()) << "stale";
        ASSERT_EQ(::chown(requestPath().c_str(), 65534, 65534), 0);
        std::ofstream(precious) << "keep";
        ASSERT_EQ(::symlink(precious.c_str(), replyPath().c_str()), 0);
        ASSERT_EQ(::symlink(precious.c_str(), callerLock.c_str()), 0);

        server = std::make_unique<PosixIPCServer>(
            nullptr, nullptr, false, requestPath(), replyPath(),
            [](const wxString& request) { return "reply:" + request; }, c.group);
        const mode_t before = ::umask(c.mask);
        const bool started = server->start();
        EXPECT_EQ(::umask(c.mask), c.mask); // left as it was
        if (started) { // the fresh request pipe of each request is made under the mask too
            EXPECT_EQ(sendOk("x"), "reply:x");
        }
        ::umask(before);
        ASSERT_TRUE(started);

        const auto expectChannelNode = [&](const std::string& path, bool fifo) {
            struct stat st;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(fifo ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode), true) << path;
            EXPECT_EQ(st.st_uid, 0u) << path;
            EXPECT_EQ(st.st_gid, c.group.value_or(::getegid())) << path;
            EXPECT_EQ(st.st_mode & 07777, c.group ? 0660u : 0600u) << path;
        };
        expectChannelNode(requestPath(), true);
        expectChannelNode(replyPath(), true);
        expectChannelNode(callerLock, false);
        EXPECT_EQ(TempDir::read(precious), "keep");

        server->stop();
        server.reset();
    }
}

// Another user's directories at the pipe and caller lock paths are moved
// aside whole, without a look inside, and the server offers its own nodes.
TEST_F(IpcServerTest, DirectoriesInTheWayAreMovedAsideWhole)
{
    const std::vector<std::string> paths = {requestPath(), replyPath(), requestPath() + ".caller"};
    for (const auto& path : paths) {
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        std::ofstream(path + "/inside") << path;
        ASSERT_EQ(::chown((path + "/inside").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // An empty one needs no place aside.
    ::unlink((replyPath() + "/inside").c_str());

    startEchoServer();
    EXPECT_EQ(sendOk("x"), "reply:x");
    for (const auto& path : paths) {
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_FALSE(S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    }
    std::vector<std::string> moved;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".moved-") != std::string::npos) {
            moved.push_back(name.substr(0, name.find(".moved-")));
            EXPECT_EQ(TempDir::read(entry.path().string() + "/inside"), dir.path() + "/" + moved.back());
        }
    }
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (std::vector<std::string>{"tazclient", "tazclient.caller"}));
    EXPECT_TRUE(log->contains("IPC Server moved " + requestPath() + ", which was in the way, to "));
}

// A caller that finds the new request pipe finds the caller lock too: were
// the lock missing, it would send without waiting for its turn.
TEST_F(IpcServerTest, CallerLockIsInPlaceBeforeThePipesAppear)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    startEchoServer();
    // Events are queued as the names change, so all are there once start returns.
    std::vector<std::string> appeared;
    alignas(struct inotify_event) char buffer[16384];
    ssize_t got = 0;
    while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->len > 0)
                appeared.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    ::close(watch);
    const auto at = [&](const std::string& name) {
        return std::find(appeared.begin(), appeared.end(), name) - appeared.begin();
    };
    const auto lock = at("tazclient.caller");
    ASSERT_LT(lock, static_cast<std::ptrdiff_t>(appeared.size()));
    EXPECT_LT(lock, at("tazclient"));
    EXPECT_LT(lock, at("tazclient_response"));
    EXPECT_EQ(sendOk("x"), "reply:x");
}

TEST_F(IpcServerTest, StartFailsWhenAPipeCannotBeCreated)
{
    struct Case {
        bool requestMissing;
        const char* text;
        bool requestPipeLeft;
    };
    const Case cases[] = {
        {true, "IPC Server could not create %s.caller, error 2 (No such file or directory)", false},
        {false, "IPC Server (mknod server response pipe %s) failed, error 2 (No such file or directory)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string missing = dir.path() + "/missing/pipe";
        const std::string request = c.requestMissing ? missing : requestPath();
        const std::string reply = c.requestMissing ? replyPath() : missing;
        PosixIPCServer failing(nullptr, nullptr, false, request, reply, nullptr);
        const mode_t before = ::umask(027);
        EXPECT_FALSE(failing.start());
        EXPECT_EQ(::umask(before), 027u);
        EXPECT_TRUE(log->contains(wxString::Format(c.text, c.requestMissing ? request : reply)));
        EXPECT_EQ(exists(requestPath()), c.requestPipeLeft);
        ::unlink(requestPath().c_str());
    }
}

// A request or reply is never cut (a longer one is refused): an incomplete last
// character is the caller's own, shown escaped as anywhere else.
TEST(IpcServerUtf8, DecodeEscapesBytesThatAreNotUtf8AnIncompleteLastCharacterToo)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {"a\xC3\xA9", "a\xC3\xA9"},
        {"a\xC3", "a\\xc3"},
        {"a\xE2\x82", "a\\xe2\\x82"},
        {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},
        {"a\xF0\x9F\x98", "a\\xf0\\x9f\\x98"},
        {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
        {"\xFF" "abc", "\\xffabc"}, // invalid elsewhere: shown escaped
        {"a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last character
        {"USE,\xF4\x90\x80\x80", "USE,\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"a\xF5\x80\x80\x80" "b", "a\\xf5\\x80\\x80\\x80b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(std::string(IPCServer::decodeUtf8(c.first.data(), c.first.size()).utf8_str()), c.second);
    }
}

} // namespace

namespace {

// "EXIT" makes the application stop the server while the request is still being
// answered: the client must get its reply all the same.
TEST_F(IpcServerTest, StopDuringARequestStillDeliversItsReply)
{
    std::promise<void> handling;
    makeServer([&](const wxString&) {
        handling.set_value();
        std::this_thread::sleep_for(200ms);
        return wxString("bye");
    });
    ASSERT_TRUE(server->start());
    auto client = std::async(std::launch::async, [this] {
        wxString reply, error;
        const bool ok = PosixIPCClient::sendRequest(requestPath(), replyPath(), "EXIT", reply, error);
        return ok ? reply : "failed: " + error;
    });
    handling.get_future().wait();
    server->stop();
    EXPECT_EQ(client.get(), "bye");
    EXPECT_FALSE(exists(requestPath()));
}

} // namespace

namespace {

// Descriptors of this process open on `path` (as /proc/self/fd names them).
std::vector<int> descriptorsOn(const std::string& path)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

} // namespace

// Out of descriptors the connection thread cannot open its pipes: it waits and
// tries again rather than end, logs each failure once (the repeats are summed
// up once it opens again), and serves the next request once descriptors are free.
TEST_F(IpcServerTest, OutOfDescriptorsTheThreadWaitsAndServesAgain)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers check memory through a pipe of their own, which cannot
    // be made while the process is out of descriptors: they report a fault
    // that is not there.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
    startEchoServer();
    // This side's ends of both pipes, opened while it still can.
    const int writer = ::open(requestPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const int replyReader = ::open(replyPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(replyReader, 0);
    std::vector<int> onRequest = descriptorsOn(requestPath());
    onRequest.erase(std::remove(onRequest.begin(), onRequest.end(), writer), onRequest.end());
    ASSERT_EQ(onRequest.size(), 1u) << "the server's end of the request pipe";
    const int serverEnd = onRequest[0];

    // Every number below the server's end taken, and the limit set there: once
    // the server closes its end, nothing can be opened.
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd > serverEnd) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(serverEnd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);

    const std::string request = "IS SERVICE\n";
    ASSERT_EQ(::write(writer, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Its reply cannot be opened; then neither can the request pipe, again and again.
    const bool failedToReopen = log->waitFor("IPC Server failed to open server pipe, error 24 (Too many open files)", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * PosixIPCServer::descriptorRetryMs));
    const int reopenFailures = log->count("IPC Server failed to open server pipe");
    const int replyFailures = log->count("IPC Server failed to open client pipe, error 24");

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers)
        ::close(fd);
    ::close(writer);
    ::close(replyReader);
    EXPECT_TRUE(failedToReopen);
    EXPECT_EQ(reopenFailures, 1);
    EXPECT_EQ(replyFailures, 1);
    EXPECT_TRUE(log->waitFor("IPC Server failed to open server pipe, error 24 (Too many open files) (failed ", 1));
    EXPECT_TRUE(log->contains(", then opened)"));

    EXPECT_EQ(sendOk("LIST"), "reply:LIST");
    EXPECT_EQ(received(), (std::vector<wxString>{"IS SERVICE\n", "LIST"}));
}
