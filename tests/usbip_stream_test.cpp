// One local USB/IP connection's two sides as the bridge uses them: the reader's
// buffered receive (UsbipStreamReader) and the bounded, whole writes of replies
// (UsbipSocket), over real UNIX socket pairs.

#include "usb/UsbipSocket.h"
#include "usb/UsbipStreamReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Pair {
    int ours = -1;
    int peer = -1;
    Pair()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            ours = ends[0];
            peer = ends[1];
        }
    }
    ~Pair()
    {
        if (ours >= 0)
            ::close(ours);
        if (peer >= 0)
            ::close(peer);
    }
};

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

bool writeAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- the reader ----

TEST(UsbipStreamReader, RequestsThatArriveTogetherAreTakenInOneReceiveAndHandedOutInOrder)
{
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    // Three requests in one write: a header alone, a header with 31 bytes of
    // OUT data, a header alone.
    const Bytes first = pattern(48, 1);
    const Bytes second = pattern(48 + 31, 2);
    const Bytes third = pattern(48, 3);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), third.begin(), third.end());
    ASSERT_TRUE(writeAll(pair.peer, all));

    UsbipStreamReader reader(pair.ours);
    Bytes got(48);
    ASSERT_EQ(reader.read(got.data(), 48), 48);
    EXPECT_EQ(got, first);
    // The rest came with the first receive.
    EXPECT_EQ(reader.buffered(), all.size() - 48);
    Bytes header(48);
    Bytes data(31);
    ASSERT_EQ(reader.read(header.data(), 48), 48);
    ASSERT_EQ(reader.read(data.data(), 31), 31);
    header.insert(header.end(), data.begin(), data.end());
    EXPECT_EQ(header, second);
    ASSERT_EQ(reader.read(got.data(), 48), 48);
    EXPECT_EQ(got, third);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(UsbipStreamReader, LargePartsArriveWholeAcrossManyWrites)
{
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    // Larger than the socket's buffer, written in pieces while the reader waits:
    // a small part through the buffer, then one straight into its place.
    const Bytes header = pattern(48, 9);
    const Bytes big = pattern(3 * 1048576 + 5, 4);
    std::thread writer([&] {
        writeAll(pair.peer, header);
        for (size_t at = 0; at < big.size(); at += 100000)
            writeAll(pair.peer, Bytes(big.begin() + static_cast<long>(at),
                                      big.begin() + static_cast<long>(std::min(big.size(), at + 100000))));
    });
    UsbipStreamReader reader(pair.ours, 4096);
    Bytes got(48);
    EXPECT_EQ(reader.read(got.data(), got.size()), 48);
    EXPECT_EQ(got, header);
    Bytes data(big.size());
    EXPECT_EQ(reader.read(data.data(), data.size()), static_cast<long>(big.size()));
    writer.join();
    EXPECT_TRUE(data == big);
}

struct EndCase {
    const char* name;
    size_t sent;     // bytes the peer sends before it closes
    size_t asked;    // the read's size
    long expected;   // its result
};

TEST(UsbipStreamReader, TheStreamsEndGivesWhatCameAsRecvWithWaitallDoes)
{
    const EndCase cases[] = {
        {"ends between requests", 0, 48, 0},
        {"ends inside a header", 20, 48, 20},
        {"ends inside a large part", 9000, 20000, 9000},
    };
    for (const EndCase& c : cases) {
        Pair pair;
        ASSERT_GE(pair.ours, 0);
        ASSERT_TRUE(writeAll(pair.peer, pattern(c.sent, 5)));
        ::shutdown(pair.peer, SHUT_WR);
        UsbipStreamReader reader(pair.ours, 4096);
        Bytes got(c.asked);
        EXPECT_EQ(reader.read(got.data(), got.size()), c.expected) << c.name;
        EXPECT_EQ(errno, 0) << c.name << ": an end is no failure";
        EXPECT_EQ(reader.read(got.data(), 1), 0) << c.name << ": nothing follows the end";
    }
}

TEST(UsbipStreamReader, AFailingReceiveIsMinusOneWithItsError)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    UsbipStreamReader reader(pipeEnds[0]);
    uint8_t byte = 0;
    EXPECT_EQ(reader.read(&byte, 1), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(UsbipStreamReader, AShutdownOfOurEndEndsAWaitingRead)
{
    // A header waits in poll, the rest of a large part in its receive: the
    // bridge's stop (a shutdown) ends both with what came.
    const EndCase cases[] = {
        {"waiting for a header", 0, 48, 0},
        {"waiting inside a large part", 9000, 20000, 9000},
    };
    for (const EndCase& c : cases) {
        Pair pair;
        ASSERT_GE(pair.ours, 0);
        ASSERT_TRUE(writeAll(pair.peer, pattern(c.sent, 3)));
        std::atomic<long> result{-2};
        std::thread waiting([&] {
            UsbipStreamReader reader(pair.ours, 4096);
            Bytes got(c.asked);
            result = reader.read(got.data(), got.size());
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(result.load(), -2) << c.name << ": the rest was not sent, the read waits";
        ::shutdown(pair.ours, SHUT_RDWR); // as the bridge's stop does
        waiting.join();
        EXPECT_EQ(result.load(), c.expected) << c.name;
    }
}

long voluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(UsbipStreamReader, APeerTakingOurRepliesDoesNotWakeTheWaitingReader)
{
    // On a UNIX stream socket the peer's every read of what we wrote wakes a
    // thread that waits in a plain receive on our end (Debian's 6.1 kernel
    // does; newer ones may not). The reader waits for incoming data only:
    // replies taken by the kernel cost it nothing.
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    std::atomic<pid_t> tid{0};
    std::atomic<long> result{-2};
    std::thread waiting([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        UsbipStreamReader reader(pair.ours);
        uint8_t header[48];
        result = reader.read(header, sizeof header);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(50ms); // the reader is asleep by now
    const long before = voluntarySwitches(tid);
    ASSERT_GE(before, 0);
    const int replies = 200;
    const Bytes reply = pattern(48 + 512, 6);
    Bytes taken(reply.size());
    for (int i = 0; i < replies; ++i) {
        ASSERT_TRUE(writeAll(pair.ours, reply));
        ASSERT_EQ(::recv(pair.peer, taken.data(), taken.size(), MSG_WAITALL), static_cast<long>(taken.size()));
    }
    const long after = voluntarySwitches(tid);
    EXPECT_EQ(result.load(), -2);
    EXPECT_LT(after - before, replies / 10) << "the reader woke for the peer's reads";
    ASSERT_TRUE(writeAll(pair.peer, pattern(48, 7)));
    waiting.join();
    EXPECT_EQ(result.load(), 48);
}

// ---- the bounded writes ----

TEST(UsbipSocketWrites, PartsOfAReplyArriveInOrderWithEmptyOnesSkipped)
{
    // Replies have up to three parts; any count goes out whole and in order.
    for (const size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{7}}) {
        Pair pair;
        ASSERT_GE(pair.ours, 0);
        UsbipSocket socket(pair.ours);
        pair.ours = -1;
        std::vector<Bytes> pieces;
        std::vector<iovec> parts;
        Bytes expected;
        for (size_t i = 0; i < count; ++i) {
            // Every third part is empty; one part is larger than the socket's buffer.
            pieces.push_back(pattern(i % 3 == 1 ? 0 : i == 2 ? 400000 : 48 + i, static_cast<uint8_t>(i)));
            expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
        }
        for (Bytes& piece : pieces)
            parts.push_back({piece.data(), piece.size()});
        Bytes received(expected.size());
        std::thread kernel([&] {
            ::recv(pair.peer, received.data(), received.size(), MSG_WAITALL);
        });
        EXPECT_EQ(socket.sendWhole(parts.data(), parts.size()), static_cast<long>(expected.size())) << count;
        kernel.join();
        EXPECT_TRUE(received == expected) << count;
    }
}

TEST(UsbipSocketWrites, AKernelThatTakesNothingEndsTheStreamAfterTheTimeout)
{
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    UsbipSocket socket(pair.ours, 1, 7, 4, 200ms);
    pair.ours = -1; // the socket owns it
    const Bytes reply = pattern(8 * 1048576, 8);
    const iovec parts[] = {{const_cast<uint8_t*>(reply.data()), reply.size()}};
    const long sent = socket.sendWhole(parts, 1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(sent, static_cast<long>(reply.size()));
    // The kernel's side reads what was taken, then the end: a cut reply is never followed by more.
    Bytes drained(1 << 16);
    long total = 0;
    for (;;) {
        const ssize_t n = ::recv(pair.peer, drained.data(), drained.size(), 0);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        total += n;
    }
    EXPECT_EQ(total, std::max(sent, 0L));
    EXPECT_EQ(socket.sendWhole(parts, 1), -1);
}

TEST(UsbipSocketWrites, ASlowKernelThatKeepsTakingGetsTheWholeReply)
{
    // The timeout bounds a wait without progress, not the whole reply.
    Pair pair;
    ASSERT_GE(pair.ours, 0);
    UsbipSocket socket(pair.ours, 1, 7, 4, 300ms);
    pair.ours = -1;
    const Bytes reply = pattern(8 * 1048576, 9);
    Bytes received;
    std::thread kernel([&] {
        Bytes chunk(1 << 16);
        while (received.size() < reply.size()) {
            const ssize_t n = ::recv(pair.peer, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                return;
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
            std::this_thread::sleep_for(10ms);
        }
    });
    const iovec parts[] = {{const_cast<uint8_t*>(reply.data()), 48}, {const_cast<uint8_t*>(reply.data()) + 48,
                                                                      reply.size() - 48}};
    EXPECT_EQ(socket.sendWhole(parts, 2), static_cast<long>(reply.size()));
    kernel.join();
    EXPECT_TRUE(received == reply);
}

} // namespace
