#include "hub/LinuxLookupService.h"
#include "hub/LookupService.h"
#include "hub/ManualLookupService.h"
#include "hub/ReverseLookupService.h"

#include "lookup_test_support.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <sys/socket.h>

namespace {

// Records which operation the control handler called, in a log shared by all.
class FakeLookup : public LookupService {
public:
    FakeLookup(const wxString& name, std::vector<std::string>* calls) : LookupService(nullptr, name, name, true), log(calls) {}
    void start() override { log->push_back(getName().utf8_string() + ":start"); }
    void stop() override { log->push_back(getName().utf8_string() + ":stop"); }
    void refresh() override { log->push_back(getName().utf8_string() + ":refresh"); }
    std::vector<std::string>* log;
};

class LookupControlTest : public ::testing::Test {
protected:
    wxInitializer init;
    TestBus bus;
};

struct ControlCase {
    const char* lookupName;
    int command;
    std::vector<std::string> expected;
};

TEST_F(LookupControlTest, CommandsReachTheNamedLookupOrAllLastCreatedFirst)
{
    const std::vector<ControlCase> cases = {
        {"", LookupCommandStart, {"Reverse:start", "Manual:start", "Bonjour SSL:start", "Bonjour:start"}},
        {"", LookupCommandStop, {"Reverse:stop", "Manual:stop", "Bonjour SSL:stop", "Bonjour:stop"}},
        {"", LookupCommandRefresh, {"Reverse:refresh", "Manual:refresh", "Bonjour SSL:refresh", "Bonjour:refresh"}},
        {"Reverse", LookupCommandStart, {"Reverse:start"}},
        {"Bonjour", LookupCommandStop, {"Bonjour:stop"}},
        {"Bonjour SSL", LookupCommandRefresh, {"Bonjour SSL:refresh"}},
        {"bonjour", LookupCommandStart, {}},
        {"Nobody", LookupCommandStart, {}},
        {"", 3, {}},
        {"Manual", -1, {}},
    };
    int reachedEnd = 0;
    // Bound before the lookups, so it runs last: shows that every lookup passed the event on.
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++reachedEnd; }, toInt(ThreadEventId::LookupStateControl));
    std::vector<std::string> calls;
    FakeLookup bonjour("Bonjour", &calls), ssl("Bonjour SSL", &calls), manual("Manual", &calls),
        reverse("Reverse", &calls);
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(std::string(c.lookupName) + "/" + std::to_string(c.command));
        calls.clear();
        const int before = reachedEnd;
        EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>(c.lookupName, c.command));
        bus.drain();
        EXPECT_EQ(calls, c.expected);
        EXPECT_EQ(reachedEnd, before + 1);
    }
}

TEST_F(LookupControlTest, DestroyedLookupNoLongerReceivesCommands)
{
    std::vector<std::string> calls;
    auto gone = std::make_unique<FakeLookup>("Manual", &calls);
    FakeLookup kept("Reverse", &calls);
    gone.reset();
    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("", LookupCommandStart));
    bus.drain();
    EXPECT_EQ(calls, std::vector<std::string>{"Reverse:start"});
}

TEST_F(LookupControlTest, AnnouncementCarriesLookupNameAndSocket)
{
    AnnouncementRecorder recorder;
    std::vector<std::string> calls;
    FakeLookup fake("Reverse", &calls);
    fake.postLookupStateChange("h", 5, "id");
    fake.postLookupStateChange("h", 5, "id"); // found twice: announced twice
    bus.drain();
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].socketFd, -1);
    EXPECT_EQ(recorder.seen[0].lookupName, "Reverse");
    EXPECT_EQ(recorder.seen[0].host, "h");
    EXPECT_EQ(recorder.seen[0].port, 5);
    EXPECT_EQ(recorder.seen[0].identity, "id");
}

// The socket of an announcement that nobody takes is closed with the payload; a
// taken one stays open for its new owner.
TEST_F(LookupControlTest, UntakenSocketIsClosedTakenSocketIsNot)
{
    std::vector<std::string> calls;
    FakeLookup fake("Reverse", &calls);
    int untaken[2];
    int taken[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, untaken), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, taken), 0);
    fake.postLookupStateChange(untaken[0], "h", 1, "h");
    bus.drain(); // nothing bound: the event is dropped
    char byte = 0;
    EXPECT_EQ(read(untaken[1], &byte, 1), 0) << "peer must see the socket closed";

    {
        AnnouncementRecorder recorder; // takes the socket
        fake.postLookupStateChange(taken[0], "h", 1, "h");
        bus.drain();
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0].socketFd, taken[0]);
        EXPECT_EQ(write(taken[0], "x", 1), 1);
        EXPECT_EQ(read(taken[1], &byte, 1), 1);
    } // the recorder closes what it took
    close(untaken[1]);
    close(taken[1]);
}

// Real lookups behind the control channel: only their own names act on them.
TEST_F(LookupControlTest, RealLookupsActOnTheirOwnNames)
{
    std::string why;
    if (!enterPrivateNetwork(&why))
        GTEST_SKIP() << why; // the DNS-SD lookups would browse the host's network
    TempConfig cfg;
    cfg.get()->write("/General/AutoFind", false);
    cfg.get()->write("/General/ReverseLookupPort", 17573L);
    CaptureLog log;
    LinuxLookupService bonjour(cfg.get(), "Bonjour", "Bonjour", "_korbl._tcp", true);
    LinuxLookupService ssl(cfg.get(), "Bonjour SSL", "Bonjour SSL", "_ssl_korbl._tcp", true);
    ManualLookupService manual(cfg.get());
    ReverseLookupService reverse(cfg.get(), false);
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
    EXPECT_EQ(reverse.getState(), LookupService::StateStopped);

    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("Reverse", LookupCommandStart));
    bus.drain();
    EXPECT_EQ(reverse.getState(), LookupService::StateRunning);
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
    EXPECT_EQ(ssl.getState(), LookupService::StateStopped);

    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("Bonjour SSL", LookupCommandStart));
    bus.drain();
    EXPECT_EQ(ssl.getState(), LookupService::StateRunning);
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
    EXPECT_TRUE(log.contains("Auto-find using Bonjour SSL - on"));
    EXPECT_FALSE(log.contains("Auto-find using Bonjour - on"));

    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("", LookupCommandStop));
    bus.drain();
    EXPECT_EQ(reverse.getState(), LookupService::StateStopped);
    EXPECT_EQ(ssl.getState(), LookupService::StateStopped);
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
    EXPECT_EQ(log.count("Auto-find using Bonjour SSL - off"), 1u);
    EXPECT_EQ(log.count("Auto-find using Bonjour - off"), 0u); // stop on a stopped lookup logs nothing
}

} // namespace
