#include "hub/ManualLookupService.h"

#include "app/CommandProcessor.h"
#include "app/Mirror.h"

#include "lookup_test_support.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

namespace {

const char* const Key = "/Settings/ManualHubs";

// A configuration whose list is written through the wrapper (so blanks survive).
std::unique_ptr<TempConfig> withList(const std::string& list)
{
    auto cfg = std::make_unique<TempConfig>();
    if (!list.empty())
        cfg->get()->write(Key, wxString::FromUTF8(list.c_str()));
    return cfg;
}

class ManualLookupTest : public ::testing::Test {
protected:
    // A lookup over the list, its announcements at construction delivered and
    // forgotten, is sent one event for host:port; the list stored afterwards.
    std::string listAfter(const char* list, ThreadEventId event, const char* host, int port)
    {
        auto cfg = withList(list);
        ManualLookupService manual(cfg->get());
        bus.drain();
        recorder.seen.clear();
        EventBus::post(event, std::make_unique<HostPortEvent>(host, port));
        bus.drain();
        return cfg->fileValue(Key);
    }

    wxInitializer init;
    TestBus bus;
    AnnouncementRecorder recorder;
};

struct LoadCase {
    const char* name;
    const char* list;
    std::vector<Announcement> expected;
};

TEST_F(ManualLookupTest, ConstructionAnnouncesEveryReadableEntry)
{
    const std::vector<LoadCase> cases = {
        {"empty list", "", {}},
        {"entries without colon or with letters for a port are skipped", "hub1:80,nocolon,hub2:abc",
         {{-1, "hub1", 80, "Manual", "hub1:80"}}},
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
    bool announced;
};

TEST_F(ManualLookupTest, AddStoresLowerCasedEntryAndAnnouncesOnce)
{
    const std::vector<AddCase> cases = {
        {"first entry", "", "MyHub", 80, "myhub:80", true},
        {"appended with a comma", "a:1", "b", 2, "a:1,b:2", true},
        {"listed already, other capitals", "myhub:80", "MYHUB", 80, "myhub:80", false},
        {"part of a longer listed entry", "xmyhub:80", "myhub", 80, "xmyhub:80,myhub:80", true},
        {"hand-written capitals never match", "MyHub:80", "myhub", 80, "MyHub:80,myhub:80", true},
        {"same host, other port", "a:1", "a", 10, "a:1,a:10", true},
        {"host with a comma is refused", "a:1", "b,c", 2, "a:1", false},
        {"empty host is refused", "a:1", "", 2, "a:1", false},
        {"blank host is refused", "a:1", "  ", 2, "a:1", false},
        {"port 0 is refused", "a:1", "b", 0, "a:1", false},
        {"port above 65535 is refused", "a:1", "b", 65536, "a:1", false},
        {"negative port is refused", "", "b", -1, "<absent>", false},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listAfter(c.list, ThreadEventId::ManualHubAdd, c.host, c.port), c.expectedList);
        if (c.announced) {
            ASSERT_EQ(recorder.seen.size(), 1u);
            EXPECT_EQ(recorder.seen[0].host, c.host); // as given, not lower-cased
            EXPECT_EQ(recorder.seen[0].port, c.port);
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
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listAfter(c.list, ThreadEventId::ManualHubRemove, c.host, c.port), c.expectedList);
        EXPECT_TRUE(recorder.seen.empty()); // removing announces nothing
    }
}

TEST_F(ManualLookupTest, RemoveAllOneEventPerEntryEmptiesTheListAndPassesEachOn)
{
    auto cfg = withList("a:1,b:2,c:3");
    // Bound before the lookup, so it runs after it: the connection manager's place.
    std::vector<std::string> after;
    bus.Bind(wxEVT_THREAD,
             [&](wxThreadEvent& e) {
                 after.push_back(cfg->fileValue(Key));
                 e.Skip();
             },
             toInt(ThreadEventId::ManualHubRemove));
    ManualLookupService manual(cfg->get());
    for (auto hub : {std::make_pair("a", 1), std::make_pair("b", 2), std::make_pair("c", 3)})
        EventBus::post(ThreadEventId::ManualHubRemove, std::make_unique<HostPortEvent>(hub.first, hub.second));
    bus.drain();
    EXPECT_EQ(after, (std::vector<std::string>{"b:2,c:3", "c:3", ""}));
}

TEST_F(ManualLookupTest, StartAndRefreshAnnounceAgainStopDoesNothing)
{
    auto cfg = withList("a:1,b:2");
    ManualLookupService manual(cfg->get());
    bus.drain();
    EXPECT_EQ(recorder.seen.size(), 2u);
    for (int command : {int(LookupCommandRefresh), int(LookupCommandStop), int(LookupCommandStart), 7})
        EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("", command));
    bus.drain();
    ASSERT_EQ(recorder.seen.size(), 6u);
    EXPECT_EQ(recorder.seen[5].identity, "b:2");
}

TEST_F(ManualLookupTest, UnbindsOnDestruction)
{
    TempConfig cfg;
    {
        ManualLookupService manual(cfg.get());
    }
    EventBus::post(ThreadEventId::ManualHubAdd, std::make_unique<HostPortEvent>("a", 1));
    bus.drain();
    EXPECT_EQ(cfg.fileValue(Key), "<absent>");
    EXPECT_TRUE(recorder.seen.empty());
}

// One hub entry as typed after "MANUAL HUB ADD," and as found in the stored list.
struct EntryCase {
    const char* text;
    const char* added;      // the entry the command stores, nullptr when it is refused
    const char* loadedHost; // the hub the stored text announces, nullptr when it is skipped
    int loadedPort;
};

const EntryCase entryCases[] = {
    {"", nullptr, nullptr, 0},
    {"   ", nullptr, nullptr, 0},
    {":17575", nullptr, nullptr, 0},
    {" :80", nullptr, nullptr, 0},
    {"[]:80", nullptr, nullptr, 0},
    {"host:0", nullptr, nullptr, 0},
    {"host:65536", nullptr, nullptr, 0},
    {"host:99999", nullptr, nullptr, 0},
    {"host:-1", nullptr, nullptr, 0},
    {"host:abc", nullptr, nullptr, 0},
    {"host:80x", nullptr, nullptr, 0},
    {"host:", nullptr, nullptr, 0},
    {"[::1]:0", nullptr, nullptr, 0},
    {"host", "host:17575", nullptr, 0},  // a stored entry names its port
    {"[::1]", "[::1]:17575", nullptr, 0}, // stored: "[:" and the port "1]"
    {"::1", "::1:17575", ":", 1},         // stored: split at the last colon
    {"host:1", "host:1", "host", 1},
    {"host:65535", "host:65535", "host", 65535},
    {"[::1]:17575", "[::1]:17575", "[::1]", 17575},
    {"127.0.0.1:17575", "127.0.0.1:17575", "127.0.0.1", 17575},
};

bool blank(const char* text) { return wxString(text).Trim(true).Trim(false).empty(); }

TEST_F(ManualLookupTest, HubsThatCanNeverConnectAreRefusedByTheCommandAndSkippedInTheList)
{
    CaptureLog log;
    Mirror mirror;
    for (const EntryCase& c : entryCases) {
        SCOPED_TRACE(std::string("added: \"") + c.text + "\"");
        auto cfg = withList("");
        ManualLookupService manual(cfg->get());
        CommandProcessor processor(cfg->get(), mirror, false, true, "tazclient");
        bus.drain();
        recorder.seen.clear();
        const size_t errorsBefore = log.lines().size();
        const wxString reply = processor.processRequest(wxString("MANUAL HUB ADD,") + c.text);
        bus.drain();
        if (c.added != nullptr) {
            EXPECT_EQ(reply, "");
            EXPECT_EQ(cfg->fileValue(Key), c.added);
            ASSERT_EQ(recorder.seen.size(), 1u);
            EXPECT_EQ(recorder.seen[0].identity, c.added);
            EXPECT_EQ(log.lines().size(), errorsBefore);
        } else {
            EXPECT_EQ(reply, "Error, invalid address");
            EXPECT_EQ(cfg->fileValue(Key), "<absent>");
            EXPECT_TRUE(recorder.seen.empty());
            const std::vector<std::string> lines = log.lines();
            ASSERT_EQ(lines.size(), errorsBefore + 1);
            EXPECT_NE(lines.back().find("not added"), std::string::npos) << lines.back();
        }
    }

    // All of them in one stored list: the good ones are announced at every
    // refresh, each bad one is logged once.
    std::string list;
    std::vector<std::pair<std::string, int>> expected;
    for (const EntryCase& c : entryCases) {
        if (blank(c.text))
            continue; // a blank piece only separates entries
        list += std::string(list.empty() ? "" : ",") + c.text;
        if (c.loadedHost != nullptr)
            expected.emplace_back(c.loadedHost, c.loadedPort);
    }
    auto cfg = withList(list);
    recorder.seen.clear();
    {
        ManualLookupService manual(cfg->get());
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
        const std::string logged = std::string("Manual hub entry \"") + c.text + "\" skipped: ";
        size_t count = 0;
        for (const std::string& line : log.lines())
            count += line.rfind(logged, 0) == 0 ? 1 : 0;
        EXPECT_EQ(count, c.loadedHost == nullptr ? 1u : 0u) << c.text;
    }
    EXPECT_EQ(cfg->fileValue(Key), list); // the list itself is left as it was
}

} // namespace
