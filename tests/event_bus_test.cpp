#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <thread>
#include <vector>

namespace {

// Counts live instances so tests can see that every payload is freed once.
struct Counted : public wxObject {
    static int alive;
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() override { --alive; }
    int value;
};
int Counted::alive = 0;

struct Recorder {
    std::vector<std::string> calls;
    bool skip = true;
    std::string name;
    void handle(wxThreadEvent& e)
    {
        auto* p = EventBus::payload<Counted>(e);
        calls.push_back(name + ":" + (p ? std::to_string(p->value) : std::string("-")));
        if (skip)
            e.Skip();
    }
};

class EventBusTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(Counted::alive, 2);
    bus.drain();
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
        bus.drain(); // not bound yet
        subscriptions.bind();
        subscriptions.bind(); // once only: one call per event below
        EXPECT_TRUE(subscriptions.bound());
        EventBus::post(ThreadEventId::UseDevice, std::make_unique<Counted>(2));
        EventBus::post(ThreadEventId::Show, std::make_unique<Counted>(3));
        bus.drain();
        EXPECT_EQ(r.calls, (std::vector<std::string>{"r:2", "r:3"}));

        // Another target in the meantime: the end still unbinds from this bus.
        EventBus::setTarget(&other);
    }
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
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { gotInt = e.GetInt(); }, toInt(ThreadEventId::CloseConnection));
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { gotText = e.GetString(); }, toInt(ThreadEventId::UserCommand));
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) { wrongTypeIsNull = EventBus::payload<HostPortEvent>(e) == nullptr; },
             toInt(ThreadEventId::StopUsingDevice));
    EventBus::postInt(ThreadEventId::CloseConnection, -1);
    EventBus::postString(ThreadEventId::UserCommand, wxString::FromUTF8("LIST \xc3\xa4"));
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
    std::thread([] { EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(1, 1)); }).join();
    std::thread([] { EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(2, 1)); }).join();
    bus.drain();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
}

} // namespace
