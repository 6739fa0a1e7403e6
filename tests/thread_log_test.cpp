#include "core/ThreadLog.h"

#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <string>
#include <thread>

namespace {

const std::string kDroppedSuffix = " log records were dropped while the log was behind";

class ThreadLogTest : public ::testing::Test {
protected:
    // Writes `count` records "record <i>" from a thread of its own, which ends
    // before this returns; the main thread handles nothing meanwhile.
    static void writeFromThread(size_t first, size_t count)
    {
        std::thread writer([=] {
            for (size_t i = first; i < first + count; ++i)
                THREAD_LOG_MESSAGE("record %lu", static_cast<unsigned long>(i));
        });
        writer.join();
    }

    // The texts logged so far that start with "record ", as their numbers.
    std::vector<size_t> recordNumbers() const
    {
        std::vector<size_t> numbers;
        for (const auto& r : log.records())
            if (r.text.rfind("record ", 0) == 0)
                numbers.push_back(std::stoul(r.text.substr(7)));
        return numbers;
    }

    size_t droppedLines() const
    {
        size_t n = 0;
        for (const auto& r : log.records())
            if (r.text.size() > kDroppedSuffix.size()
                && r.text.compare(r.text.size() - kDroppedSuffix.size(), kDroppedSuffix.size(), kDroppedSuffix) == 0)
                ++n;
        return n;
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
};

TEST_F(ThreadLogTest, RecordsWaitingForTheMainThreadStopAtTheBoundAndTheDroppedOnesAreCounted)
{
    const size_t extra = 300;
    writeFromThread(0, ThreadLog::kPendingLimit + extra);
    // Nothing was handled: what waits is the bound, in a single queued event.
    EXPECT_EQ(ThreadLog::pending(), ThreadLog::kPendingLimit);
    EXPECT_LE(bus.pendingCount(), 1u);
    EXPECT_TRUE(recordNumbers().empty());

    bus.drain();
    wxLog::FlushActive();
    const std::vector<size_t> numbers = recordNumbers();
    ASSERT_EQ(numbers.size(), ThreadLog::kPendingLimit);
    for (size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i);
    // One line after them says how many went.
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, std::to_string(extra) + kDroppedSuffix);
    EXPECT_EQ(records.back().level, wxLOG_Warning);
    EXPECT_EQ(ThreadLog::pending(), 0u);

    // With room again, records arrive whole and nothing more is counted.
    writeFromThread(ThreadLog::kPendingLimit + extra, 5);
    bus.drain();
    wxLog::FlushActive();
    EXPECT_EQ(recordNumbers().size(), ThreadLog::kPendingLimit + 5);
    EXPECT_EQ(recordNumbers().back(), ThreadLog::kPendingLimit + extra + 4);
    EXPECT_EQ(droppedLines(), 1u);
}

TEST_F(ThreadLogTest, FlushLogsTheWaitingRecordsOnTheMainThreadWithoutTheEventLoop)
{
    // As at the end of the process: the main thread handles no more events.
    writeFromThread(0, 3);
    ASSERT_EQ(ThreadLog::pending(), 3u);
    ThreadLog::flush();
    wxLog::FlushActive();
    EXPECT_EQ(recordNumbers(), (std::vector<size_t>{0, 1, 2}));
    for (const auto& r : log.records())
        EXPECT_EQ(r.thread, wxThread::GetMainId());
    EXPECT_EQ(ThreadLog::pending(), 0u);
    EXPECT_EQ(droppedLines(), 0u);
    // The drain queued before is then empty.
    bus.drain();
    wxLog::FlushActive();
    EXPECT_EQ(recordNumbers().size(), 3u);
}

TEST_F(ThreadLogTest, ADrainLostWithItsTargetIsQueuedOnTheNextTarget)
{
    // A target that goes with its events undelivered, and the next one made
    // where it was (as one test's bus follows another's): the records that
    // waited, and those written later, still reach the main thread, whether
    // or not the bound had been reached.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "at the bound" : "below the bound");
        ThreadLog::flush();
        wxLog::FlushActive();
        const size_t before = recordNumbers().size();
        alignas(wxEvtHandler) unsigned char storage[sizeof(wxEvtHandler)];
        auto* gone = new (storage) wxEvtHandler;
        EventBus::setTarget(gone);
        const size_t first = full ? ThreadLog::kPendingLimit : 3;
        writeFromThread(0, first);
        EventBus::setTarget(nullptr);
        gone->~wxEvtHandler(); // its queued events are deleted, not delivered

        auto* next = new (storage) wxEvtHandler;
        EventBus::setTarget(next);
        writeFromThread(first, 2);
        next->ProcessPendingEvents();
        wxLog::FlushActive();
        EventBus::setTarget(&bus);
        next->~wxEvtHandler();
        const std::vector<size_t> numbers = recordNumbers();
        EXPECT_EQ(ThreadLog::pending(), 0u);
        EXPECT_EQ(numbers.size() - before, full ? first : first + 2);
        EXPECT_EQ(droppedLines(), full ? 1u : 0u);
    }
}

} // namespace
