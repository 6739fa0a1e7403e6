// The stand-in controller seam: SocketVhciPlatform's wire format as byte-exact
// tables, and the platform against FakeVhciServer over a real local socket.

#include "fakevhci/FakeVhci.h"
#include "fakevhci/FakeVhciServer.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"
#include "usb/SocketVhciPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Outcome = VhciPlatform::Io::Outcome;

// ---- the wire format ----

TEST(SocketVhciWire, RequestsAreBuiltByteExact)
{
    EXPECT_EQ(SocketVhciPlatform::encodeRequest(SocketVhciPlatform::Request::Status, ""), (Bytes{0, 0, 0, 1, 1}));
    EXPECT_EQ(SocketVhciPlatform::encodeRequest(SocketVhciPlatform::Request::Attach, "0 7 4 3"),
              (Bytes{0, 0, 0, 8, 2, '0', ' ', '7', ' ', '4', ' ', '3'}));
    EXPECT_EQ(SocketVhciPlatform::encodeRequest(SocketVhciPlatform::Request::Detach, "12"),
              (Bytes{0, 0, 0, 3, 3, '1', '2'}));
}

TEST(SocketVhciWire, AnswersAreBuiltByteExact)
{
    SocketVhciPlatform::Answer done;
    done.text = "ab";
    EXPECT_EQ(SocketVhciPlatform::encodeAnswer(done), (Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 'a', 'b'}));
    SocketVhciPlatform::Answer refused;
    refused.io.outcome = Outcome::IoFailed;
    refused.io.error = 0x01020304;
    EXPECT_EQ(SocketVhciPlatform::encodeAnswer(refused), (Bytes{0, 0, 0, 5, 2, 1, 2, 3, 4}));
}

TEST(SocketVhciWire, BodyLengthIsCheckedAgainstTheLimit)
{
    struct Case {
        const char* name;
        Bytes field;
        long expected;
    } cases[] = {
        {"empty body", {0, 0, 0, 0}, 0},
        {"at the limit", {0, 1, 0, 0}, 65536},
        {"one over the limit", {0, 1, 0, 1}, -1},
        {"near 4 GiB", {0xff, 0xff, 0xff, 0xff}, -1},
        {"short field", {0, 0, 1}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketVhciPlatform::bodyLength(c.field.data(), c.field.size()), c.expected) << c.name;
}

TEST(SocketVhciWire, RequestsAreDecodedOrRefused)
{
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        SocketVhciPlatform::Request kind;
        std::string line;
    } cases[] = {
        {"status", {1}, true, SocketVhciPlatform::Request::Status, ""},
        {"attach", {2, '1', ' ', '5'}, true, SocketVhciPlatform::Request::Attach, "1 5"},
        {"detach", {3, '9'}, true, SocketVhciPlatform::Request::Detach, "9"},
        {"empty", {}, false, {}, ""},
        {"kind 0", {0, '1'}, false, {}, ""},
        {"kind 4", {4}, false, {}, ""},
    };
    for (const Case& c : cases) {
        // An exact-size copy, so that a read past the end shows under the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.body.size()]);
        if (!c.body.empty())
            std::memcpy(exact.get(), c.body.data(), c.body.size());
        SocketVhciPlatform::Request kind{};
        std::string line;
        ASSERT_EQ(SocketVhciPlatform::decodeRequest(exact.get(), c.body.size(), &kind, &line), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << c.name;
            EXPECT_EQ(line, c.line) << c.name;
        }
    }
}

TEST(SocketVhciWire, AnswersAreDecodedOrRefused)
{
    struct Case {
        const char* name;
        Bytes body;
        bool ok;
        Outcome outcome;
        int error;
        std::string text;
    } cases[] = {
        {"done with text", {0, 0, 0, 0, 0, 'x', 'y'}, true, Outcome::Done, 0, "xy"},
        {"open failed", {1, 0, 0, 0, 2}, true, Outcome::OpenFailed, 2, ""},
        {"I/O failed", {2, 0, 0, 0, 22}, true, Outcome::IoFailed, 22, ""},
        {"unknown outcome", {3, 0, 0, 0, 0}, false, Outcome::Done, 0, ""},
        {"no error field", {0, 0, 0, 0}, false, Outcome::Done, 0, ""},
        {"empty", {}, false, Outcome::Done, 0, ""},
    };
    for (const Case& c : cases) {
        SocketVhciPlatform::Answer answer;
        ASSERT_EQ(SocketVhciPlatform::decodeAnswer(c.body.data(), c.body.size(), &answer), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(answer.io.outcome, c.outcome) << c.name;
            EXPECT_EQ(answer.io.error, c.error) << c.name;
            EXPECT_EQ(answer.text, c.text) << c.name;
        }
    }
}

TEST(SocketVhciWire, StatusTextsAreFramedOneByOne)
{
    const std::vector<std::string> texts = {"hub port\n", "", std::string("a\0b", 3)};
    const std::string encoded = SocketVhciPlatform::encodeStatusTexts(texts);
    EXPECT_EQ(encoded, std::string("\0\0\0\x09hub port\n\0\0\0\0\0\0\0\x03" "a\0b", 4 + 9 + 4 + 4 + 3));
    std::vector<std::string> back;
    ASSERT_TRUE(SocketVhciPlatform::decodeStatusTexts(encoded, &back));
    EXPECT_EQ(back, texts);
    ASSERT_TRUE(SocketVhciPlatform::decodeStatusTexts("", &back));
    EXPECT_TRUE(back.empty());

    const struct {
        const char* name;
        std::string text;
    } malformed[] = {
        {"short length field", std::string("\0\0\0", 3)},
        {"length past the end", std::string("\0\0\0\x05" "abcd", 8)},
        {"bytes after the last text", std::string("\0\0\0\x01" "ab", 6)},
        {"length near 4 GiB", std::string("\xff\xff\xff\xff" "ab", 6)},
    };
    for (const auto& c : malformed) {
        back = {"untouched"};
        EXPECT_FALSE(SocketVhciPlatform::decodeStatusTexts(c.text, &back)) << c.name;
        EXPECT_EQ(back, std::vector<std::string>{"untouched"}) << c.name;
    }
}

TEST(SocketVhciWire, AttachLinesNameTheirSocket)
{
    EXPECT_EQ(SocketVhciPlatform::attachSocket("0 17 4 3"), 17);
    EXPECT_EQ(SocketVhciPlatform::attachSocket("255 3 254 1"), 3);
    EXPECT_EQ(SocketVhciPlatform::attachSocket("0 17 4"), -1);
    EXPECT_EQ(SocketVhciPlatform::attachSocket("0 17 4 3 9"), -1);
    EXPECT_EQ(SocketVhciPlatform::attachSocket("0 -1 4 3"), -1);
    EXPECT_EQ(SocketVhciPlatform::attachSocket(""), -1);
}

// ---- the platform against the server ----

class SocketVhciPair : public ::testing::Test {
protected:
    SocketVhciPair()
        : dir(ClientRunner::scratchBase()), vhci(FakeVhci::Layout::modern(2, 2)), server(vhci, dir.file("vhci.sock"), 2s)
    {
    }
    void SetUp() override { ASSERT_TRUE(server.start()) << server.errors().front(); }

    // A connected pair; the first end goes to the controller.
    void makePair(int* handed, int* kept)
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        *handed = ends[0];
        *kept = ends[1];
    }

    TempDir dir;
    FakeVhci vhci;
    FakeVhciServer server;
};

TEST_F(SocketVhciPair, StatusIsEveryTextOfTheController)
{
    SocketVhciPlatform platform(server.path());
    std::vector<std::string> texts;
    ASSERT_TRUE(platform.readStatus(&texts).ok());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts, vhci.statusTexts());
    EXPECT_EQ(texts[1].find("hub port sta spd dev      sockfd local_busid\nhs  0004 004 "), 0u) << texts[1];
}

TEST_F(SocketVhciPair, AttachHandsTheSocketOverBeforeItReturns)
{
    SocketVhciPlatform platform(server.path());
    int handed = -1;
    int kept = -1;
    makePair(&handed, &kept);
    const std::string line = "4 " + std::to_string(handed) + " 4 3";
    ASSERT_TRUE(platform.writeAttach(line).ok());
    // As after a sysfs attach: the caller lets its descriptor go at once.
    ::close(handed);
    EXPECT_TRUE(vhci.portUsed(4));
    EXPECT_EQ(vhci.portDevid(4), 4u);
    EXPECT_EQ(vhci.portSpeed(4), 3u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].line, line);
    EXPECT_TRUE(server.requests()[0].withSocket);

    // The controller's end still reaches ours.
    FakeVhci::Submit submit;
    submit.seqnum = 9;
    submit.devid = 4;
    submit.direction = 1;
    ASSERT_TRUE(vhci.sendSubmit(4, submit));
    uint8_t header[48];
    ASSERT_EQ(::recv(kept, header, sizeof(header), MSG_WAITALL), 48);
    EXPECT_EQ(header[3], 1); // USBIP_CMD_SUBMIT
    EXPECT_EQ(header[7], 9);

    // The status shows the socket by the client's number, as the kernel shows the attaching process's.
    std::vector<std::string> status;
    ASSERT_TRUE(platform.readStatus(&status).ok());
    ASSERT_EQ(status.size(), 2u);
    const std::string row = "\nhs  0004 006 003 00000004 " + std::string(6 - std::to_string(handed).size(), '0') +
                            std::to_string(handed) + " 3-1\n";
    EXPECT_NE(status[1].find(row), std::string::npos) << status[1];

    // Detach: the controller closes its end.
    ASSERT_TRUE(platform.writeDetach("4").ok());
    EXPECT_FALSE(vhci.portUsed(4));
    uint8_t byte;
    EXPECT_EQ(::recv(kept, &byte, 1, 0), 0);
    ::close(kept);
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(SocketVhciPair, RefusalsComeBackWithTheirErrorNumber)
{
    SocketVhciPlatform platform(server.path());
    int handed = -1;
    int kept = -1;
    makePair(&handed, &kept);

    // A port in use, as the kernel: EBUSY.
    vhci.occupyPort(1);
    VhciPlatform::Io io = platform.writeAttach("1 " + std::to_string(handed) + " 4 2");
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(io.error, EBUSY);

    vhci.failNext(FakeVhci::Operation::Attach, Outcome::IoFailed, EBUSY);
    io = platform.writeAttach("0 " + std::to_string(handed) + " 4 2");
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(io.error, EBUSY);
    EXPECT_FALSE(vhci.portUsed(0));

    vhci.failNext(FakeVhci::Operation::Status, Outcome::OpenFailed, ENOENT);
    std::vector<std::string> texts = {"untouched"};
    io = platform.readStatus(&texts);
    EXPECT_EQ(io.outcome, Outcome::OpenFailed);
    EXPECT_EQ(io.error, ENOENT);
    EXPECT_EQ(texts, std::vector<std::string>{"untouched"});

    // Detach of a free port.
    io = platform.writeDetach("3");
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(io.error, EINVAL);

    // A line that names no socket never reaches the controller.
    io = platform.writeAttach("0 x 4 2");
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(io.error, EINVAL);
    // A socket number that is not open in the caller.
    io = platform.writeAttach("0 1000000 4 2");
    EXPECT_EQ(io.outcome, Outcome::IoFailed);
    EXPECT_EQ(io.error, EBADF);
    EXPECT_FALSE(vhci.portUsed(0));
    ::close(handed);
    ::close(kept);
}

TEST_F(SocketVhciPair, AMissingControllerFailsToOpen)
{
    server.stop();
    SocketVhciPlatform platform(server.path());
    std::vector<std::string> texts;
    const VhciPlatform::Io io = platform.readStatus(&texts);
    EXPECT_EQ(io.outcome, Outcome::OpenFailed);
    EXPECT_EQ(io.error, ENOENT);
    SocketVhciPlatform tooLong(std::string(200, 'x'));
    EXPECT_EQ(tooLong.writeDetach("0").outcome, Outcome::OpenFailed);
}

// A controller that misbehaves: silent, or answering garbage.
class HostileController : public ::testing::Test {
protected:
    HostileController() : dir(ClientRunner::scratchBase()) {}
    void SetUp() override
    {
        listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir.file("hostile.sock");
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listenFd, 4), 0);
    }
    void TearDown() override
    {
        if (peer.joinable())
            peer.join();
        ::close(listenFd);
    }
    // Accepts one connection, reads the request and sends the bytes (or nothing).
    void answerWith(Bytes bytes, bool closeAtOnce)
    {
        peer = std::thread([this, bytes, closeAtOnce] {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0)
                return;
            uint8_t request[64];
            (void)::recv(fd, request, sizeof(request), 0);
            if (!bytes.empty())
                (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (!closeAtOnce) {
                // Holds the connection open until the client gives up.
                uint8_t byte;
                (void)::recv(fd, &byte, 1, 0);
            }
            ::close(fd);
        });
    }

    TempDir dir;
    int listenFd = -1;
    std::thread peer;
};

TEST_F(HostileController, BadOrMissingAnswersAreFailures)
{
    struct Case {
        const char* name;
        Bytes answer;
        bool closeAtOnce;
        int error;
    } cases[] = {
        {"silent", {}, false, ETIMEDOUT},
        {"closes without an answer", {}, true, ECONNRESET},
        {"oversized length", {0, 2, 0, 0}, true, EPROTO},
        {"truncated body", {0, 0, 0, 9, 0, 0}, true, ECONNRESET},
        {"unknown outcome", {0, 0, 0, 5, 7, 0, 0, 0, 0}, true, EPROTO},
        {"shorter than the fixed part", {0, 0, 0, 2, 0, 0}, true, EPROTO},
    };
    for (const Case& c : cases) {
        answerWith(c.answer, c.closeAtOnce);
        SocketVhciPlatform platform(dir.file("hostile.sock"), 300ms);
        std::vector<std::string> texts = {"untouched"};
        const VhciPlatform::Io io = platform.readStatus(&texts);
        EXPECT_EQ(io.outcome, Outcome::IoFailed) << c.name;
        EXPECT_EQ(io.error, c.error) << c.name;
        EXPECT_EQ(texts, std::vector<std::string>{"untouched"}) << c.name;
        peer.join();
    }
    // Done answers with no status text, an empty one, or texts that do not add up.
    const struct {
        const char* name;
        Bytes answer;
        int error;
    } empty[] = {
        {"no text", {0, 0, 0, 5, 0, 0, 0, 0, 0}, 0},
        {"an empty text", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"a text longer than the answer", {0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 9, 'x'}, EPROTO},
    };
    for (const auto& c : empty) {
        answerWith(c.answer, true);
        SocketVhciPlatform platform(dir.file("hostile.sock"), 300ms);
        std::vector<std::string> texts;
        const VhciPlatform::Io io = platform.readStatus(&texts);
        EXPECT_EQ(io.outcome, Outcome::IoFailed) << c.name;
        EXPECT_EQ(io.error, c.error) << c.name;
        EXPECT_TRUE(texts.empty()) << c.name;
        peer.join();
    }
}

} // namespace
