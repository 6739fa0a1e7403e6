/*
 * Tests EventBus, which posts wxThreadEvents carrying owned payloads, ints or strings to a target,
 * here a TestBus that queues them until drain() or drainUntil() hands them to handlers bound by
 * event id. Recorder and Counted let the tests see which handlers ran, in what order, and that
 * every payload is freed whether or not something handled it. Subscriptions binds a set of ids on
 * one object and unbinds them from the target it bound on. Budgets make a sender block in post()
 * or take() while its queued bytes, or all senders' bytes together, stand at their bounds; handing
 * events over or calling give() releases them.
 */
#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Counts live instances so tests can see that every payload is freed once.
struct Counted : public wxObject {
    // Static, so it is shared by all tests; a test that expects 0 relies on every earlier test
    // having freed its payloads.
    static int alive;
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() override { --alive; }
    int value;
};
int Counted::alive = 0;

struct Recorder {
    std::vector<std::string> calls;
    // True makes the handler call Skip(), so delivery goes on to handlers bound earlier; false
    // ends delivery at this one.
    bool skip = true;
    std::string name;
    void handle(wxThreadEvent& e)
    {
        // A payload of another type comes back as nullptr (see IntStringAndWrongPayloadType) and
        // is then recorded as "-".
        auto* p = EventBus::payload<Counted>(e);
        calls.push_back(name + ":" + (p ? std::to_string(p->value) : std::string("-")));
        if (skip)
            e.Skip();
    }
};

class EventBusTest : public ::testing::Test {
protected:
    // Declared before bus, so wx is initialised before the TestBus is built and torn down only
    // after it is destroyed.
    wxInitializer init;
    TestBus bus;
};

TEST_F(EventBusTest, PayloadIsFreedWhetherHandledOrNot)
{
    Recorder r;
    r.name = "r";
    EventBus::bind(&r, ThreadEventId::UseDevice, &Recorder::handle);
    EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(1));
    EventBus::post(ThreadEventId::Show, std::make_unique<Counted>(2)); // nothing bound
    // post() takes ownership, and both events sit queued in the bus until drain(), so both
    // payloads are still alive.
    EXPECT_EQ(Counted::alive, 2);
    bus.drain();
    // The Show event had no handler, yet its payload is freed at drain just like the handled one.
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(r.calls, std::vector<std::string>{"r:1"});
    EventBus::unbind(&r, ThreadEventId::UseDevice, &Recorder::handle);
}

TEST_F(EventBusTest, LastBoundRunsFirstAndSkipPassesOn)
{
    Recorder first, second;
    first.name = "first";
    second.name = "second";
    EventBus::bind(&first, ThreadEventId::ConnectionStateChange, &Recorder::handle);
    EventBus::bind(&second, ThreadEventId::ConnectionStateChange, &Recorder::handle);
    EventBus::post(ThreadEventId::ConnectionStateChange, std::make_unique<Counted>(7));
    bus.drain();
    // second was bound last and runs first; it skips, so first runs as well.
    EXPECT_EQ(second.calls, std::vector<std::string>{"second:7"});
    EXPECT_EQ(first.calls, std::vector<std::string>{"first:7"});

    second.skip = false; // ends delivery
    EventBus::post(ThreadEventId::ConnectionStateChange, std::make_unique<Counted>(8));
    bus.drain();
    EXPECT_EQ(second.calls.size(), 2u);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(Counted::alive, 0);
    EventBus::unbind(&first, ThreadEventId::ConnectionStateChange, &Recorder::handle);
    EventBus::unbind(&second, ThreadEventId::ConnectionStateChange, &Recorder::handle);
}

TEST_F(EventBusTest, SubscriptionsUnbindFromTheTargetTheyWereBoundOn)
{
    Recorder r;
    r.name = "r";
    TestBus other;
    EventBus::setTarget(&bus);
    {
        EventBus::Subscriptions<Recorder> subscriptions(
            &r, {{ThreadEventId::UseDevice, &Recorder::handle}, {ThreadEventId::Show, &Recorder::handle}});
        EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(1));
        // Built but not yet bound, so event 1 reaches no handler and r.calls stays empty.
        bus.drain(); // not bound yet
        subscriptions.bind();
        // A second bind() adds no second binding; otherwise each event below would be recorded
        // twice.
        subscriptions.bind(); // once only: one call per event below
        EXPECT_TRUE(subscriptions.bound());
        EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(2));
        EventBus::post(ThreadEventId::Show, std::make_unique<Counted>(3));
        bus.drain();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"r:2", "r:3"}));

        // Another target in the meantime: the end still unbinds from this bus.
        EventBus::setTarget(&other);
    }
    // The Subscriptions destructor unbound from bus even though the target had been switched to
    // other, so event 4 reaches no one and calls stays at 2.
    EventBus::setTarget(&bus);
    EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(4));
    bus.drain();
    EXPECT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(Counted::alive, 0);
}

TEST_F(EventBusTest, IntStringAndWrongPayloadType)
{
    int gotInt = 0;
    wxString gotText;
    bool wrongTypeIsNull = false;
    // Bound directly on bus, with the ThreadEventId converted by toInt as the event id that
    // EventBus posts under.
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { gotInt = e.GetInt(); }, toInt(ThreadEventId::CloseConnection));
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { gotText = e.GetString(); }, toInt(ThreadEventId::UserCommand));
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { wrongTypeIsNull = EventBus::payload<HostPortEvent>(e) == nullptr; },
             toInt(ThreadEventId::StopUsingDevice));
    EventBus::postInt(ThreadEventId::CloseConnection, -1);
    EventBus::postString(ThreadEventId::UserCommand, wxString::FromUTF8("LIST \xc3\xa4"));
    // A QualifiedAddressEvent goes to a handler that asks for HostPortEvent; the typed lookup
    // yields nullptr rather than a wrong cast.
    EventBus::post(ThreadEventId::StopUsingDevice, std::make_unique<QualifiedAddressEvent>(5, 3));
    bus.drain();
    EXPECT_EQ(gotInt, -1);
    EXPECT_EQ(gotText.utf8_string(), "LIST \xc3\xa4");
    EXPECT_TRUE(wrongTypeIsNull);
}

TEST_F(EventBusTest, EventsFromOtherThreadsKeepTheirOrder)
{
    std::vector<uint32_t> seen;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { seen.push_back(EventBus::payload<QualifiedAddressEvent>(e)->deviceAddress); },
             toInt(ThreadEventId::UseDevice));
    // Each thread is joined before the next starts, so the posts happen in the order 1 then 2, and
    // the queue must keep that order.
    std::thread([] { EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(1, 1)); }).join();
    std::thread([] { EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(2, 1)); }).join();
    bus.drain();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

// A sender's events stop where their bytes would pass its byte bound; a
// payload larger than the bound passes alone; freeing events lets it go on.
TEST_F(EventBusTest, ABudgetBoundsTheBytesThatOneSenderHasQueued)
{
    Recorder recorder;
    recorder.name = "r";
    EventBus::bind(&recorder, ThreadEventId::UseDevice, &Recorder::handle);
    auto budget = std::make_shared<EventBus::Budget>(1000, 1000);
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i)
            EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(i), budget, 300);
        EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(20), budget, 5000);
        EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(21), budget, 1);
    });
    const auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    ASSERT_TRUE(until([&] { return bus.pendingCount() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bus.pendingCount(), 3u) << "a fourth 300 bytes would pass 1000";
    EXPECT_EQ(budget->bytes(), 900u);
    // Only this one budget is in use, so the process-wide count equals its 900.
    EXPECT_EQ(EventBus::Budget::processBytes(), 900u);

    // The large one waits until the sender has nothing queued, then goes alone.
    ASSERT_TRUE(bus.drainUntil([&] { return recorder.calls.size() == 20; }));
    // After the 20 small events are handed over the budget is empty and the 5000-byte event goes
    // alone; the 1-byte event then waits behind it, since 5001 would pass 1000.
    ASSERT_TRUE(until([&] { return bus.pendingCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bus.pendingCount(), 1u);
    EXPECT_EQ(budget->bytes(), 5000u);
    ASSERT_TRUE(bus.drainUntil([&] { return recorder.calls.size() == 22; }));
    sender.join();
    bus.drain();
    EXPECT_EQ(recorder.calls.back(), "r:21");
    // Handing the events over returns their bytes, so both counts fall back to 0.
    EXPECT_EQ(budget->bytes(), 0u);
    EXPECT_EQ(EventBus::Budget::processBytes(), 0u);
    EXPECT_EQ(Counted::alive, 0);
    EventBus::unbind(&recorder, ThreadEventId::UseDevice, &Recorder::handle);
}

// All senders together stay within the process-wide bound, each within its
// own; giving bytes back lets the waiting go on, and opening a budget ends its
// sender's wait at either bound.
TEST_F(EventBusTest, BudgetsTogetherStayWithinTheProcessBound)
{
    // Four takes of a quarter fill the process-wide bound exactly.
    const size_t quarter = EventBus::Budget::kProcessBytes / 4;
    std::vector<std::shared_ptr<EventBus::Budget>> budgets;
    for (int i = 0; i < 3; ++i)
        budgets.push_back(std::make_shared<EventBus::Budget>(100, EventBus::Budget::kProcessBytes));
    std::atomic<int> taken{0};
    std::vector<std::thread> senders;
    for (auto& budget : budgets)
        senders.emplace_back([&, budget] {
            for (int i = 0; i < 4; ++i) {
                budget->take(quarter);
                ++taken;
            }
        });
    const auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    // Four quarters reach kProcessBytes; every further take must wait, which the pause below
    // checks.
    ASSERT_TRUE(until([&] { return taken == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(taken, 4) << "more than the process-wide bytes were taken";
    EXPECT_EQ(EventBus::Budget::processBytes(), EventBus::Budget::kProcessBytes);

    // Give back what was taken, a quarter at a time, by whichever budget took it.
    for (int round = 0; round < 4; ++round) {
        for (auto& budget : budgets) {
            // Give one quarter back from the first budget that holds one; exactly one waiting take
            // can then pass.
            if (budget->bytes() >= quarter) {
                budget->give(quarter);
                break;
            }
        }
        // taken rises by one per round: 5, 6, 7, then 8.
        ASSERT_TRUE(until([&] { return taken == 5 + round; })) << round;
    }
    EXPECT_EQ(EventBus::Budget::processBytes(), EventBus::Budget::kProcessBytes);
    // The three still waiting end their waits once their budgets are opened.
    for (auto& budget : budgets)
        budget->open();
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(taken, 12);
    for (auto& budget : budgets)
        budget->give(budget->bytes());
    EXPECT_EQ(EventBus::Budget::processBytes(), 0u);
}

} // namespace
