/*
 * Checks the manual hub lookup against a throwaway configuration. Each test writes a
 * comma-separated list under one settings key, builds a ManualLookupService over it, drains the
 * test bus, then compares what AnnouncementRecorder saw with what the key holds. Adds and removes
 * go either through the service's static helpers, as listAfter does, or through CommandProcessor
 * requests. Those requests change the stored list before they reply, while the announcements wait
 * in the bus. Nothing reaches the recorder until a drain follows construction, refresh or a posted
 * event.
 */
#include "hub/ManualLookupService.h"

#include "app/CommandProcessor.h"
#include "app/Mirror.h"

#include "lookup_test_support.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <chrono>
#include <thread>

namespace {

// Tests read this key back to see what the service and the command processor stored.
const char* const Key = "/Settings/ManualHubs";

// A configuration whose list is written through the wrapper (so blanks survive).
std::unique_ptr<TempConfig> withList(const std::string& list)
{
    auto cfg = std::make_unique<TempConfig>();
    // An empty string writes nothing, so the key starts out unwritten.
    if (!list.empty())
        cfg->get()->write(Key, wxString::FromUTF8(list.c_str()));
    return cfg;
}

// Members are built in declaration order, so wxWidgets is initialized before the bus and the
// recorder, and torn down after them.
class ManualLookupTest : public ::testing::Test {
protected:
    // A lookup over the list, its announcements at construction delivered and
    // forgotten, adds or removes host:port as the command thread does (an add
    // that is taken is then announced by the main thread); the list stored
    // afterwards, as the configuration holds it.
    std::string listAfter(const char* list, ThreadEventId event, const char* host, int port)
    {
        auto cfg = withList(list);
        ManualLookupService manual(cfg->get());
        // Construction announces the stored entries; draining and clearing here leaves the
        // recorder holding only what the add or remove causes.
        bus.drain();
        recorder.seen.clear();
        if (event == ThreadEventId::ManualHubAdd) {
            // Only an Added result is posted, so any refusal or duplicate leaves the bus empty,
            // which the add cases check as no announcement.
            if (ManualLookupService::addManualHub(*cfg->get(), host, port) == ManualLookupService::AddResult::Added)
                EventBus::post(event, std::make_unique<HostPortEvent>(host, port));
        } else {
            // Nothing is posted for a removal, so the remove cases can expect an empty recorder.
            ManualLookupService::removeManualHub(*cfg->get(), host, port);
        }
        bus.drain();
        // "<absent>" tells a missing key apart from a list emptied to "".
        return cfg->get()->readString(Key, "<absent>").utf8_string();
    }

    wxInitializer init;
    TestBus bus;
    AnnouncementRecorder recorder;
};

struct LoadCase {
    const char* name;
    const char* list;
    // Each Announcement is braced as socket fd, host, port, lookup name and identity, the order
    // the checks below read them.
    std::vector<Announcement> expected;
};

TEST_F(ManualLookupTest, ConstructionAnnouncesEveryReadableEntry)
{
    // Port rules traced on one case: "hub1:80,noport,hub2:abc,[::1]" gives three hubs, hub2 is
    // dropped for its letters, and noport and [::1] get 17575; identity is the entry text exactly
    // as written.
    const std::vector<LoadCase> cases = {
        {"empty list", "", {}},
        {"an entry without a port has the default one; letters for a port are skipped",
         "hub1:80,noport,hub2:abc,[::1]",
         {{-1, "hub1", 80, "Manual", "hub1:80"},
          {-1, "noport", 17575, "Manual", "noport"},
          {-1, "[::1]", 17575, "Manual", "[::1]"}}},
        {"host with colons is split at the last colon", "fe80::1:17575",
         {{-1, "fe80::1", 17575, "Manual", "fe80::1:17575"}}},
        {"empty host is skipped", ":5,a:1", {{-1, "a", 1, "Manual", "a:1"}}},
        {"empty pieces between commas", ",,a:1,", {{-1, "a", 1, "Manual", "a:1"}}},
        {"hand-written capitals kept", "MyHub:80", {{-1, "MyHub", 80, "Manual", "MyHub:80"}}},
        {"blanks belong to the entry", " b :2", {{-1, " b ", 2, "Manual", " b :2"}}},
        {"port out of range or negative is skipped", "a:65536,b:-1,c:99999999999,e:0,d:65535",
         {{-1, "d", 65535, "Manual", "d:65535"}}},
        {"order kept", "x:1,y:2", {{-1, "x", 1, "Manual", "x:1"}, {-1, "y", 2, "Manual", "y:2"}}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder lives across loop rounds, so each case starts it empty.
        recorder.seen.clear();
        auto cfg = withList(c.list);
        ManualLookupService manual(cfg->get());
        bus.drain();
        ASSERT_EQ(recorder.seen.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(recorder.seen[i].socketFd, -1);
            EXPECT_EQ(recorder.seen[i].host, c.expected[i].host);
            EXPECT_EQ(recorder.seen[i].port, c.expected[i].port);
            EXPECT_EQ(recorder.seen[i].lookupName, "Manual");
            EXPECT_EQ(recorder.seen[i].identity, c.expected[i].identity);
        }
    }
}

struct AddCase {
    const char* name;
    const char* list;
    const char* host;
    int port;
    const char* expectedList;
    // True means exactly one announcement is expected after the add; false means none.
    bool announced;
};

TEST_F(ManualLookupTest, AddStoresLowerCasedEntryAndAnnouncesOnce)
{
    // Duplicates are found by lower-casing the new entry and comparing whole stored entries
    // exactly: "xmyhub:80" and hand-written "MyHub:80" do not match "myhub:80", while a stored
    // entry without a port matches the add at 17575.
    const std::vector<AddCase> cases = {
        {"first entry", "", "MyHub", 80, "myhub:80", true},
        {"appended with a comma", "a:1", "b", 2, "a:1,b:2", true},
        {"listed already, other capitals", "myhub:80", "MYHUB", 80, "myhub:80", false},
        {"part of a longer listed entry", "xmyhub:80", "myhub", 80, "xmyhub:80,myhub:80", true},
        {"hand-written capitals never match", "MyHub:80", "myhub", 80, "MyHub:80,myhub:80", true},
        {"same host, other port", "a:1", "a", 10, "a:1,a:10", true},
        {"host with a comma is refused", "a:1", "b,c", 2, "a:1", false},
        {"listed without its port", "a:1,myhub", "MyHub", 17575, "a:1,myhub", false},
        {"listed without its port, other port", "myhub", "myhub", 80, "myhub,myhub:80", true},
        {"listed in brackets without its port", "[::1]", "[::1]", 17575, "[::1]", false},
        {"control character is refused", "a:1", "b\x1b[2J", 2, "a:1", false},
        {"empty host is refused", "a:1", "", 2, "a:1", false},
        {"blank host is refused", "a:1", "  ", 2, "a:1", false},
        {"port 0 is refused", "a:1", "b", 0, "a:1", false},
        {"port above 65535 is refused", "a:1", "b", 65536, "a:1", false},
        {"negative port is refused", "", "b", -1, "", false},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listAfter(c.list, ThreadEventId::ManualHubAdd, c.host, c.port), c.expectedList);
        if (c.announced) {
            ASSERT_EQ(recorder.seen.size(), 1u);
            EXPECT_EQ(recorder.seen[0].host, c.host); // as given, not lower-cased
            EXPECT_EQ(recorder.seen[0].port, c.port);
            // The identity is the lower-cased entry, e.g. MyHub and 80 give "myhub:80", even
            // though the host above keeps its capitals.
            EXPECT_EQ(recorder.seen[0].identity, wxString::Format("%s:%d", c.host, c.port).Lower().utf8_string());
            EXPECT_EQ(recorder.seen[0].lookupName, "Manual");
        } else {
            EXPECT_TRUE(recorder.seen.empty());
        }
    }
}

struct RemoveCase {
    const char* name;
    const char* list;
    const char* host;
    int port;
    const char* expectedList;
};

TEST_F(ManualLookupTest, RemoveEmptiesMatchingEntriesAndTidiesCommas)
{
    // The given host is lower-cased but stored entries are not, so "B" removes b:2 while "a"
    // leaves "A:1"; tidying is one pass, so "a:1,,,b:2" without b:2 keeps one trailing comma.
    const std::vector<RemoveCase> cases = {
        {"only entry", "a:1", "a", 1, ""},
        {"first", "a:1,b:2,c:3", "a", 1, "b:2,c:3"},
        {"middle", "a:1,b:2,c:3", "B", 2, "a:1,c:3"},
        {"last", "a:1,b:2,c:3", "c", 3, "a:1,b:2"},
        {"part of another entry stays whole", "a:10,a:1", "a", 1, "a:10"},
        {"not listed", "a:1,b:2", "z", 9, "a:1,b:2"},
        {"hand-written capitals never match", "A:1", "a", 1, "A:1"},
        {"duplicates all go", "a:1,b:2,a:1", "a", 1, "b:2"},
        {"empty pieces left by hand: one pass", "a:1,,,b:2", "b", 2, "a:1,"},
        {"entry without its port, by the default port", "a:1,hub,b:2", "HUB", 17575, "a:1,b:2"},
        {"entry without its port, other port stays", "hub", "hub", 80, "hub"},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listAfter(c.list, ThreadEventId::ManualHubRemove, c.host, c.port), c.expectedList);
        EXPECT_TRUE(recorder.seen.empty()); // removing announces nothing
    }
}

TEST_F(ManualLookupTest, RemoveAllTakesOutEveryEntryAndPostsOneRemovalEach)
{
    // The blank piece and trailing comma give five real entries; B:2 and c:x are the ones the
    // per-entry removal cannot match.
    auto cfg = withList("a:1,B:2,,noport,[::1],c:x,");
    std::vector<std::string> removals;
    // Bound before the service, so this handler sees each removal posted; Skip lets the event go
    // on to other handlers.
    bus.Bind(wxEVT_THREAD,
             [&](wxThreadEvent& e) {
                 const auto* hub = EventBus::payload<HostPortEvent>(e);
                 removals.push_back(hub->host.utf8_string() + ":" + std::to_string(hub->port));
                 e.Skip();
             },
             toInt(ThreadEventId::ManualHubRemove));
    ManualLookupService manual(cfg->get());
    Mirror mirror;
    CommandProcessor processor(cfg->get(), mirror, false, true, "tazclient");
    // An empty reply means the command succeeded.
    EXPECT_EQ(processor.processRequest("MANUAL HUB REMOVE ALL"), "");
    // Taken out before the reply; the connection manager is told of each.
    EXPECT_EQ(cfg->get()->readString(Key, "<absent>"), "B:2,c:x");
    bus.drain();
    // One removal per real entry in list order; an entry without a port is posted with 17575 and
    // an unreadable port with 0.
    EXPECT_EQ(removals, (std::vector<std::string>{"a:1", "B:2", "noport:17575", "[::1]:17575", "c:0"}));
}

TEST_F(ManualLookupTest, StartAndRefreshAnnounceAgainStopDoesNothing)
{
    auto cfg = withList("a:1,b:2");
    ManualLookupService manual(cfg->get());
    bus.drain();
    EXPECT_EQ(recorder.seen.size(), 2u);
    // Refresh and Start each announce both entries again, while Stop and the value 7 add nothing:
    // 2 + 2 + 2 = 6.
    for (int command : {int(LookupCommandRefresh), int(LookupCommandStop), int(LookupCommandStart), 7})
        EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("", command));
    bus.drain();
    ASSERT_EQ(recorder.seen.size(), 6u);
    // The last announcement is b:2, the end of the Start round, so list order holds on every pass.
    EXPECT_EQ(recorder.seen[5].identity, "b:2");
}

TEST_F(ManualLookupTest, UnbindsOnDestruction)
{
    TempConfig cfg;
    {
        ManualLookupService manual(cfg.get());
    }
    // The key now holds an entry, so a handler still bound after destruction would have something
    // to announce.
    cfg.get()->write(Key, "a:1");
    EventBus::post(ThreadEventId::ManualHubAdd, std::make_unique<HostPortEvent>("a", 1));
    bus.drain();
    EXPECT_TRUE(recorder.seen.empty());
}

// One hub entry as typed after "MANUAL HUB ADD," and as found in the stored list.
struct EntryCase {
    std::string text;
    std::string reply;      // to MANUAL HUB ADD
    const char* added;      // the entry the command stores, nullptr when it is refused
    std::string loadedHost; // the hub the stored text announces, empty when it is skipped
    // Port announced from the stored text; unused when loadedHost is empty.
    int loadedPort;
    bool logged; // a refused add is logged ("not added")
};

const std::string invalid = "Error, invalid address";
const std::string tooLong = "Error, address too long";
// 5 + 248 = 253 bytes, the longest host accepted; each too-long case below adds one byte to it.
const std::string longestHost = "long-" + std::string(248, 'h');
const std::string longestEntry = longestHost + ":80";
const std::string longestBracketed = "[" + longestHost + "]:80";

// Stored "::1" splits at its last colon into host ":" and port 1, which is why that case loads
// differently from how the add stores it.
const std::vector<EntryCase> entryCases = {
    {"", invalid, nullptr, "", 0, true},
    {"   ", invalid, nullptr, "", 0, true},
    {":17575", invalid, nullptr, "", 0, true},
    {" :80", invalid, nullptr, "", 0, true},
    {"[]:80", invalid, nullptr, "", 0, true},
    {"host:0", invalid, nullptr, "", 0, true},
    {"host:65536", invalid, nullptr, "", 0, true},
    {"host:99999", invalid, nullptr, "", 0, true},
    {"host:-1", invalid, nullptr, "", 0, true},
    {"host:abc", invalid, nullptr, "", 0, true},
    {"host:80x", invalid, nullptr, "", 0, true},
    {"host:", invalid, nullptr, "", 0, true},
    {"[::1]:0", invalid, nullptr, "", 0, true},
    // No host name holds a control character (C0 or DEL); the text is not logged.
    {"ev\x1b]0;x\x07il\x1b[2J:1234", invalid, nullptr, "", 0, false},
    {"Evil\x1b[2J\rHub", invalid, nullptr, "", 0, false},
    {"a\x7f" "b:80", invalid, nullptr, "", 0, false},
    {"tab\there:80", invalid, nullptr, "", 0, false},
    {"\x01host", invalid, nullptr, "", 0, false},
    // No longer than a host name can be: 253 bytes, brackets not counted.
    {"h" + longestEntry, tooLong, nullptr, "", 0, false},
    {"[x" + longestHost + "]", tooLong, nullptr, "", 0, false},
    {"[h" + longestHost + "]:80", tooLong, nullptr, "", 0, false},
    {longestEntry, "", longestEntry.c_str(), longestHost, 80, false},
    {longestBracketed, "", longestBracketed.c_str(), "[" + longestHost + "]", 80, false},
    // Without a port: the default one, whether added or stored.
    {"host", "", "host:17575", "host", 17575, false},
    {"[::1]", "", "[::1]:17575", "[::1]", 17575, false},
    {"::1", "", "::1:17575", ":", 1, false}, // stored: split at the last colon
    {"host:1", "", "host:1", "host", 1, false},
    {"host:65535", "", "host:65535", "host", 65535, false},
    {"[::1]:17575", "", "[::1]:17575", "[::1]", 17575, false},
    {"127.0.0.1:17575", "", "127.0.0.1:17575", "127.0.0.1", 17575, false},
};

// Trimmed on both sides, so spaces alone count as blank.
bool blank(const std::string& text) { return wxString::FromUTF8(text).Trim(true).Trim(false).empty(); }

// How a skipped entry is quoted in its log line.
std::string quoted(const std::string& entry) { return entry.size() <= 80 ? entry : entry.substr(0, 80) + "..."; }

TEST_F(ManualLookupTest, HubsThatCanNeverConnectAreRefusedByTheCommandAndSkippedInTheList)
{
    CaptureLog log;
    Mirror mirror;
    for (const EntryCase& c : entryCases) {
        SCOPED_TRACE("added: \"" + c.text + "\"");
        // A fresh configuration for each entry, so earlier adds cannot make a later one a
        // duplicate.
        auto cfg = withList("");
        ManualLookupService manual(cfg->get());
        CommandProcessor processor(cfg->get(), mirror, false, true, "tazclient");
        bus.drain();
        recorder.seen.clear();
        // Lines logged before this request, so only this add's log lines are counted.
        const size_t errorsBefore = log.lines().size();
        const wxString reply = processor.processRequest("MANUAL HUB ADD," + wxString::FromUTF8(c.text));
        EXPECT_EQ(reply.utf8_string(), c.reply);
        // In the list before the reply, not waiting for the main thread.
        EXPECT_EQ(cfg->get()->readString(Key, "<absent>").utf8_string(), c.added ? c.added : "");
        bus.drain();
        if (c.added != nullptr) {
            ASSERT_EQ(recorder.seen.size(), 1u);
            EXPECT_EQ(recorder.seen[0].identity, c.added);
            EXPECT_EQ(log.lines().size(), errorsBefore);
        } else {
            EXPECT_TRUE(recorder.seen.empty());
            const std::vector<std::string> lines = log.lines();
            // Refused adds with control characters or too long add no line; every other refusal
            // adds exactly one "not added" line.
            ASSERT_EQ(lines.size(), errorsBefore + (c.logged ? 1 : 0));
            if (c.logged) {
                EXPECT_NE(lines.back().find("not added"), std::string::npos) << lines.back();
            }
        }
    }

    // All of them in one stored list: the good ones are announced at every
    // refresh, each bad one is logged once.
    std::string list;
    std::vector<std::pair<std::string, int>> expected;
    for (const EntryCase& c : entryCases) {
        if (blank(c.text))
            continue; // a blank piece only separates entries
        // Blank pieces are left out because they only separate entries and are never announced or
        // logged.
        list += std::string(list.empty() ? "" : ",") + c.text;
        if (!c.loadedHost.empty())
            expected.emplace_back(c.loadedHost, c.loadedPort);
    }
    auto cfg = withList(list);
    recorder.seen.clear();
    {
        ManualLookupService manual(cfg->get());
        // Construction plus two refreshes give three announcements per good entry, in list order,
        // which the modulo below relies on.
        manual.refresh();
        manual.refresh();
        bus.drain();
    }
    ASSERT_EQ(recorder.seen.size(), 3 * expected.size());
    for (size_t i = 0; i < recorder.seen.size(); ++i) {
        EXPECT_EQ(recorder.seen[i].host, expected[i % expected.size()].first);
        EXPECT_EQ(recorder.seen[i].port, expected[i % expected.size()].second);
    }
    for (const EntryCase& c : entryCases) {
        if (blank(c.text))
            continue;
        // The entry is quoted to its first 80 bytes; the count of one proves a bad entry is logged
        // once across all three reads.
        const std::string logged = "Manual hub entry \"" + quoted(c.text) + "\" skipped: ";
        size_t count = 0;
        for (const std::string& line : log.lines())
            count += line.rfind(logged, 0) == 0 ? 1 : 0;
        EXPECT_EQ(count, c.loadedHost.empty() ? 1u : 0u) << c.text;
    }
    EXPECT_EQ(cfg->fileValue(Key), list); // the list itself is left as it was
}

// A caller that sends refused adds as fast as the pipe takes them does not
// grow the log at that rate: a burst is logged, the rest counted in the next
// line logged once the rate allows it.
TEST_F(ManualLookupTest, RefusedAddsAreLoggedAtABoundedRate)
{
    CaptureLog log;
    Mirror mirror;
    auto cfg = withList("");
    CommandProcessor processor(cfg->get(), mirror, false, true, "tazclient");
    const auto refusals = [&] {
        size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find("not added") != std::string::npos;
        return n;
    };
    // 40 refusals in a burst: 32 are logged and 8 are only counted.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(processor.processRequest(wxString::Format("MANUAL HUB ADD,host%d:0", i)), invalid);
    EXPECT_EQ(refusals(), 32u);
    // Longer than a second, so the rate allows one more line, which reports the 8 earlier
    // refusals.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(processor.processRequest("MANUAL HUB ADD,last:0"), invalid);
    ASSERT_EQ(refusals(), 33u);
    EXPECT_NE(log.lines().back().find("\"last:0\" not added: "), std::string::npos) << log.lines().back();
    EXPECT_NE(log.lines().back().find("(and 8 more refused adds not logged)"), std::string::npos)
        << log.lines().back();
    EXPECT_TRUE(cfg->get()->readString(Key, "").empty()); // nothing stored
}

// As many hubs as can be connected at once: 511. The command refuses more,
// a stored list announces its first 511 and says once how many it skips.
TEST_F(ManualLookupTest, TheListHoldsAtMostOneHubPerHubSlot)
{
    // Distinct host names, so no add is taken as a duplicate.
    const auto hub = [](size_t i) { return "hub" + std::to_string(i) + ".test:80"; };
    auto cfg = withList("");
    Mirror mirror;
    ManualLookupService manual(cfg->get());
    CommandProcessor processor(cfg->get(), mirror, false, true, "tazclient");
    // maxHubs is 511 per the error text below; every add up to it succeeds.
    for (size_t i = 0; i < ManualLookupService::maxHubs; ++i)
        ASSERT_EQ(processor.processRequest("MANUAL HUB ADD," + hub(i)), "") << i;
    const wxString full = "Error, the manual hub list is full (511 hubs)";
    EXPECT_EQ(processor.processRequest("MANUAL HUB ADD,one.more:80"), full);
    // A listed entry answers "" even when the list is full, so the duplicate check comes before
    // the capacity check.
    EXPECT_EQ(processor.processRequest("MANUAL HUB ADD," + hub(7)), ""); // listed already
    EXPECT_EQ(processor.processRequest("MANUAL HUB REMOVE," + hub(3)), "");
    // Removing hub3 freed one slot, so one.more fits and the next add finds the list full again.
    EXPECT_EQ(processor.processRequest("MANUAL HUB ADD,one.more:80"), "");
    EXPECT_EQ(processor.processRequest("MANUAL HUB ADD,and.another:80"), full);
    bus.drain();
    // The hub taken out before the main thread came to its add is not announced.
    EXPECT_EQ(recorder.seen.size(), ManualLookupService::maxHubs);
    const wxString listed = processor.processRequest("MANUAL HUB LIST");
    // LIST gives one line per entry, so the line count equals the number stored.
    EXPECT_EQ(listed.Freq('\n'), ManualLookupService::maxHubs);
    // one.more is appended after hub510, taking the end of the list.
    EXPECT_TRUE(listed.EndsWith(hub(510) + "\none.more:80\n"));
    EXPECT_EQ(listed.Find(hub(3) + "\n"), wxNOT_FOUND);

    // Written by hand: 600 entries, blank pieces between them not counted.
    std::string list;
    // The ",," leaves a blank piece after each entry, which is not counted toward the 600.
    for (size_t i = 0; i < 600; ++i)
        list += hub(i) + ",,";
    auto big = withList(list);
    CaptureLog log;
    recorder.seen.clear();
    {
        ManualLookupService loaded(big->get());
        loaded.refresh();
        bus.drain();
    }
    // Construction and the refresh each announce only the first 511 entries.
    ASSERT_EQ(recorder.seen.size(), 2 * ManualLookupService::maxHubs);
    EXPECT_EQ(recorder.seen[510].identity, hub(510));
    // 600 entries minus the 511 announced leaves 89 skipped, reported in one line across both
    // reads.
    EXPECT_EQ(log.count("Manual hub list holds 600 entries, more than 511: the last 89 are skipped"), 1u);
    CommandProcessor bigProcessor(big->get(), mirror, false, true, "tazclient");
    // A stored list already over the limit refuses further adds.
    EXPECT_EQ(bigProcessor.processRequest("MANUAL HUB ADD,one.more:80"), full);
}

} // namespace
