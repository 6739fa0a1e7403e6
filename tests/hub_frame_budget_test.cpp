// The memory of frames still arriving: the budget that long bodies share, and
// a body's block that grows with the bytes received rather than with the size
// its frame header announces.

#include "hub/FrameBudget.h"
#include "hub/PlainTransport.h"
#include "hub/StopSignal.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct SocketPair {
    SocketPair()
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near.reset(fds[0]);
            far.reset(fds[1]);
            fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK); // the transports wait in poll()
        }
    }
    UniqueFd near; // the reader's end
    UniqueFd far;  // the peer's end (blocking)
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool writeAllBytes(int fd, const uint8_t* bytes, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---- the shared budget ----

TEST(FrameBudgetTest, LongBodiesWaitInTurnAndAStopEndsAWait)
{
    FrameBudget budget(1000);
    StopSignal neverRaised;
    ASSERT_TRUE(budget.acquire(700, neverRaised, nullptr));
    EXPECT_EQ(budget.taken(), 700u);

    // 500 does not fit: it waits; 200 would fit but came later and waits behind it.
    std::atomic<int> order{0};
    std::atomic<int> bigServed{0};
    std::atomic<int> smallServed{0};
    auto big = std::async(std::launch::async, [&] {
        const bool got = budget.acquire(500, neverRaised, nullptr);
        bigServed = ++order;
        return got;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto small = std::async(std::launch::async, [&] {
        const bool got = budget.acquire(200, neverRaised, nullptr);
        smallServed = ++order;
        return got;
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(order.load(), 0) << "a later, smaller request overtook the first in line";

    // A waiter whose connection closes leaves the line with nothing taken.
    StopSignal closing;
    std::atomic<int> calls{0};
    auto closed = std::async(std::launch::async, [&] { return budget.acquire(100, closing, [&](bool) { ++calls; }); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
    closing.raise();
    budget.wakeAll();
    EXPECT_FALSE(closed.get());
    EXPECT_EQ(budget.waiting(), 2u);
    EXPECT_EQ(budget.taken(), 700u);

    // Room for the first in line only: it is served, the later one waits on.
    budget.release(200);
    EXPECT_TRUE(big.get());
    EXPECT_EQ(bigServed.load(), 1);
    EXPECT_EQ(budget.taken(), 1000u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(smallServed.load(), 0);
    EXPECT_EQ(budget.waiting(), 1u);
    budget.release(500);
    EXPECT_TRUE(small.get());
    EXPECT_EQ(smallServed.load(), 2);
    EXPECT_EQ(budget.taken(), 700u);
    budget.release(500);
    budget.release(200);
    EXPECT_EQ(budget.taken(), 0u);
}

TEST(FrameBudgetTest, AWaiterIsToldWhileItWaits)
{
    // Quiet, or woken often by the other connections (their closes, their
    // returns) without being served: told again and again either way, so that
    // the reader's silence is not taken for the hub's.
    for (const bool othersBusy : {false, true}) {
        SCOPED_TRACE(othersBusy ? "others wake it often" : "quiet");
        FrameBudget budget(100);
        StopSignal stop;
        ASSERT_TRUE(budget.acquire(100, stop, nullptr));
        std::atomic<int> calls{0};
        auto waiter = std::async(std::launch::async, [&] { return budget.acquire(1, stop, [&](bool) { ++calls; }); });
        ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
        const bool told = eventually(
            [&] {
                if (othersBusy)
                    budget.wakeAll();
                return calls.load() >= 2;
            },
            6s);
        EXPECT_TRUE(told) << calls.load() << " calls";
        budget.release(100);
        EXPECT_TRUE(waiter.get());
    }
}

// ---- a body's block ----

// The reader side of a socket pair with its own budget.
struct BodyReader {
    explicit BodyReader(size_t shared = FrameBudget::kSharedBytes) : budget(shared), body(budget) {}
    SocketPair pair;
    PlainTransport transport{pair.near.get(), MSG_WAITALL};
    StopSignal stop;
    FrameBudget budget;
    FrameBody body;
};

TEST(FrameBodyTest, BodiesArrivingInSmallPiecesAreReadExactlyWithMemoryThatFollowsTheBytes)
{
    struct Case {
        const char* name;
        uint32_t size;
        size_t piece;
    } cases[] = {
        {"tiny", 1, 1},
        {"one piece", 100, 100},
        {"the allowance", static_cast<uint32_t>(FrameBudget::kAllowance), 1000},
        {"just over the allowance", static_cast<uint32_t>(FrameBudget::kAllowance) + 1, 997},
        {"the largest frame", kMaxFrameBytes, 4093},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        BodyReader r;
        ASSERT_TRUE(r.pair.far.valid());
        std::vector<uint8_t> bytes(c.size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        FrameHeader frame;
        frame.uncompressedSize = c.size; // the body is the message

        std::atomic<size_t> offered{0};
        std::thread peer([&] {
            for (size_t at = 0; at < bytes.size(); at += c.piece) {
                const size_t n = std::min(c.piece, bytes.size() - at);
                offered += n;
                if (!writeAllBytes(r.pair.far.get(), bytes.data() + at, n))
                    return;
            }
        });
        std::atomic<bool> reading{true};
        size_t worst = 0; // held bytes beyond what the bytes offered so far allow
        std::thread watch([&] {
            while (reading) {
                // The block first, then the bytes offered, which are never fewer
                // than those received when the block was seen.
                const size_t held = r.budget.heldBytes();
                const size_t sent = offered.load();
                const size_t allowed = std::max(FrameBody::kFirstPiece, 2 * sent);
                if (held > allowed)
                    worst = std::max(worst, held - allowed);
                std::this_thread::sleep_for(200us);
            }
        });
        const IoResult result = r.body.read(r.transport, r.stop, frame, nullptr);
        reading = false;
        watch.join();
        peer.join();
        ASSERT_EQ(result.status, IoResult::Status::Done) << c.name;
        EXPECT_EQ(worst, 0u) << c.name << ": the block ran ahead of the bytes received";
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.body.data())) << c.name;
        const size_t share = c.size > FrameBudget::kAllowance ? c.size : 0u;
        EXPECT_EQ(r.budget.taken(), share) << c.name;

        // Handed on as the message, the block is exactly the body, and a long
        // one keeps its share until it has been handled.
        FrameShare held = r.body.takeShare();
        EXPECT_EQ(held.bytes(), share) << c.name;
        HubMessage message = r.body.take();
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(r.budget.taken(), share) << c.name;
        EXPECT_EQ(r.budget.heldBytes(), 0u) << c.name;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), message.get())) << c.name;
        held.reset();
        EXPECT_EQ(r.budget.taken(), 0u) << c.name;
    }
}

TEST(FrameBodyTest, AnAnnouncedBodyThatNeverArrivesHoldsOnlyWhatArrivedAndIsReturnedAtTheStop)
{
    for (const uint32_t announced : {kMaxFrameBytes, static_cast<uint32_t>(FrameBudget::kAllowance) - 1}) {
        BodyReader r;
        FrameHeader frame;
        frame.uncompressedSize = announced;
        const std::vector<uint8_t> some(1000, 0x55);
        ASSERT_TRUE(writeAllBytes(r.pair.far.get(), some.data(), some.size()));
        auto reading = std::async(std::launch::async, [&] { return r.body.read(r.transport, r.stop, frame, nullptr); });
        ASSERT_TRUE(eventually([&] { return r.budget.heldBytes() != 0; })) << announced;
        std::this_thread::sleep_for(50ms);
        EXPECT_LE(r.budget.heldBytes(), FrameBody::kFirstPiece) << announced;
        EXPECT_EQ(r.budget.taken(), announced > FrameBudget::kAllowance ? announced : 0u) << announced;

        r.stop.raise();
        EXPECT_EQ(reading.get().status, IoResult::Status::Closed) << announced;
        r.body.release();
        EXPECT_EQ(r.budget.taken(), 0u) << announced;
        EXPECT_EQ(r.budget.heldBytes(), 0u) << announced;
    }
}

// A frame whose message is longer than the allowance takes the message's
// share with the body's, before reading; the message keeps it after the body
// is done, until whoever handles the message gives it back.
TEST(FrameBodyTest, ALongMessageTakesItsShareBeforeItsBodyAndKeepsItUntilHandled)
{
    const uint32_t over = static_cast<uint32_t>(FrameBudget::kAllowance) + 1;
    const uint32_t at = static_cast<uint32_t>(FrameBudget::kAllowance);
    struct Case {
        const char* name;
        uint32_t compressedSize;
        uint32_t uncompressedSize;
        size_t takenWhileRead;
        size_t message;
    } cases[] = {
        {"short, uncompressed", 0, 100, 0, 0},
        {"long, uncompressed", 0, over, over, over},
        {"short body of a long message", 1000, kMaxFrameBytes, kMaxFrameBytes, kMaxFrameBytes},
        {"long body of a long message", over, kMaxFrameBytes, size_t{over} + kMaxFrameBytes, kMaxFrameBytes},
        {"long body of a message of the allowance", over, at, over, 0},
    };
    for (const Case& c : cases) {
        BodyReader r;
        FrameHeader frame;
        frame.compressedSize = c.compressedSize;
        frame.uncompressedSize = c.uncompressedSize;
        const std::vector<uint8_t> bytes(frame.bodySize(), 0x5A);
        std::thread peer([&] { writeAllBytes(r.pair.far.get(), bytes.data(), bytes.size()); });
        const IoResult result = r.body.read(r.transport, r.stop, frame, nullptr);
        peer.join();
        ASSERT_EQ(result.status, IoResult::Status::Done) << c.name;
        EXPECT_EQ(r.budget.taken(), c.takenWhileRead) << c.name;
        FrameShare share = r.body.takeShare();
        EXPECT_EQ(share.bytes(), c.message) << c.name;
        r.body.finish();
        EXPECT_EQ(r.budget.taken(), c.message) << c.name << ": the body's share is back, the message's is not";
        FrameShare moved = std::move(share);
        EXPECT_EQ(share.bytes(), 0u) << c.name;
        moved.reset();
        EXPECT_EQ(r.budget.taken(), 0u) << c.name;
    }
}

TEST(FrameBodyTest, ALongBodyWaitsForTheBudgetWithoutReadingAndAShortOneDoesNot)
{
    // Room for one largest frame: a second connection's long body waits,
    // reading nothing, while its short bodies would not.
    BodyReader first(kMaxFrameBytes);
    FrameHeader big;
    big.compressedSize = kMaxFrameBytes;
    big.uncompressedSize = kMaxFrameBytes;
    auto firstRead = std::async(std::launch::async, [&] { return first.body.read(first.transport, first.stop, big, nullptr); });
    ASSERT_TRUE(eventually([&] { return first.budget.taken() == kMaxFrameBytes; }));

    SocketPair pair;
    PlainTransport transport(pair.near.get(), MSG_WAITALL);
    StopSignal stop;
    FrameBody second(first.budget);
    const std::vector<uint8_t> bytes(1000, 0x33);
    ASSERT_TRUE(writeAllBytes(pair.far.get(), bytes.data(), bytes.size()));
    FrameHeader small;
    small.uncompressedSize = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(second.read(transport, stop, small, nullptr).status, IoResult::Status::Done);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), second.data()));
    second.finish();

    FrameHeader secondBig = big;
    secondBig.compressedSize = static_cast<uint32_t>(FrameBudget::kAllowance) + 1;
    auto secondRead = std::async(std::launch::async, [&] { return second.read(transport, stop, secondBig, nullptr); });
    ASSERT_TRUE(eventually([&] { return first.budget.waiting() == 1; }));
    // It reads nothing while it waits: what the peer sends stays in the socket.
    ASSERT_TRUE(writeAllBytes(pair.far.get(), bytes.data(), bytes.size()));
    std::this_thread::sleep_for(50ms);
    int queued = 0;
    ASSERT_EQ(ioctl(pair.near.get(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, static_cast<int>(bytes.size()));

    // The first connection closes mid-frame: its share goes to the waiter.
    first.stop.raise();
    EXPECT_EQ(firstRead.get().status, IoResult::Status::Closed);
    first.body.release();
    ASSERT_TRUE(eventually([&] { return first.budget.waiting() == 0; }));
    // The body's share and its message's, within the whole budget.
    EXPECT_EQ(first.budget.taken(),
              std::min<size_t>(size_t{secondBig.compressedSize} + secondBig.uncompressedSize, kMaxFrameBytes));
    stop.raise();
    first.budget.wakeAll();
    EXPECT_EQ(secondRead.get().status, IoResult::Status::Closed);
    second.release();
    EXPECT_EQ(first.budget.taken(), 0u);
}

} // namespace
