#include "hub/LinuxLookupService.h"

#include "lookup_test_support.h"
#include "support/TestBus.h"

#include <avahi-common/strlst.h>
#include <gtest/gtest.h>
#include <wx/init.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Identity from a TXT record as Avahi parses it off the wire.
TEST(DnssdIdentity, FirstStringOnTheWireAtMost63Bytes)
{
    struct Case {
        const char* name;
        std::string wire;
        std::string identity;
    };
    const std::string long70(70, 'x');
    const std::vector<Case> cases = {
        {"first of three", std::string("\x03" "abc" "\x03" "def" "\x02" "gh", 11), "abc"},
        {"single", std::string("\x05" "hubid", 6), "hubid"},
        {"64 bytes or longer cut to 63", std::string(1, '\x46') + long70 + std::string("\x01" "z", 2),
         std::string(63, 'x')},
        {"empty TXT record", std::string(1, '\0'), ""},
        {"zero byte ends the text", std::string("\x05" "ab\0cd" "\x01" "q", 8), "ab"},
        {"valid UTF-8", std::string("\x05" "h\xC3\xBC" "b1", 6), "h\xC3\xBC" "b1"},
        // Bytes that are not UTF-8 are shown escaped; no zero is smuggled in.
        {"bytes that are not UTF-8", std::string("\x02\xff\xfe", 3), "\\xff\\xfe"},
        {"overlong NUL, three bytes", std::string("\x06" "ab\xE0\x80\x80" "c", 7), "ab\\xe0\\x80\\x80c"},
        {"overlong NUL, four bytes", std::string("\x07" "ab\xF0\x80\x80\x80" "c", 8), "ab\\xf0\\x80\\x80\\x80c"},
        {"above U+10FFFF", std::string("\x05" "a\xF4\x90\x80\x80", 6), "a\\xf4\\x90\\x80\\x80"},
        {"character cut by the 63-byte limit", std::string(1, '\x40') + std::string(62, 'y') + "\xC3\xA9",
         std::string(62, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AvahiStringList* list = nullptr;
        ASSERT_EQ(avahi_string_list_parse(c.wire.data(), c.wire.size(), &list), 0);
        EXPECT_EQ(LinuxLookupService::identityFromTxt(list).utf8_string(), c.identity);
        avahi_string_list_free(list);
    }
    EXPECT_TRUE(LinuxLookupService::identityFromTxt(nullptr).empty());
}


class DnssdLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!enterPrivateNetwork(&why))
            GTEST_SKIP() << why;
    }

    const Announcement* find(const std::string& lookupName, int port)
    {
        for (const Announcement& a : recorder.seen)
            if (a.lookupName == lookupName && a.port == port)
                return &a;
        return nullptr;
    }

    wxInitializer init;
    TestBus bus;
    CaptureLog log;
    AnnouncementRecorder recorder;
    TempConfig cfg;
};

TEST_F(DnssdLookupTest, FindsHubsOfBothTypesWithFirstTxtStringAsIdentity)
{
    Publisher plain({"--type", "_korbl._tcp", "--instance", "plainhub", "--host", "plainhost", "--port", "17575",
                     "--ipv4", "127.0.0.1", "--txt", "ident-plain", "--txt", "second", "--txt", "third"});
    Publisher secure({"--type", "_ssl_korbl._tcp", "--instance", "sslhub", "--host", "sslhost", "--port", "17574",
                      "--ipv4", "127.0.0.1", "--txt", "ident-ssl", "--txt", "other"});
    ASSERT_TRUE(plain.ok && secure.ok);

    int statusPosts = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++statusPosts; }, toInt(ThreadEventId::LookupThreadStatus));
    LinuxLookupService bonjour(cfg.get(), "Bonjour", "Bonjour", "_korbl._tcp", true);
    LinuxLookupService ssl(cfg.get(), "Bonjour SSL", "Bonjour SSL", "_ssl_korbl._tcp", true);
    EXPECT_TRUE(log.contains("Auto-find using Bonjour - on"));
    ASSERT_TRUE(bus.drainUntil([&] { return find("Bonjour", 17575) && find("Bonjour SSL", 17574); },
                               std::chrono::seconds(30)));
    const Announcement* a = find("Bonjour", 17575);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->identity, "ident-plain");
    EXPECT_EQ(a->socketFd, -1);
    const Announcement* s = find("Bonjour SSL", 17574);
    EXPECT_EQ(s->host, "127.0.0.1");
    EXPECT_EQ(s->identity, "ident-ssl");

    // The bursts end by themselves; the lookups stay running.
    ASSERT_TRUE(bus.drainUntil([&] { return !bonjour.isBrowsing() && !ssl.isBrowsing(); }, std::chrono::seconds(60)));
    bus.drain();
    EXPECT_EQ(statusPosts, 2); // once per burst, at its start
    EXPECT_EQ(find("Bonjour", 17574), nullptr);
    EXPECT_EQ(find("Bonjour SSL", 17575), nullptr);
    EXPECT_EQ(bonjour.getState(), LookupService::StateRunning);

    // A refresh starts a new burst that finds the hub again.
    const size_t before = recorder.seen.size();
    bonjour.refresh();
    EXPECT_TRUE(bonjour.isBrowsing());
    ASSERT_TRUE(bus.drainUntil([&] {
        for (size_t i = before; i < recorder.seen.size(); ++i)
            if (recorder.seen[i].lookupName == "Bonjour" && recorder.seen[i].identity == "ident-plain")
                return true;
        return false;
    }, std::chrono::seconds(30)));
    bonjour.stop(); // seen within a second
    EXPECT_FALSE(bonjour.isBrowsing());
    EXPECT_TRUE(log.contains("Auto-find using Bonjour - off"));
    EXPECT_FALSE(log.contains("DNSLookup thread timed out waiting for exit"));
    ssl.stop();
}

TEST_F(DnssdLookupTest, IdentityEdgeCasesAndIpv6OnlyInstance)
{
    const std::string long70(70, 'L');
    Publisher longId({"--type", "_korbl._tcp", "--instance", "longid", "--host", "longhost", "--port", "20001",
                      "--ipv4", "127.0.0.1", "--txt", long70, "--txt", "x"});
    Publisher emptyTxt({"--type", "_korbl._tcp", "--instance", "emptytxt", "--host", "emptyhost", "--port", "20002",
                        "--ipv4", "127.0.0.1"});
    Publisher v6only({"--type", "_korbl._tcp", "--instance", "vsixonly", "--host", "v6host", "--port", "20003",
                      "--ipv6", "::1", "--txt", "v6"});
    ASSERT_TRUE(longId.ok && emptyTxt.ok && v6only.ok);

    LinuxLookupService bonjour(cfg.get(), "Bonjour", "Bonjour", "_korbl._tcp", true);
    ASSERT_TRUE(bus.drainUntil([&] { return find("Bonjour", 20001) && find("Bonjour", 20002); },
                               std::chrono::seconds(30)));
    EXPECT_EQ(find("Bonjour", 20001)->identity, std::string(63, 'L'));
    EXPECT_EQ(find("Bonjour", 20002)->identity, "");
    ASSERT_TRUE(bus.drainUntil([&] { return !bonjour.isBrowsing(); }, std::chrono::seconds(60)));
    bus.drain();
    EXPECT_EQ(find("Bonjour", 20003), nullptr);
    bonjour.stop();
}

TEST_F(DnssdLookupTest, AutoFindOffNoThreadUntilStarted)
{
    cfg.get()->write("/General/AutoFind", false);
    LinuxLookupService bonjour(cfg.get(), "Bonjour", "Bonjour", "_korbl._tcp", true);
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
    EXPECT_FALSE(bonjour.isBrowsing());
    bonjour.refresh(); // AutoFind off: nothing
    EXPECT_FALSE(bonjour.isBrowsing());
    bonjour.stop(); // stopped already: nothing, no log
    EXPECT_FALSE(log.contains("Auto-find using Bonjour - off"));

    EventBus::post(ThreadEventId::LookupStateControl, std::make_unique<LookupStateControlEvent>("Bonjour", LookupCommandStart));
    bus.drain();
    EXPECT_EQ(bonjour.getState(), LookupService::StateRunning);
    EXPECT_TRUE(bonjour.isBrowsing());
    EXPECT_EQ(log.count("Auto-find using Bonjour - on"), 1u);
    bonjour.start(); // running already: nothing, no log
    EXPECT_EQ(log.count("Auto-find using Bonjour - on"), 1u);
    bonjour.refresh(); // AutoFind still off: the burst is not replaced
    bonjour.stop();
    EXPECT_FALSE(bonjour.isBrowsing());

    // AutoFind on but the lookup stopped: refresh starts nothing.
    cfg.get()->write("/General/AutoFind", true);
    bonjour.refresh();
    EXPECT_FALSE(bonjour.isBrowsing());
    EXPECT_EQ(bonjour.getState(), LookupService::StateStopped);
}

TEST_F(DnssdLookupTest, BurstWithoutHubsEndsByItself)
{
    int statusPosts = 0;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent&) { ++statusPosts; }, toInt(ThreadEventId::LookupThreadStatus));
    LinuxLookupService bonjour(cfg.get(), "Bonjour", "Bonjour", "_korbl._tcp", true);
    ASSERT_TRUE(bus.drainUntil([&] { return !bonjour.isBrowsing(); }, std::chrono::seconds(60)));
    bus.drain();
    EXPECT_EQ(statusPosts, 1);
    EXPECT_TRUE(recorder.seen.empty());
    bonjour.stop();
}

} // namespace
