// The byte stream under a hub connection: the read and write loops over the
// plain and the TLS transport, and the stop signal that ends their waits.

#include "hub/PlainTransport.h"
#include "hub/StopSignal.h"
#include "hub/StreamTransport.h"
#include "hub/TlsTransport.h"

#include "fakehub/TestCertificate.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that a wait the stop signal fails to end shows as a failure
// rather than a hang.
constexpr int kLongWaitMs = 60000;

struct SocketPair {
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near.reset(fds[0]);
            far.reset(fds[1]);
        }
        fcntl(near.get(), F_SETFL, fcntl(near.get(), F_GETFL) | O_NONBLOCK);
    }
    // Small buffers, so that a few KiB fill the stream.
    void shrinkBuffers()
    {
        const int size = 4096;
        setsockopt(near.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(far.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    UniqueFd near; // the client's end, non-blocking
    UniqueFd far;  // the peer's end, blocking
};

std::vector<uint8_t> patterned(size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

// Reads `count` bytes from a blocking fd, pausing after each read so that the
// writer's side fills now and then.
std::vector<uint8_t> readAll(int fd, size_t count, std::chrono::microseconds pause = 0us)
{
    std::vector<uint8_t> got;
    uint8_t buffer[3000];
    while (got.size() < count) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return got;
}

// Passes every call on and notes the events that each WouldBlock asked for.
class RecordingTransport : public StreamTransport {
public:
    explicit RecordingTransport(StreamTransport& inner) : StreamTransport(inner.socketFd()), inner_(inner) {}
    IoResult readSome(uint8_t* buffer, size_t n) override { return note(inner_.readSome(buffer, n)); }
    IoResult writeSome(const iovec* pieces, int count) override { return note(inner_.writeSome(pieces, count)); }
    bool gathers() const override { return inner_.gathers(); }
    bool writeMayRaiseSigpipe() const override { return inner_.writeMayRaiseSigpipe(); }
    std::atomic<int> waitedIn{0};
    std::atomic<int> waitedOut{0};
    std::atomic<int> waitedForHandshake{0}; // a write that left the hub's handshake to the reads

private:
    IoResult note(IoResult r)
    {
        if (r.status == IoResult::Status::WouldBlock)
            ++(r.waitFor == POLLIN ? waitedIn : r.waitFor == POLLOUT ? waitedOut : waitedForHandshake);
        return r;
    }
    StreamTransport& inner_;
};

long voluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Polls `done` for up to 10 s.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

// ---- stop signal ----

TEST(StopSignalTest, RaiseFromAnotherThreadEndsEveryKindOfWait)
{
    SocketPair pair; // nothing is ever sent: the fd never becomes readable
    struct Case {
        const char* name;
        int fd;
        short events;
    } cases[] = {{"socket", pair.near.get(), POLLIN}, {"timeout only", -1, 0}};
    for (const auto& c : cases) {
        StopSignal stop;
        auto waiting = std::async(std::launch::async, [&] { return stop.wait(c.fd, c.events, kLongWaitMs); });
        std::this_thread::sleep_for(50ms);
        const auto begin = Clock::now();
        stop.raise();
        EXPECT_EQ(waiting.get(), StopSignal::Wait::Stopped) << c.name;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(), 10000) << c.name;
    }
    StopSignal stop;
    auto sleeping = std::async(std::launch::async, [&] { return stop.sleepFor(std::chrono::milliseconds(kLongWaitMs)); });
    std::this_thread::sleep_for(50ms);
    stop.raise();
    EXPECT_FALSE(sleeping.get()); // cut short
}

TEST(StopSignalTest, ReadyFdTimeoutAndARaisedSignalThatWins)
{
    SocketPair pair;
    StopSignal stop;
    EXPECT_EQ(stop.wait(pair.near.get(), POLLIN, 20), StopSignal::Wait::TimedOut);
    EXPECT_TRUE(stop.sleepFor(20ms));
    ASSERT_EQ(::write(pair.far.get(), "x", 1), 1);
    EXPECT_EQ(stop.wait(pair.near.get(), POLLIN, kLongWaitMs), StopSignal::Wait::Ready);
    // Once raised, every wait ends at once, even beside a ready fd, and stays so.
    stop.raise();
    stop.raise();
    EXPECT_TRUE(stop.raised());
    EXPECT_EQ(stop.wait(pair.near.get(), POLLIN, kLongWaitMs), StopSignal::Wait::Stopped);
    EXPECT_EQ(stop.wait(-1, 0, kLongWaitMs), StopSignal::Wait::Stopped);
    EXPECT_FALSE(stop.sleepFor(std::chrono::milliseconds(kLongWaitMs)));
}

// ---- plain transport ----

// Pieces of many sizes, empty ones among them, more than one sendmsg() takes.
std::vector<std::vector<uint8_t>> makePieces(size_t count, uint32_t seed)
{
    static const size_t sizes[] = {0, 1, 7, 0, 300, 2047, 5000, 18, 65536, 3};
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t i = 0; i < count; ++i)
        pieces.push_back(patterned(sizes[(i + seed) % (sizeof sizes / sizeof sizes[0])], seed + static_cast<uint32_t>(i)));
    return pieces;
}

std::vector<iovec> iovecsOf(std::vector<std::vector<uint8_t>>& pieces, std::vector<uint8_t>* whole)
{
    std::vector<iovec> iov;
    for (auto& p : pieces) {
        iov.push_back({p.data(), p.size()});
        whole->insert(whole->end(), p.begin(), p.end());
    }
    return iov;
}

TEST(PlainTransportTest, WriteAllSendsEveryPieceOnceInOrderThroughAFullSocket)
{
    for (const size_t count : {1u, 64u, 65u, 200u}) {
        SocketPair pair;
        pair.shrinkBuffers();
        PlainTransport plain(pair.near.get(), 0);
        RecordingTransport transport(plain);
        StopSignal stop;
        auto pieces = makePieces(count, static_cast<uint32_t>(count));
        std::vector<uint8_t> whole;
        const std::vector<iovec> iov = iovecsOf(pieces, &whole);
        auto received = std::async(std::launch::async, [&] { return readAll(pair.far.get(), whole.size(), 50us); });
        size_t written = 0;
        const IoResult result = writeAll(transport, stop, iov, written, true);
        EXPECT_EQ(result.status, IoResult::Status::Done) << count;
        EXPECT_EQ(written, whole.size()) << count;
        EXPECT_EQ(plain.sent(), whole.size()) << count; // what the keep-alive counts
        EXPECT_TRUE(received.get() == whole) << count << " pieces arrived otherwise";
        if (whole.size() > 100000) {
            EXPECT_GT(transport.waitedOut.load(), 0) << count; // the socket did fill
        }
    }
}

TEST(PlainTransportTest, AWriteThatWouldWaitResumesWhereItStopped)
{
    SocketPair pair;
    pair.shrinkBuffers();
    PlainTransport transport(pair.near.get(), 0);
    StopSignal stop;
    auto pieces = makePieces(40, 3);
    std::vector<uint8_t> whole;
    const std::vector<iovec> iov = iovecsOf(pieces, &whole);
    size_t written = 0;
    // What the progress is told: the writes that moved bytes and the one that would wait.
    std::string told;
    auto note = [&told](bool moved) { told += moved ? 'm' : 'w'; };
    // A sender's write: as far as the socket takes it, then it hands over.
    IoResult result = writeAll(transport, stop, iov, written, false, note);
    ASSERT_EQ(result.status, IoResult::Status::WouldBlock);
    EXPECT_EQ(result.waitFor, POLLOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, whole.size());
    EXPECT_GE(told.size(), 2u);
    EXPECT_EQ(told.find('w'), told.size() - 1) << told << ": only the last write would wait";
    told.clear();
    auto received = std::async(std::launch::async, [&] { return readAll(pair.far.get(), whole.size()); });
    result = writeAll(transport, stop, iov, written, true, note);
    EXPECT_EQ(result.status, IoResult::Status::Done);
    EXPECT_TRUE(received.get() == whole);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 'm') << told << ": the write that finished moved bytes";
}

TEST(PlainTransportTest, ReadExactGathersSlowChunksAndReportsTheEnd)
{
    SocketPair pair;
    PlainTransport transport(pair.near.get(), MSG_WAITALL);
    StopSignal stop;
    const std::vector<uint8_t> sent = patterned(10000, 9);
    std::thread peer([&] {
        for (size_t at = 0; at < sent.size(); at += 1000) {
            ASSERT_EQ(::write(pair.far.get(), sent.data() + at, 1000), 1000);
            std::this_thread::sleep_for(2ms);
        }
        // Half of a second read, then the end of the stream.
        ASSERT_EQ(::write(pair.far.get(), sent.data(), 10), 10);
        ::shutdown(pair.far.get(), SHUT_WR);
    });
    std::vector<uint8_t> got(sent.size());
    IoResult result = readExact(transport, stop, got.data(), got.size());
    EXPECT_EQ(result.status, IoResult::Status::Done);
    EXPECT_EQ(result.bytes, sent.size());
    EXPECT_TRUE(got == sent);
    result = readExact(transport, stop, got.data(), 20);
    EXPECT_EQ(result.status, IoResult::Status::Closed);
    // Every byte that arrived counts, the half read at the end too.
    EXPECT_EQ(transport.received(), sent.size() + 10);
    EXPECT_EQ(transport.sent(), 0u);
    peer.join();
}

TEST(PlainTransportTest, StopEndsAReadOnASilentPeerAndAWriteOnAFullSocket)
{
    SocketPair pair;
    pair.shrinkBuffers();
    PlainTransport transport(pair.near.get(), 0);
    StopSignal stop;
    std::vector<uint8_t> buffer(1 << 20);
    auto reading = std::async(std::launch::async, [&] { return readExact(transport, stop, buffer.data(), 10); });
    const std::vector<uint8_t> big = patterned(1 << 20, 1);
    std::vector<iovec> iov{{const_cast<uint8_t*>(big.data()), big.size()}};
    size_t written = 0;
    auto writing = std::async(std::launch::async, [&] { return writeAll(transport, stop, iov, written, true); });
    std::this_thread::sleep_for(100ms);
    stop.raise(); // the socket stays open: only the signal can end these waits
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get().status, IoResult::Status::Closed);
    EXPECT_EQ(writing.get().status, IoResult::Status::Closed);
    EXPECT_LT(written, big.size());
    // A stopped stream reads nothing more, even with bytes waiting.
    ASSERT_EQ(::write(pair.far.get(), "abc", 3), 3);
    EXPECT_EQ(readExact(transport, stop, buffer.data(), 3).status, IoResult::Status::Closed);
}

TEST(PlainTransportTest, ErrorsOfTheSocketAreFailures)
{
    SocketPair pair;
    PlainTransport transport(pair.near.get(), 0);
    StopSignal stop;
    pair.far.reset(); // the peer is gone: writes fail with EPIPE, without SIGPIPE
    uint8_t byte = 1;
    std::vector<iovec> iov{{&byte, 1}};
    size_t written = 0;
    const IoResult result = writeAll(transport, stop, iov, written, true);
    EXPECT_EQ(result.status, IoResult::Status::Failed);
    EXPECT_EQ(result.error, EPIPE);
    EXPECT_EQ(result.tlsError, 0);
    EXPECT_EQ(readExact(transport, stop, &byte, 1).status, IoResult::Status::Closed);
}

// ---- plain transport: the receive buffer ----

// Blocking writes of `size` bytes from `bytes` on the peer's end.
bool writeFully(int fd, const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

constexpr size_t kTestHeaderSize = 8;

// A frame for the read tests: 8 bytes of header that hold the body's size,
// then the body.
std::vector<uint8_t> testFrame(uint32_t bodySize, uint32_t seed)
{
    std::vector<uint8_t> frame(kTestHeaderSize);
    std::memcpy(frame.data(), &bodySize, sizeof bodySize);
    std::memcpy(frame.data() + 4, &seed, sizeof seed);
    const std::vector<uint8_t> body = patterned(bodySize, seed);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Frames read as the connection's reader reads them, header then body, come
// back whole and in order however the peer's writes cut them, and a frame
// cut short by the end of the stream is Closed once its bytes are out.
TEST(PlainTransportTest, FramesComeBackWholeInOrderHoweverTheWritesCutThem)
{
    const uint32_t bodies[] = {0, 1, 8 * 1024 - 1, 8 * 1024, 16 * 1024 + 1, 32 * 1024, 64 * 1024 + 1, 300000, 0, 1, 7, 4096};
    const uint32_t truncatedBody = 100; // the last frame: 40 bytes of its body, then the end
    enum class Writes { FramePerWrite, RandomPieces, AllInOneWrite };
    struct Case {
        const char* name;
        Writes writes;
        int recvFlags;
    } cases[] = {
        {"one write per frame", Writes::FramePerWrite, 0},
        {"random pieces", Writes::RandomPieces, 0},
        {"random pieces, MSG_WAITALL", Writes::RandomPieces, MSG_WAITALL},
        {"all frames in one write", Writes::AllInOneWrite, 0},
        {"all frames in one write, MSG_WAITALL", Writes::AllInOneWrite, MSG_WAITALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> stream;
        for (const uint32_t size : bodies) {
            frames.push_back(testFrame(size, static_cast<uint32_t>(frames.size() + 1)));
            stream.insert(stream.end(), frames.back().begin(), frames.back().end());
        }
        const std::vector<uint8_t> last = testFrame(truncatedBody, 99);
        SocketPair pair;
        std::thread peer([&] {
            std::mt19937 random(static_cast<uint32_t>(c.writes) * 31 + static_cast<uint32_t>(c.recvFlags));
            std::vector<uint8_t> all = stream;
            all.insert(all.end(), last.begin(), last.begin() + kTestHeaderSize + 40);
            switch (c.writes) {
            case Writes::AllInOneWrite:
                EXPECT_TRUE(writeFully(pair.far.get(), all.data(), all.size()));
                break;
            case Writes::FramePerWrite:
                for (const auto& frame : frames)
                    EXPECT_TRUE(writeFully(pair.far.get(), frame.data(), frame.size()));
                EXPECT_TRUE(writeFully(pair.far.get(), last.data(), kTestHeaderSize + 40));
                break;
            case Writes::RandomPieces:
                // Tiny pieces split headers, large ones span buffers; pauses
                // let the reader empty the socket in the middle of a frame.
                for (size_t at = 0; at < all.size();) {
                    const size_t most = random() % 2 == 0 ? 12 : 100000;
                    const size_t size = std::min(all.size() - at, 1 + random() % most);
                    EXPECT_TRUE(writeFully(pair.far.get(), all.data() + at, size));
                    at += size;
                    if (random() % 4 == 0)
                        std::this_thread::sleep_for(200us);
                }
                break;
            }
            ::shutdown(pair.far.get(), SHUT_WR);
        });
        // Also when a check below gives up early: the peer's writes fail and it ends.
        struct JoinPeer {
            std::thread& peer;
            int near;
            ~JoinPeer()
            {
                ::shutdown(near, SHUT_RDWR);
                peer.join();
            }
        } joinPeer{peer, pair.near.get()};
        PlainTransport transport(pair.near.get(), c.recvFlags);
        StopSignal stop;
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t> got(kTestHeaderSize);
            ASSERT_EQ(readExact(transport, stop, got.data(), kTestHeaderSize).status, IoResult::Status::Done) << i;
            uint32_t bodySize = 0;
            std::memcpy(&bodySize, got.data(), sizeof bodySize);
            ASSERT_EQ(bodySize, bodies[i]) << "frame " << i << "'s header";
            got.resize(kTestHeaderSize + bodySize);
            const IoResult body = readExact(transport, stop, got.data() + kTestHeaderSize, bodySize);
            ASSERT_EQ(body.status, IoResult::Status::Done) << i;
            EXPECT_EQ(body.bytes, bodySize) << i;
            EXPECT_TRUE(got == frames[i]) << "frame " << i << " came back otherwise";
        }
        uint8_t header[kTestHeaderSize];
        ASSERT_EQ(readExact(transport, stop, header, sizeof header).status, IoResult::Status::Done);
        EXPECT_EQ(std::memcmp(header, last.data(), sizeof header), 0);
        std::vector<uint8_t> body(truncatedBody, 0);
        EXPECT_EQ(readExact(transport, stop, body.data(), body.size()).status, IoResult::Status::Closed);
        EXPECT_TRUE(std::equal(body.begin(), body.begin() + 40, last.begin() + kTestHeaderSize))
            << "the bytes before the end were not handed out";
        EXPECT_EQ(readExact(transport, stop, header, 1).status, IoResult::Status::Closed);
    }
}

// Step by step: when the buffer runs empty after a receive that took less
// than it asked for, the next read asks for the wait first (even with bytes
// waiting in the socket); bytes still buffered come at once; a large read
// goes past the buffer; the end of the stream comes after what was buffered.
TEST(PlainTransportTest, WaitsOnlyWhenTheBufferIsEmptyAfterAShortReceive)
{
    constexpr auto Done = IoResult::Status::Done;
    constexpr auto WouldBlock = IoResult::Status::WouldBlock;
    constexpr auto Closed = IoResult::Status::Closed;
    constexpr size_t kLarge = PlainTransport::kReceiveBufferSize + 4464;
    struct Step {
        const char* what;
        size_t peerWrites; // bytes of the stream the peer writes first
        bool peerEnds;     // then ends the stream
        size_t ask;
        IoResult::Status status;
        size_t bytes;
    } steps[] = {
        {"two frames in one write fill the buffer", 216, false, 8, Done, 8},
        {"buffered body without a wait", 0, false, 100, Done, 100},
        {"buffered header without a wait", 0, false, 8, Done, 8},
        {"no more than is buffered", 0, false, 200, Done, 100},
        {"empty after a short receive: wait first", 8, false, 8, WouldBlock, 0},
        {"then the bytes", 0, false, 8, Done, 8},
        {"a large read waits first too", kLarge, false, kLarge, WouldBlock, 0},
        {"a large read goes past the buffer", 0, false, kLarge, Done, kLarge},
        {"a full receive needs no wait", 58, true, 8, Done, 8},
        {"buffered bytes before the end", 0, false, 100, Done, 50},
        {"then the wait", 0, false, 50, WouldBlock, 0},
        {"then the end", 0, false, 50, Closed, 0},
        {"the end stays", 0, false, 50, Closed, 0},
    };
    SocketPair pair;
    PlainTransport transport(pair.near.get(), MSG_WAITALL);
    const std::vector<uint8_t> stream = patterned(216 + 8 + kLarge + 58, 4);
    size_t sent = 0;
    std::vector<uint8_t> handedOut;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(writeFully(pair.far.get(), stream.data() + sent, s.peerWrites));
        sent += s.peerWrites;
        if (s.peerEnds)
            ::shutdown(pair.far.get(), SHUT_WR);
        std::vector<uint8_t> buffer(s.ask);
        const IoResult r = transport.readSome(buffer.data(), buffer.size());
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.bytes, s.bytes);
        if (s.status == WouldBlock) {
            EXPECT_EQ(r.waitFor, POLLIN);
        }
        handedOut.insert(handedOut.end(), buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
    }
    EXPECT_EQ(sent, stream.size());
    EXPECT_TRUE(handedOut == stream) << "the bytes came out otherwise";
}

// ---- TLS transport ----

class TlsTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(fakehub::TestCertificate::generate(dir.path, cert, "fakehub", &error)) << error;
        serverCtx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(serverCtx, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx, cert.certFile.c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, cert.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
    }
    void TearDown() override
    {
        if (server != nullptr)
            SSL_free(server);
        SSL_CTX_free(serverCtx);
    }

    // A client transport on pair.near that has not shaken hands yet: its first
    // call starts the handshake.
    std::unique_ptr<TlsTransport> makeClient()
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, pair.near.get());
        SSL_set_connect_state(ssl);
        clientSsl = ssl;
        return std::make_unique<TlsTransport>(pair.near.get(), ctx, ssl);
    }
    // Reads while the socket holds bytes: the last read's result.
    IoResult readUntilTheSocketIsEmpty(StreamTransport& tls)
    {
        uint8_t byte = 0;
        for (;;) {
            const IoResult r = tls.readSome(&byte, 1);
            pollfd more{pair.near.get(), POLLIN, 0};
            if (r.status != IoResult::Status::WouldBlock || ::poll(&more, 1, 0) == 0)
                return r;
        }
    }
    // Shakes hands through a one-byte write, which the peer takes.
    void shakeHands(StreamTransport& tls)
    {
        StopSignal stop;
        std::thread peer([&] { EXPECT_TRUE(accept()); });
        uint8_t byte = 0;
        std::vector<iovec> iov{{&byte, 1}};
        size_t written = 0;
        EXPECT_EQ(writeAll(tls, stop, iov, written, true).status, IoResult::Status::Done);
        peer.join();
        EXPECT_EQ(serverRead(1).size(), 1u);
    }
    // The peer's side of the handshake, on pair.far (blocking).
    bool accept()
    {
        server = SSL_new(serverCtx);
        SSL_set_fd(server, pair.far.get());
        return SSL_accept(server) == 1;
    }
    std::vector<uint8_t> serverRead(size_t count, std::chrono::milliseconds pause = 0ms)
    {
        std::vector<uint8_t> got;
        uint8_t buffer[16384];
        while (got.size() < count) {
            const int n = SSL_read(server, buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())));
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
        return got;
    }

    TempDir dir;
    fakehub::TestCertificate cert;
    SocketPair pair;
    SSL_CTX* serverCtx = nullptr;
    SSL* server = nullptr;
    SSL* clientSsl = nullptr; // the last client's handle, owned by its transport
};

// A write that meets WANT_READ (here the handshake that TLS runs first) must
// wait for the socket to become readable and then go on; WANT_WRITE (a full
// socket) must wait for room. Either way every byte arrives once.
TEST_F(TlsTransportTest, WritesThatMeetWantReadOrWantWriteComplete)
{
    struct Case {
        const char* name;
        size_t size;
        bool smallBuffers;
        std::chrono::milliseconds acceptDelay;
        std::chrono::milliseconds readPause;
        bool wantsRead;
        bool wantsWrite;
    } cases[] = {
        {"handshake first", 1000, false, 100ms, 0ms, true, false},
        {"full socket", 1 << 20, true, 0ms, 2ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair = SocketPair();
        if (c.smallBuffers)
            pair.shrinkBuffers();
        auto tls = makeClient();
        RecordingTransport transport(*tls);
        StopSignal stop;
        const std::vector<uint8_t> sent = patterned(c.size, 5);
        std::vector<iovec> iov{{const_cast<uint8_t*>(sent.data()), sent.size()}};
        std::vector<uint8_t> received;
        std::thread peer([&] {
            std::this_thread::sleep_for(c.acceptDelay);
            if (accept())
                received = serverRead(sent.size(), c.readPause);
        });
        size_t written = 0;
        const IoResult result = writeAll(transport, stop, iov, written, true);
        peer.join();
        EXPECT_EQ(result.status, IoResult::Status::Done) << "TLS error " << result.tlsError;
        EXPECT_EQ(written, sent.size());
        EXPECT_TRUE(received == sent);
        if (c.wantsRead) {
            EXPECT_GT(transport.waitedIn.load(), 0);
        }
        if (c.wantsWrite) {
            EXPECT_GT(transport.waitedOut.load(), 0);
        }
        SSL_free(server);
        server = nullptr;
    }
}

// The reader and the writer share one handle: each direction's bytes arrive
// whole while the other runs.
TEST_F(TlsTransportTest, ReaderAndWriterShareTheHandle)
{
    auto tls = makeClient();
    StopSignal stop;
    const std::vector<uint8_t> up = patterned(300000, 1);
    const std::vector<uint8_t> down = patterned(300000, 2);
    std::vector<uint8_t> upReceived;
    std::thread peer([&] {
        ASSERT_TRUE(accept());
        // The peer writes all, then reads all; meanwhile the client reads and
        // writes at the same time, each side filling the socket.
        for (size_t at = 0; at < down.size(); at += 10000)
            ASSERT_EQ(SSL_write(server, down.data() + at, 10000), 10000);
        upReceived = serverRead(up.size());
    });
    std::vector<uint8_t> downReceived(down.size());
    auto reading =
        std::async(std::launch::async, [&] { return readExact(*tls, stop, downReceived.data(), downReceived.size()); });
    std::vector<iovec> iov{{const_cast<uint8_t*>(up.data()), up.size()}};
    size_t written = 0;
    EXPECT_EQ(writeAll(*tls, stop, iov, written, true).status, IoResult::Status::Done);
    EXPECT_EQ(reading.get().status, IoResult::Status::Done);
    peer.join();
    EXPECT_TRUE(downReceived == down);
    EXPECT_TRUE(upReceived == up);
    // The bytes of the stream inside TLS.
    EXPECT_EQ(tls->received(), down.size());
    EXPECT_EQ(tls->sent(), up.size());
}

// Once the handshake is done only the reader takes bytes off the socket, so an
// idle reader sleeps until the socket or the stop wakes it, with no timer.
TEST_F(TlsTransportTest, AnIdleReaderSleepsUntilItsSocketIsReadable)
{
    auto tls = makeClient();
    ASSERT_NO_FATAL_FAILURE(shakeHands(*tls));
    StopSignal stop;
    std::atomic<pid_t> tid{0};
    std::vector<uint8_t> buffer(1000);
    auto reading = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return readExact(*tls, stop, buffer.data(), buffer.size());
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    std::this_thread::sleep_for(300ms); // the session tickets are read by now
    const long before = voluntarySwitches(tid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1500ms);
    const long woken = voluntarySwitches(tid) - before;
    // A look every 250 ms would have woken it 6 times.
    EXPECT_LE(woken, 1) << "the idle reader woke without a reason";
    const std::vector<uint8_t> down = patterned(buffer.size(), 3);
    ASSERT_EQ(SSL_write(server, down.data(), static_cast<int>(down.size())), static_cast<int>(down.size()));
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get().status, IoResult::Status::Done);
    EXPECT_TRUE(buffer == down);
}

// What the hub sends after the handshake (a renegotiation under TLS 1.2, a key
// update or a session ticket under TLS 1.3), with a frame in the middle and a
// write of the client's meanwhile: the records are the reader's, the write
// goes on once the handshake is over, and every byte arrives. Here the reader
// is away (as while the protocol handler is full) when the frame comes and the
// write begins: a write that read the hub's records would take the frame in
// the middle of the renegotiation, which OpenSSL fails as "unexpected record".
TEST_F(TlsTransportTest, WhatTheHubSendsAfterTheHandshakeIsTheReadersAndTheWriteGoesOn)
{
    struct Case {
        const char* name;
        int version;
        std::function<void(SSL*)> begin;
        bool handshake; // the client answers, and a write waits for the reads to finish
    } cases[] = {
        {"renegotiation", TLS1_2_VERSION,
         [](SSL* hub) {
             ASSERT_EQ(SSL_renegotiate(hub), 1);
             ASSERT_EQ(SSL_do_handshake(hub), 1); // the HelloRequest
         },
         true},
        {"key update", TLS1_3_VERSION,
         [](SSL* hub) { ASSERT_EQ(SSL_key_update(hub, SSL_KEY_UPDATE_REQUESTED), 1); }, false},
        {"session ticket", TLS1_3_VERSION,
         [](SSL* hub) {
             ASSERT_EQ(SSL_new_session_ticket(hub), 1);
             ASSERT_EQ(SSL_do_handshake(hub), 1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair = SocketPair();
        if (server != nullptr)
            SSL_free(server);
        server = nullptr;
        ASSERT_EQ(SSL_CTX_set_max_proto_version(serverCtx, c.version), 1);
        auto tls = makeClient();
        RecordingTransport transport(*tls);
        ASSERT_NO_FATAL_FAILURE(shakeHands(transport));
        StopSignal stop;
        const std::vector<uint8_t> down1 = patterned(3000, 6);
        const std::vector<uint8_t> down2 = patterned(5000, 7);
        const std::vector<uint8_t> up = patterned(20000, 8);

        ASSERT_NO_FATAL_FAILURE(c.begin(server));
        // The reader takes in what came (the TLS 1.3 session tickets of the
        // handshake, the hub's message) and, with nothing more, waits for
        // its socket alone.
        const IoResult r = readUntilTheSocketIsEmpty(transport);
        ASSERT_EQ(r.status, IoResult::Status::WouldBlock);
        EXPECT_EQ(r.waitFor, POLLIN);
        EXPECT_EQ(r.recheckMs, -1);
        if (c.handshake) {
            pollfd hello{pair.far.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&hello, 1, 10000), 1) << "no ClientHello";
        }
        ASSERT_EQ(SSL_write(server, down1.data(), static_cast<int>(down1.size())), static_cast<int>(down1.size()));

        std::vector<iovec> iov{{const_cast<uint8_t*>(up.data()), up.size()}};
        size_t written = 0;
        auto writing = std::async(std::launch::async, [&] { return writeAll(transport, stop, iov, written, true); });
        if (c.handshake) {
            // The write waits for the reads to finish the hub's handshake.
            ASSERT_TRUE(eventually([&] {
                return transport.waitedForHandshake.load() > 0 || writing.wait_for(0s) == std::future_status::ready;
            }));
            EXPECT_EQ(writing.wait_for(100ms), std::future_status::timeout) << "the write ended in the hub's handshake";
        }
        std::vector<uint8_t> upReceived;
        std::thread hub([&] {
            upReceived = serverRead(up.size());
            EXPECT_EQ(SSL_write(server, down2.data(), static_cast<int>(down2.size())), static_cast<int>(down2.size()));
        });
        std::vector<uint8_t> downReceived(down1.size() + down2.size());
        const IoResult read = readExact(transport, stop, downReceived.data(), downReceived.size());
        ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
        const IoResult wrote = writing.get();
        stop.raise();
        hub.join();
        EXPECT_EQ(wrote.status, IoResult::Status::Done) << "TLS error " << wrote.tlsError;
        EXPECT_EQ(read.status, IoResult::Status::Done) << "TLS error " << read.tlsError;
        std::vector<uint8_t> down = down1;
        down.insert(down.end(), down2.begin(), down2.end());
        EXPECT_TRUE(downReceived == down);
        EXPECT_TRUE(upReceived == up);
        EXPECT_EQ(SSL_total_renegotiations(clientSsl), c.handshake ? 1 : 0);
        EXPECT_EQ(transport.waitedForHandshake.load() > 0, c.handshake);
    }
}

// In the middle of the hub's renegotiation, with the hub silent: the stop ends
// the reader that waits for its socket and the write that waits for the reads.
TEST_F(TlsTransportTest, TheStopEndsTheWaitsOfAHandshakeTheHubLeavesHalfDone)
{
    ASSERT_EQ(SSL_CTX_set_max_proto_version(serverCtx, TLS1_2_VERSION), 1);
    auto tls = makeClient();
    RecordingTransport transport(*tls);
    ASSERT_NO_FATAL_FAILURE(shakeHands(transport));
    ASSERT_EQ(SSL_renegotiate(server), 1);
    ASSERT_EQ(SSL_do_handshake(server), 1);
    ASSERT_EQ(readUntilTheSocketIsEmpty(transport).status, IoResult::Status::WouldBlock);
    ASSERT_TRUE(SSL_in_init(clientSsl));

    StopSignal stop;
    uint8_t buffer[10];
    auto reading = std::async(std::launch::async, [&] { return readExact(transport, stop, buffer, sizeof buffer); });
    const std::vector<uint8_t> up = patterned(1000, 9);
    std::vector<iovec> iov{{const_cast<uint8_t*>(up.data()), up.size()}};
    size_t written = 0;
    auto writing = std::async(std::launch::async, [&] { return writeAll(transport, stop, iov, written, true); });
    ASSERT_TRUE(eventually([&] { return transport.waitedForHandshake.load() > 0; }));
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);
    stop.raise();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get().status, IoResult::Status::Closed);
    EXPECT_EQ(writing.get().status, IoResult::Status::Closed);
    EXPECT_EQ(written, 0u);
}

TEST_F(TlsTransportTest, StopEndsAReadOnASilentPeerAndTheEndOfStreamIsClosed)
{
    auto tls = makeClient();
    StopSignal stop;
    std::thread peer([&] { EXPECT_TRUE(accept()); });
    uint8_t byte = 0;
    std::vector<iovec> iov{{&byte, 1}};
    size_t written = 0;
    ASSERT_EQ(writeAll(*tls, stop, iov, written, true).status, IoResult::Status::Done); // shakes hands
    peer.join();
    ASSERT_EQ(serverRead(1).size(), 1u);

    uint8_t buffer[10];
    auto reading = std::async(std::launch::async, [&] { return readExact(*tls, stop, buffer, sizeof buffer); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout); // still waiting for the silent peer
    stop.raise();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get().status, IoResult::Status::Closed);

    // A peer's close alert ends the stream as Closed, not as a failure.
    StopSignal fresh;
    SSL_shutdown(server);
    const IoResult end = readExact(*tls, fresh, buffer, sizeof buffer);
    EXPECT_EQ(end.status, IoResult::Status::Closed);
}

TEST_F(TlsTransportTest, APeerThatIsNotTlsFailsTheHandshakeWithTheTlsError)
{
    auto tls = makeClient();
    const char garbage[] = "this is not a TLS server hello, not at all.....";
    std::thread peer([&] {
        uint8_t hello[512];
        if (::read(pair.far.get(), hello, sizeof hello) > 0) {
            ASSERT_EQ(::write(pair.far.get(), garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
        }
    });
    StopSignal stop;
    IoResult step;
    for (int i = 0; i < 100; ++i) {
        step = tls->handshake();
        if (step.status != IoResult::Status::WouldBlock)
            break;
        ASSERT_EQ(stop.wait(pair.near.get(), step.waitFor, 5000), StopSignal::Wait::Ready);
    }
    peer.join();
    EXPECT_EQ(step.status, IoResult::Status::Failed);
    EXPECT_EQ(step.tlsError, SSL_ERROR_SSL);
    EXPECT_LE(step.returned, 0);
}

} // namespace
