// Text from outside the process: the one UTF-8 decoder, and what a hub that
// sends bytes which are not UTF-8 does to the client's mirror and its LIST.

#include "app/CommandProcessor.h"
#include "app/Mirror.h"
#include "core/Utf8Text.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "support/HubTestSupport.h"
#include "support/TestLocales.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string utf8Of(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return std::string(bytes.data(), bytes.length());
}

std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

TEST(Utf8Text, DecodesValidUtf8AndShowsEveryOtherByteEscaped)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string text; // UTF-8 of the result
        TextEnd end = TextEnd::Own;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ascii", "hub-1", "hub-1"},
        {"two bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC" "5", "\xE2\x82\xAC" "5"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"smallest of each width", "\x01\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", "\x01\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
        {"largest of each width", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        // Every byte that is not part of valid UTF-8 is shown as \xHH, the
        // rest as it is. Overlong forms, of U+0000 above all, must not smuggle
        // a zero in.
        {"overlong NUL, two bytes", std::string("a\xC0\x80" "b"), "a\\xc0\\x80b"},
        {"overlong NUL, three bytes", std::string("a\xE0\x80\x80" "b"), "a\\xe0\\x80\\x80b"},
        {"overlong NUL, four bytes", std::string("a\xF0\x80\x80\x80" "b"), "a\\xf0\\x80\\x80\\x80b"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong C1 lead", "\xC1\xBF", "\\xc1\\xbf"},
        {"overlong three-byte form of U+07FF", "\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},
        {"overlong four-byte form of U+FFFF", "\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
        {"high surrogate", "a\xED\xA0\x80", "a\\xed\\xa0\\x80"},
        {"low surrogate", "\xED\xBF\xBF" "a", "\\xed\\xbf\\xbfa"},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", "a\\xf4\\x90\\x80\\x80"},
        {"above U+10FFFF, not last", "\xF4\x90\x80\x80" "abc", "\\xf4\\x90\\x80\\x80abc"},
        {"lead F5", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"lead FF", "a\xFF", "a\\xff"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        {"lone continuation byte", "a\x80" "b", "a\\x80b"},
        {"lead without its continuation, not last", "\xC3" "a", "\\xc3a"},
        {"three-byte form cut short, not last", "\xE2\x82" "a", "\\xe2\\x82a"},
        // Decoding goes on at the byte after a bad one.
        {"bad byte before a character", "\xFF\xC3\xA9", "\\xff\xC3\xA9"},
        {"lead before a whole character", "\xC3\xC3\xA9", "\\xc3\xC3\xA9"},
        {"Latin-1 text", "M\xFCller", "M\\xfcller"},
        {"backslash of the text stays", "a\\x41\xFF", "a\\x41\\xff"},
        // The client's own length bound may cut the last character: only
        // that one is dropped.
        {"two-byte form cut by the bound", "ab\xC3", "ab", TextEnd::Cut},
        {"three-byte form cut by the bound", "ab\xE2\x82", "ab", TextEnd::Cut},
        {"four-byte form cut by the bound", "ab\xF0\x9F\x98", "ab", TextEnd::Cut},
        {"invalid before the bound", "\xFF" "ab\xC3", "\\xffab", TextEnd::Cut},
        {"whole character at the bound", "ab\xC3\xA9", "ab\xC3\xA9", TextEnd::Cut},
        {"stray continuation bytes at the bound", "ab\x80\x80", "ab\\x80\\x80", TextEnd::Cut},
        {"lead before a stray byte at the bound", "ab\xE6\x41\x97", "ab\\xe6A\\x97", TextEnd::Cut},
        // An incomplete character that ends the text itself (at its field's
        // end, or its NUL) is the sender's: shown as in the middle of a text.
        {"two-byte form incomplete at the end", "ab\xC3", "ab\\xc3"},
        {"three-byte form incomplete at the end", "ab\xE6\x97", "ab\\xe6\\x97"},
        {"four-byte form incomplete at the end", "ab\xF0\x9F\x98", "ab\\xf0\\x9f\\x98"},
        {"only an incomplete character", "\xE2\x82", "\\xe2\\x82"},
        // The text ends at its first zero byte.
        {"embedded NUL", std::string("ab\0cd", 5), "ab"},
        {"leading NUL", std::string("\0ab", 3), ""},
        {"invalid after the NUL", std::string("ab\0\xFF", 4), "ab"},
        {"incomplete character before the NUL", std::string("ab\xE6\x97\0", 5), "ab\\xe6\\x97"},
        {"incomplete character before the NUL, bound beyond it", std::string("ab\xE6\x97\0" "cd", 7),
         "ab\\xe6\\x97", TextEnd::Cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString text = decodeCutUtf8(c.bytes.data(), c.bytes.size(), c.end);
        EXPECT_TRUE(encodesToUtf8(text));
        EXPECT_EQ(utf8Of(text), c.text);
        EXPECT_EQ(text.find(wxUniChar(0)), wxString::npos);
    }
    EXPECT_TRUE(decodeCutUtf8(nullptr, 0, TextEnd::Own).empty());
}

TEST(Utf8Text, OnlyScalarValuesOtherThanNulEncodeToUtf8)
{
    struct Case {
        const char* name;
        std::wstring text;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"plain", L"Widget", true},
        {"accents and emoji", std::wstring(L"caf") + wchar_t(0xE9) + wchar_t(0x1F600), true},
        {"last character", std::wstring(L"a") + wchar_t(0x10FFFF), true},
        {"above U+10FFFF", std::wstring(L"a") + wchar_t(0x110000), false},
        {"surrogate", wchar_t(0xD800) + std::wstring(L"a"), false},
        {"embedded NUL", std::wstring(L"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString text(c.text.data(), c.text.size());
        EXPECT_EQ(encodesToUtf8(text), c.kept);
    }
}

// ---- the one filter of outside text ----

TEST(SafeText, ControlCharactersAreEscapedVisiblyAndLongTextsCutAtACharacter)
{
    const std::string e9 = "\xC3\xA9"; // U+00E9, two bytes
    struct Case {
        const char* name;
        std::string text; // UTF-8
        size_t limit;
        LineFeeds lineFeeds;
        std::string shown; // UTF-8
    };
    const std::vector<Case> cases = {
        {"plain", "Desk hub", 64, LineFeeds::Escape, "Desk hub"},
        {"empty", "", 64, LineFeeds::Escape, ""},
        {"screen clear and carriage return", "Evil\x1b[2J\rHub", 64, LineFeeds::Escape, "Evil\\x1b[2J\\x0dHub"},
        {"colour", "Disk\x1b[31mX", 64, LineFeeds::Escape, "Disk\\x1b[31mX"},
        {"window title", "ev\x1b]0;x\x07il", 64, LineFeeds::Escape, "ev\\x1b]0;x\\x07il"},
        {"bell and DEL", "a\x07" "b\x7f" "c", 64, LineFeeds::Escape, "a\\x07b\\x7fc"},
        {"every other C0", "\x01\x08\x0b\x0c\x0e\x1f", 64, LineFeeds::Escape,
         "\\x01\\x08\\x0b\\x0c\\x0e\\x1f"},
        {"tab stays", "a\tb", 64, LineFeeds::Escape, "a\tb"},
        {"line feed of a name", "Evil\n  --> Fake (x.1)", 64, LineFeeds::Escape, "Evil\\x0a  --> Fake (x.1)"},
        {"line feed of a reply", "one\ntwo\r\n", 64, LineFeeds::Keep, "one\ntwo\\x0d\n"},
        {"C1 control", "a\xC2\x9B" "2J", 64, LineFeeds::Escape, "a\\u009b2J"},
        // Characters that reorder or break a line on a terminal that honours
        // them, written as the C1 controls are; their neighbours stay.
        {"right-to-left override", "Evil\xE2\x80\xAEgnp.exe", 64, LineFeeds::Escape, "Evil\\u202egnp.exe"},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", 64,
         LineFeeds::Escape, "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", 64, LineFeeds::Escape,
         "\\u2066\\u2067\\u2068\\u2069"},
        {"line and paragraph separators", "one\xE2\x80\xA8two\xE2\x80\xA9", 64, LineFeeds::Keep,
         "one\\u2028two\\u2029"},
        {"neighbours of the layout controls", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", 64,
         LineFeeds::Escape, "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        // Each override takes six bytes shown: whole ones only.
        {"cut at a layout escape", std::string(10, 'x') + repeated("\xE2\x80\xAE", 10), 40, LineFeeds::Escape,
         "xxxxxxxxxx\\u202e [... cut, 40 bytes]"},
        {"backslash stays", "C:\\hub\\x1b", 64, LineFeeds::Escape, "C:\\hub\\x1b"},
        {"multibyte kept", "caf" + e9 + " \xE2\x82\xAC \xF0\x9F\x98\x80", 64, LineFeeds::Escape,
         "caf" + e9 + " \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"at the limit", std::string(40, 'x'), 40, LineFeeds::Escape, std::string(40, 'x')},
        // 41 bytes: the mark takes 20, so 20 bytes of text are kept.
        {"one byte over", std::string(41, 'x'), 40, LineFeeds::Escape, std::string(20, 'x') + " [... cut, 41 bytes]"},
        // Ten é (20 bytes) and one more character: the cut lands between two é.
        {"cut at a character", "a" + [&] { std::string t; for (int i = 0; i < 30; ++i) t += e9; return t; }(), 40,
         LineFeeds::Escape, "a" + [&] { std::string t; for (int i = 0; i < 9; ++i) t += e9; return t; }() +
                                " [... cut, 61 bytes]"},
        // An escape is never split: four bytes each, only whole ones are kept.
        {"cut at an escape", std::string(30, '\x1b'), 40, LineFeeds::Escape,
         "\\x1b\\x1b\\x1b\\x1b\\x1b [... cut, 30 bytes]"},
        {"grown by escapes past the limit", std::string(12, '\x07'), 40, LineFeeds::Escape,
         "\\x07\\x07\\x07\\x07\\x07 [... cut, 12 bytes]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString shown = safeText(wxString::FromUTF8(c.text.data(), c.text.size()), c.limit, c.lineFeeds);
        EXPECT_EQ(utf8Of(shown), c.shown);
        EXPECT_LE(utf8Of(shown).size(), c.limit);
        EXPECT_EQ(safeText(shown, c.limit, c.lineFeeds), shown) << "filtering twice changes it";
    }
}

TEST(SafeText, TextCutBeforeDecodingIsMarkedWithItsWholeLength)
{
    // A hub's 9 MiB text of which only the beginning was decoded.
    const wxString head(wxUniChar('m'), 100);
    EXPECT_EQ(utf8Of(safeText(head, 4096, LineFeeds::Escape, 9437184)),
              std::string(100, 'm') + " [... cut, 9437184 bytes]");
    const std::string shown = utf8Of(safeText(wxString(wxUniChar('m'), 5000), 4096, LineFeeds::Escape, 9437184));
    EXPECT_EQ(shown.size(), 4096u);
    EXPECT_EQ(shown.substr(shown.size() - 25), " [... cut, 9437184 bytes]");

    // Characters that UTF-8 cannot carry, and a NUL inside a wxString.
    const std::wstring odd = std::wstring(L"a") + wchar_t(0xD800) + wchar_t(0x110000) + L'\0' + L"b";
    EXPECT_EQ(utf8Of(safeText(wxString(odd.data(), odd.size()), 64)), "a\xEF\xBF\xBD\xEF\xBF\xBD\\x00b");
}

// ---- hubs that send bytes which are not UTF-8 ----

// Feeds the hub snapshots and device updates into the mirror, as the
// application's handlers do, and keeps the device updates.
class MirrorFeed {
public:
    explicit MirrorFeed(Mirror& mirror) : mirror_(mirror)
    {
        EventBus::bind(this, ThreadEventId::ConnectionStateChange, &MirrorFeed::onConnection);
        EventBus::bind(this, ThreadEventId::DeviceChange, &MirrorFeed::onDevice);
        EventBus::bind(this, ThreadEventId::DisplayMessageBox, &MirrorFeed::onMessageBox);
    }
    ~MirrorFeed()
    {
        EventBus::unbind(this, ThreadEventId::ConnectionStateChange, &MirrorFeed::onConnection);
        EventBus::unbind(this, ThreadEventId::DeviceChange, &MirrorFeed::onDevice);
        EventBus::unbind(this, ThreadEventId::DisplayMessageBox, &MirrorFeed::onMessageBox);
    }
    std::vector<DeviceEvent> devices;
    std::vector<wxString> messageBoxes;

private:
    void onConnection(wxThreadEvent& event)
    {
        if (auto* e = EventBus::payload<ConnectionEvent>(event))
            mirror_.handleConnectionStateChange(*e);
        event.Skip();
    }
    void onDevice(wxThreadEvent& event)
    {
        if (auto* e = EventBus::payload<DeviceEvent>(event)) {
            devices.push_back(*e);
            mirror_.handleDeviceChange(*e);
        }
        event.Skip();
    }
    void onMessageBox(wxThreadEvent& event)
    {
        if (auto* e = EventBus::payload<MessageBoxEvent>(event))
            messageBoxes.push_back(e->text);
        event.Skip();
    }
    Mirror& mirror_;
};

class HostileHubTest : public ::testing::Test {
protected:
    void SetUp() override { config->write("/General/AutoFind", false); }

    void TearDown() override
    {
        EventBus::postInt(ThreadEventId::CloseConnection, -1);
        pumpUntil(bus, [&] {
            for (const auto& c : connections)
                if (!events.sawState(c->hubSlot, ConnectionStateClosed))
                    return false;
            return true;
        }, 15s);
        connections.clear();
        bus.drain();
    }

    fakehub::FakeHub& addHub(const std::string& name, const std::string& identity, const std::string& host,
                             std::vector<fakehub::Device> devices)
    {
        fakehub::FakeHub::Options o;
        o.pingIntervalMs = 0;
        o.hello.serverName = name;
        o.hello.serverIdentity = identity;
        o.hello.serverHost = host;
        o.devices = std::move(devices);
        hubs.push_back(std::make_unique<fakehub::FakeHub>(o));
        EXPECT_TRUE(hubs.back()->start());
        const uint16_t slot = static_cast<uint16_t>(connections.size() + 1);
        connections.push_back(std::make_unique<TCPConnection>(-1, config.get(), "127.0.0.1", hubs.back()->port(),
                                                              "lookup-identity", slot, &bridgeRef, false));
        return *hubs.back();
    }

    bool waitDevice(uint16_t slot, uint32_t address)
    {
        return pumpUntil(bus, [&] { return mirror.findDevice(slot, address).has_value(); }, 15s);
    }

    std::string request(const std::string& text)
    {
        return utf8Of(processor.processRequest(wxString::FromUTF8(text)));
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    ConnectionEventRecorder events;
    TempDir dir;
    std::unique_ptr<Configuration> config = makeConfiguration(dir.path);
    Mirror mirror;
    MirrorFeed feed{mirror};
    std::atomic<BridgeQueue*> bridgeRef{nullptr};
    std::vector<std::unique_ptr<fakehub::FakeHub>> hubs;
    std::vector<std::unique_ptr<TCPConnection>> connections;
    CommandProcessor processor{config.get(), mirror, false, false, "tazclient"};
};

fakehub::Device device(uint32_t address, const std::string& product)
{
    fakehub::Device d;
    d.address = address;
    d.productName = product;
    d.serial = "SER" + std::to_string(address);
    return d;
}

TEST_F(HostileHubTest, HubNameAboveU10FFFFLeavesTheOtherHubsListedInFull)
{
    addHub("Office", "ident-office", "office.local", {device(1, "Printer"), device(2, "Scanner")});
    fakehub::Device hostileDevice = device(7, "Camera");
    hostileDevice.nickname = "\xF4\x90\x80\x80";
    addHub("Bad\xF4\x90\x80\x80", "ident-bad", "bad.local", {hostileDevice});
    addHub("Lab \xE2\x82\xAC", "ident-lab", "lab.local", {device(3, "Meter")});
    ASSERT_TRUE(waitDevice(1, 2)) << log.dump();
    ASSERT_TRUE(waitDevice(2, 7)) << log.dump();
    ASSERT_TRUE(waitDevice(3, 3)) << log.dump();

    const std::string list = request("LIST");
    const std::string office = "Office (office.local:" + std::to_string(hubs[0]->port()) + ") \n";
    const std::string lab = "Lab \xE2\x82\xAC (lab.local:" + std::to_string(hubs[2]->port()) + ") \n";
    EXPECT_EQ(list.rfind("Morvalent Connector IPC, below are the available devices:\n", 0), 0u) << list;
    EXPECT_NE(list.find(office + "   --> Scanner (office.local.2) \n   --> Printer (office.local.1) \n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(lab + "   --> Meter (lab.local.3) \n"), std::string::npos) << list;
    // The hostile hub is listed with its bytes that are not UTF-8 escaped.
    EXPECT_NE(list.find("\nBad\\xf4\\x90\\x80\\x80 (bad.local:" + std::to_string(hubs[1]->port()) +
                        ") \n   --> \\xf4\\x90\\x80\\x80 (bad.local.7) \n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\nAuto-Find currently off\n"), std::string::npos) << list;

    const std::string info = request("DEVICE INFO,bad.local.7");
    EXPECT_NE(info.find("PRODUCT: Camera\n"), std::string::npos) << info;
    EXPECT_NE(info.find("NICKNAME: \\xf4\\x90\\x80\\x80\n"), std::string::npos) << info;
}

TEST_F(HostileHubTest, HubTextsThatAreNotUtf8ReachTheMirrorEscaped)
{
    fakehub::Device hostile = device(5, "Camera");
    hostile.vendorName = "V\xF4\x90\x80\x80";
    // Ends with an incomplete character at the hub's own NUL.
    hostile.serial = std::string("S\xE0\x80\x80" "1\xE6\x97", 7);
    hostile.inUseByUser = "\xED\xA0\x80";
    hostile.inUseByHost = "\xF4\x90\x80\x80";
    hostile.inUseByClientId.fill(0x77);
    hostile.inUseByIpv4 = {10, 0, 0, 9};
    fakehub::FakeHub& hub = addHub("N\xF4\x90\x80\x80", std::string("id\xE0\x80\x80" "x", 6),
                                   "h\xED\xA0\x80", {hostile});
    ASSERT_TRUE(waitDevice(1, 5)) << log.dump();

    const ConnectionEvent* bound = events.last(1, ConnectionStateBound);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(utf8Of(bound->serverName), "N\\xf4\\x90\\x80\\x80");
    // No zero smuggled in by an overlong form.
    EXPECT_EQ(utf8Of(bound->serverIdentity), "id\\xe0\\x80\\x80x");
    EXPECT_EQ(utf8Of(bound->serverHost), "h\\xed\\xa0\\x80");
    EXPECT_FALSE(connections[0]->matchesIdentity(wxString("id")));

    ASSERT_EQ(feed.devices.size(), 1u);
    const DeviceEvent& d = feed.devices.front();
    EXPECT_EQ(utf8Of(d.vendorName), "V\\xf4\\x90\\x80\\x80");
    EXPECT_EQ(utf8Of(d.productName), "Camera");
    EXPECT_EQ(utf8Of(d.serial), "S\\xe0\\x80\\x801\\xe6\\x97");
    EXPECT_EQ(utf8Of(d.inUseByHost), "\\xf4\\x90\\x80\\x80");

    // The hub renames itself to bytes that are not UTF-8.
    fakehub::Bytes payload(169, 0);
    const std::string name = "R\xF4\x90\x80\x80";
    std::copy(name.begin(), name.end(), payload.begin());
    const std::string identity = "new\xC0\x80";
    std::copy(identity.begin(), identity.end(), payload.begin() + 128);
    const size_t before = events.events.size();
    ASSERT_TRUE(hub.sendMessage(fakehub::makeMessage(41, 0, payload)));
    ASSERT_TRUE(pumpUntil(bus, [&] { return events.events.size() > before; }, 15s)) << log.dump();
    EXPECT_EQ(utf8Of(events.events.back().serverName), "R\\xf4\\x90\\x80\\x80");
    EXPECT_EQ(utf8Of(connections[0]->serverName()), "R\\xf4\\x90\\x80\\x80");

    // A text for the user whose last character is incomplete where the hub's
    // text ends shows those bytes, as it would in the middle.
    ASSERT_TRUE(hub.sendMessage(fakehub::buildServerMessage("Maintenance \xE6\x97")));
    ASSERT_TRUE(pumpUntil(bus, [&] { return feed.messageBoxes.size() == 1; }, 15s)) << log.dump();
    EXPECT_EQ(utf8Of(feed.messageBoxes[0]), "Maintenance \\xe6\\x97 (127.0.0.1:" + std::to_string(hub.port()) + ")");

    // Every text in the mirror encodes back, and LIST shows the device under
    // the hub's name as it is shown, by which it is found again.
    const std::string list = request("LIST");
    EXPECT_NE(list.find("\nR\\xf4\\x90\\x80\\x80 (h\\xed\\xa0\\x80:" + std::to_string(hub.port()) +
                        ") \n   --> Camera (h\\xed\\xa0\\x80.5) (In-use by:\\xed\\xa0\\x80 at 10.0.0.9)\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("Reverse Lookup currently"), std::string::npos) << list;
    const std::string info = request("DEVICE INFO,h\\xed\\xa0\\x80.5");
    EXPECT_EQ(info.rfind("ADDRESS: h\\xed\\xa0\\x80.5\nVENDOR: V\\xf4\\x90\\x80\\x80\n", 0), 0u) << info;
    EXPECT_NE(info.find("IN USE BY: \\xed\\xa0\\x80 AT 10.0.0.9 (\\xf4\\x90\\x80\\x80)\n"), std::string::npos)
        << info;
}

// Bytes of a text that would act on a terminal: every C0 control but tab and
// line feed, and DEL.
bool holdsRawControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F;
    });
}

// A hub's names and a device's texts reach LIST, DEVICE INFO and the events
// with their control characters escaped; a line feed in a name cannot make a
// line of its own, and the hub is addressed by its name as LIST shows it.
TEST_F(HostileHubTest, ControlCharactersOfHubsAndDevicesAreShownEscaped)
{
    fakehub::Device disk = device(7, "Disk\x1b[31mX");
    disk.vendorName = "V\x07";
    disk.serial = "S\x7fN";
    fakehub::Device forged = device(8, "Stick");
    forged.nickname = "Nick\n  --> Fake (x.1) ";
    forged.inUseByUser = "u\x1b]0;t\x07";
    forged.inUseByClientId.fill(0x55);
    forged.inUseByIpv4 = {10, 0, 0, 9};
    fakehub::FakeHub& hub = addHub("Evil\x1b[2J\rHub", "ident-evil", "evil\x1b[2J.local", {disk, forged});
    ASSERT_TRUE(waitDevice(1, 8)) << log.dump();

    const std::string list = request("LIST");
    EXPECT_FALSE(holdsRawControl(list)) << list;
    const std::string port = std::to_string(hub.port());
    EXPECT_NE(list.find("\n\nEvil\\x1b[2J\\x0dHub (evil\\x1b[2J.local:" + port + ") \n"
                        "   --> Nick\\x0a  --> Fake (x.1)  (evil\\x1b[2J.local.8) "
                        "(In-use by:u\\x1b]0;t\\x07 at 10.0.0.9)\n"
                        "   --> Disk\\x1b[31mX (evil\\x1b[2J.local.7) \n\n"),
              std::string::npos)
        << list;

    // The address as LIST shows it finds the device.
    const std::string info = request("DEVICE INFO,evil\\x1b[2J.local.7");
    EXPECT_FALSE(holdsRawControl(info)) << info;
    EXPECT_EQ(info.rfind("ADDRESS: evil\\x1b[2J.local.7\nVENDOR: V\\x07\nVENDOR ID: 0x1234\n"
                         "PRODUCT: Disk\\x1b[31mX\nPRODUCT ID: 0x5678\nSERIAL: S\\x7fN\n", 0),
              0u)
        << info;

    ASSERT_TRUE(hub.sendMessage(fakehub::buildClientNotice({}, {}, "Hi\x1b[2J\r\n")));
    ASSERT_TRUE(pumpUntil(bus, [&] { return feed.messageBoxes.size() == 1; }, 15s)) << log.dump();
    EXPECT_EQ(utf8Of(feed.messageBoxes[0]), "Hi\\x1b[2J\\x0d\\x0a");
}

// A hub's text for the user is cut to a length a person can read before it is
// decoded into an event, with a mark that says how long it was.
TEST_F(HostileHubTest, ALongTextFromAHubIsCutBeforeItReachesAnEvent)
{
    fakehub::FakeHub& hub = addHub("Office", "ident-office", "office.local", {device(1, "Printer")});
    ASSERT_TRUE(waitDevice(1, 1)) << log.dump();
    const std::string text = "Alert\x1b[5m " + std::string(9 * 1024 * 1024 - 200, 'z');
    ASSERT_TRUE(hub.sendMessage(fakehub::buildServerMessage(text)));
    ASSERT_TRUE(hub.sendMessage(fakehub::buildClientNotice({}, {}, std::string(5000, 'n'))));
    ASSERT_TRUE(pumpUntil(bus, [&] { return feed.messageBoxes.size() == 2; }, 15s)) << log.dump();

    const std::string where = " (127.0.0.1:" + std::to_string(hub.port()) + ")";
    const std::string mark = " [... cut, " + std::to_string(text.size()) + " bytes]";
    const std::string shown = utf8Of(feed.messageBoxes[0]);
    EXPECT_EQ(shown.size(), kShownTextBytes + where.size());
    EXPECT_EQ(shown.rfind("Alert\\x1b[5m zzz", 0), 0u) << shown.substr(0, 40);
    EXPECT_EQ(shown.substr(shown.size() - mark.size() - where.size()), mark + where);

    const std::string notice = utf8Of(feed.messageBoxes[1]);
    const std::string noticeMark = " [... cut, 5000 bytes]";
    EXPECT_TRUE(notice == std::string(kShownTextBytes - noticeMark.size(), 'n') + noticeMark)
        << notice.size() << " bytes ending " << notice.substr(notice.size() - 30);
}

// Names and texts in UTF-8 are decoded as UTF-8 whatever the locale: in the C
// and POSIX locales (ASCII), in C.UTF-8 and in a Latin-1 locale the events,
// LIST, DEVICE INFO and the hub's messages show them as the hub sent them,
// and a device is found by the UTF-8 name of its hub.
TEST_F(HostileHubTest, NamesAndTextsInUtf8AreShownAsSentInEveryLocale)
{
    const bool latin1 = TestLocales::makeLatin1(dir.path);
    const std::string product = "\xC3\x9C" "berdisk-\xCE\xA9-\xE6\x97\xA5\xE6\x9C\xAC"; // Überdisk-Ω-日本
    const std::string vendor = "M\xC3\xBCller";
    const std::string user = "J\xC3\xBCrgen";
    const std::string nickname = "K\xC3\xBC" "che \xF0\x9F\x96\xA8"; // Küche 🖨
    const std::string message = "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen";
    struct Case {
        std::string locale;
        bool always; // every system has it
    };
    const std::vector<Case> cases = {
        {"C", true}, {"POSIX", true}, {"C.UTF-8", false}, {TestLocales::latin1Name, false}};
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const bool isLatin1 = c.locale == TestLocales::latin1Name;
        if (isLatin1 && !latin1)
            continue;
        TestLocales::Scoped locale(c.locale, isLatin1 ? dir.path : "");
        if (!locale.ok()) {
            EXPECT_FALSE(c.always) << "no locale " << c.locale;
            continue;
        }
        ++tried;
        const std::string host = "b\xC3\xBCro-" + std::to_string(tried) + ".local";
        fakehub::Device d = device(4, product);
        d.vendorName = vendor;
        d.serial = "S\xC3\xA9rie 7";
        d.inUseByUser = user;
        d.inUseByHost = "pc-m\xC3\xBCller";
        d.inUseByClientId.fill(0x66);
        d.inUseByIpv4 = {10, 0, 0, 7};
        fakehub::Device named = device(5, "Drucker");
        named.nickname = nickname;
        fakehub::FakeHub& hub = addHub("B\xC3\xBCro \xE2\x82\xAC", "ident-" + host, host, {d, named});
        const uint16_t slot = static_cast<uint16_t>(connections.size());
        ASSERT_TRUE(waitDevice(slot, 5)) << log.dump();

        const DeviceEvent& event = feed.devices[feed.devices.size() - 2];
        EXPECT_EQ(utf8Of(event.vendorName), vendor);
        EXPECT_EQ(utf8Of(event.productName), product);

        const std::string port = std::to_string(hub.port());
        const std::string list = request("LIST");
        EXPECT_NE(list.find("\nB\xC3\xBCro \xE2\x82\xAC (" + host + ":" + port + ") \n"
                            "   --> " + nickname + " (" + host + ".5) \n"
                            "   --> " + product + " (" + host + ".4) (In-use by:" + user + " at 10.0.0.7)\n"),
                  std::string::npos)
            << list;
        EXPECT_EQ(request("DEVICE INFO," + host + ".4"),
                  "ADDRESS: " + host + ".4\nVENDOR: " + vendor + "\nVENDOR ID: 0x1234\nPRODUCT: " + product +
                      "\nPRODUCT ID: 0x5678\nSERIAL: S\xC3\xA9rie 7\nIN USE BY: " + user +
                      " AT 10.0.0.7 (pc-m\xC3\xBCller)\n");
        EXPECT_NE(request("DEVICE INFO," + host + ".5").find("\nNICKNAME: " + nickname + "\n"), std::string::npos);

        const size_t boxes = feed.messageBoxes.size();
        ASSERT_TRUE(hub.sendMessage(fakehub::buildServerMessage(message)));
        ASSERT_TRUE(hub.sendMessage(fakehub::buildClientNotice({}, {}, "Notiz: " + message)));
        ASSERT_TRUE(pumpUntil(bus, [&] { return feed.messageBoxes.size() == boxes + 2; }, 15s)) << log.dump();
        EXPECT_EQ(utf8Of(feed.messageBoxes[boxes]), message + " (127.0.0.1:" + port + ")");
        EXPECT_EQ(utf8Of(feed.messageBoxes[boxes + 1]), "Notiz: " + message);
    }
    EXPECT_GE(tried, 2);
}

// Characters that reorder a line or break it on a terminal that honours them
// (the bidirectional controls, the line and paragraph separators) reach LIST,
// DEVICE INFO and the hub's messages escaped, as the control characters do.
TEST_F(HostileHubTest, LayoutControlsInNamesAndTextsAreShownEscaped)
{
    const std::string rlo = "\xE2\x80\xAE";
    fakehub::Device d = device(6, "Invoice" + rlo + "fdp.exe");
    d.vendorName = "V\xE2\x81\xA6" "end\xE2\x81\xA9";      // LRI, PDI
    d.nickname = "Nick\xE2\x80\xA8  --> Fake (x.1)";        // LINE SEPARATOR
    d.serial = "\xE2\x80\xAA" "1\xE2\x80\xAB" "2\xE2\x80\xAC"; // LRE, RLE, PDF
    fakehub::Device plain = device(7, "Plain");
    plain.vendorName = "\xE2\x80\xAD" "LRO \xE2\x81\xA7\xE2\x81\xA8"; // LRO, RLI, FSI
    fakehub::FakeHub& hub = addHub("Hub" + rlo + "buH", "ident-rlo", "rlo\xE2\x80\xA9.local", {d, plain});
    ASSERT_TRUE(waitDevice(1, 7)) << log.dump();

    const std::string host = "rlo\\u2029.local";
    const std::string list = request("LIST");
    EXPECT_NE(list.find("\nHub\\u202ebuH (" + host + ":" + std::to_string(hub.port()) + ") \n"
                        "   --> Plain (" + host + ".7) \n"
                        "   --> Nick\\u2028  --> Fake (x.1) (" + host + ".6) \n"),
              std::string::npos)
        << list;
    const std::string info = request("DEVICE INFO," + host + ".6");
    EXPECT_EQ(info, "ADDRESS: " + host + ".6\nVENDOR: V\\u2066end\\u2069\nVENDOR ID: 0x1234\n"
                    "PRODUCT: Invoice\\u202efdp.exe\nPRODUCT ID: 0x5678\nSERIAL: \\u202a1\\u202b2\\u202c\n"
                    "NICKNAME: Nick\\u2028  --> Fake (x.1)\nIN USE BY: NO ONE\n");
    EXPECT_NE(request("DEVICE INFO," + host + ".7").find("\nVENDOR: \\u202dLRO \\u2067\\u2068\n"), std::string::npos);

    ASSERT_TRUE(hub.sendMessage(fakehub::buildServerMessage("Done" + rlo + "\xE2\x80\xA9" "more")));
    ASSERT_TRUE(pumpUntil(bus, [&] { return feed.messageBoxes.size() == 1; }, 15s)) << log.dump();
    EXPECT_EQ(utf8Of(feed.messageBoxes[0]), "Done\\u202e\\u2029more (127.0.0.1:" + std::to_string(hub.port()) + ")");
    for (const std::string& text : {list, info, utf8Of(feed.messageBoxes[0])}) {
        for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC",
                                "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
                                "\xE2\x81\xA9"})
            EXPECT_EQ(text.find(raw), std::string::npos) << text;
    }
}

} // namespace
