#include "app/AutoUsePolicy.h"
#include "app/ListText.h"
#include "app/Mirror.h"

#include "mirror_fixtures.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace mirrortest;

namespace {

const char* const header =
    "Morvalent Connector IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n";

class ListTextTest : public ::testing::Test {
protected:
    Configuration& config() { return *temp.config; }

    // Slot 2: a named hub with five devices in every state of use.
    void addOfficeHub()
    {
        mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "Office", "qnap", "hub.example",
                                                    "id-office", 17575));
        mirror.handleDeviceChange(deviceEvent(2, 1, 1, "Widget"));
        DeviceEvent printer = deviceEvent(2, 2, 1, "Printer");
        usedByUs(printer, "someone else's name");
        mirror.handleDeviceChange(printer);
        DeviceEvent scanner = deviceEvent(2, 3, 1, "Scanner");
        usedByOther(scanner, "bob", {192, 0, 2, 7}, {}, "bobs-pc");
        mirror.handleDeviceChange(scanner);
        DeviceEvent camera = deviceEvent(2, 4, 1, "Camera");
        usedByOther(camera, "eve", {0, 0, 0, 0}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
        camera.serial = "SN42";
        mirror.handleDeviceChange(camera);
        DeviceEvent stick = deviceEvent(2, 5, 1, "Stick");
        setField(stick.nickname, "My Stick");
        mirror.handleDeviceChange(stick);
    }

    wxInitializer init;
    TempConfig temp;
    Mirror mirror;
    ListText text{mirror, *temp.config};
};

TEST_F(ListTextTest, EmptyMirrorGivesEmptyListAndBareReply)
{
    EXPECT_EQ(text.getDeviceListText(), "");
    EXPECT_EQ(text.getListReply(false, true),
              wxString(header) + "\nAuto-Find currently on\nAuto-Use All currently off\n"
                                 "Reverse Lookup currently off\nMorvalent Connector not running as a service");
    // The boolean reads record their defaults.
    wxString all;
    EXPECT_TRUE(config().readString("/AutoShare/All", &all));
    EXPECT_EQ(all, "0");
}

TEST_F(ListTextTest, ReplyShowsSettingsAndServiceMode)
{
    config().write("/General/AutoFind", false);
    config().write("/AutoShare/All", wxString("1"));
    config().write("/General/ReverseLookup", true);
    EXPECT_EQ(text.getListReply(true, true),
              wxString(header) + "\nAuto-Find currently off\nAuto-Use All currently on\n"
                                 "Reverse Lookup currently on\nMorvalent Connector is running as a service");
    TempConfig fresh;
    ListText other(mirror, *fresh.config);
    EXPECT_TRUE(other.getListReply(false, false).Contains("\nAuto-Find currently off\n"));
}

TEST_F(ListTextTest, HubWithDevicesInEveryState)
{
    addOfficeHub();
    config().write("/AutoShare/id-office.171.4660.5", wxString("1"));
    const wxString expected = "Office (qnap:17575) \n"
                              "  *--> My Stick (qnap.5) \n"
                              "   --> Camera (qnap.4) (In-use by:eve at 2001:db8::5)\n"
                              "   --> Scanner (qnap.3) (In-use by:bob at 192.0.2.7)\n"
                              "   --> Printer (qnap.2) (In-use by you)\n"
                              "   --> Widget (qnap.1) \n";
    EXPECT_EQ(text.getDeviceListText(), expected);
    EXPECT_EQ(text.getListReply(false, true),
              wxString(header) + expected +
                  "\nAuto-Find currently on\nAuto-Use All currently off\n"
                  "Reverse Lookup currently off\nMorvalent Connector not running as a service");
}

TEST_F(ListTextTest, ConnectingHubWithoutNameUsesHostAndNumericAddresses)
{
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateConnecting, "", "", "192.0.2.9", "id-x", 17580));
    mirror.handleDeviceChange(deviceEvent(3, 7, 1, "Widget", "id-x"));
    EXPECT_EQ(text.getDeviceListText(), " (192.0.2.9:17580) \n   --> Widget (12884901895) \n");
    EXPECT_EQ(text.getDeviceInfoText(7, 3).BeforeFirst('\n'), "ADDRESS: 12884901895");
}

TEST_F(ListTextTest, HubsListedBySlotAndClosedHubsAndRemovedDevicesDisappear)
{
    mirror.handleConnectionStateChange(hubEvent(9, ConnectionStateBound, "Late", "late", "h9", "id-9", 1));
    mirror.handleConnectionStateChange(hubEvent(1, ConnectionStateBound, "Early", "early", "h1", "id-1", 2));
    mirror.handleDeviceChange(deviceEvent(9, 1, 1, "A", "id-9"));
    mirror.handleDeviceChange(deviceEvent(9, 2, 1, "B", "id-9"));
    EXPECT_EQ(text.getDeviceListText(), "Early (early:2) \nLate (late:1) \n"
                                        "   --> B (late.2) \n   --> A (late.1) \n");

    mirror.handleDeviceChange(deviceEvent(9, 2, 0, "B", "id-9"));
    EXPECT_EQ(text.getDeviceListText(), "Early (early:2) \nLate (late:1) \n   --> A (late.1) \n");

    mirror.handleConnectionStateChange(hubEvent(9, ConnectionStateClosed));
    EXPECT_EQ(text.getDeviceListText(), "Early (early:2) \n");
    mirror.handleConnectionStateChange(hubEvent(1, ConnectionStateClosed));
    EXPECT_EQ(text.getDeviceListText(), "");
}

struct MarkCase {
    const char* name;
    const char* key;
    const char* value;
    const char* hubLine;
    const char* deviceLine;
};

class ListTextMarkTest : public ListTextTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ListTextMarkTest, AutoUseKeysMarkHubAndDevice)
{
    const MarkCase& c = GetParam();
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "Office", "qnap", "hub.example", "id-office"));
    mirror.handleDeviceChange(deviceEvent(2, 1, 1, "Widget"));
    if (c.key[0] != '\0')
        config().write(c.key, wxString::FromUTF8(c.value));
    EXPECT_EQ(text.getDeviceListText(), wxString(c.hubLine) + c.deviceLine);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ListTextMarkTest,
    ::testing::Values(
        MarkCase{"none", "", "", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"devicePort", "/AutoShare/id-office.171.4660.1", "1", "Office (qnap:17575) \n",
                 "  *--> Widget (qnap.1) \n"},
        MarkCase{"device", "/AutoShare/id-office.171.4660", "1", "Office (qnap:17575) \n",
                 "  *--> Widget (qnap.1) \n"},
        MarkCase{"port", "/AutoShare/id-office.1", "1", "Office (qnap:17575) \n", "  *--> Widget (qnap.1) \n"},
        MarkCase{"hub", "/AutoShare/id-office", "1", "Office (qnap:17575) *\n", "  *--> Widget (qnap.1) \n"},
        MarkCase{"all", "/AutoShare/All", "1", "Office (qnap:17575) \n", "  *--> Widget (qnap.1) \n"},
        MarkCase{"zero", "/AutoShare/id-office", "0", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"word", "/AutoShare/All", "yes", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"eleven", "/AutoShare/id-office.1", "11", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"otherPort", "/AutoShare/id-office.2", "1", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"otherHub", "/AutoShare/id-other", "1", "Office (qnap:17575) \n", "   --> Widget (qnap.1) \n"},
        MarkCase{"hubWhoseIdentityStartsAlike", "/AutoShare/id-office2.1", "1", "Office (qnap:17575) \n",
                 "   --> Widget (qnap.1) \n"},
        // The file finds a key whatever the case of its letters.
        MarkCase{"portInOtherCase", "/AutoShare/ID-Office.1", "1", "Office (qnap:17575) \n",
                 "  *--> Widget (qnap.1) \n"},
        MarkCase{"allInOtherCase", "/AutoShare/ALL", "1", "Office (qnap:17575) \n", "  *--> Widget (qnap.1) \n"}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

TEST_F(ListTextTest, DeviceKeysUseTheDevicesOwnIdentity)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "Office", "qnap", "hub.example", "id-hub"));
    mirror.handleDeviceChange(deviceEvent(2, 1, 1, "Widget", "id-dev"));
    config().write("/AutoShare/id-dev", wxString("1"));
    EXPECT_EQ(text.getDeviceListText(), "Office (qnap:17575) \n  *--> Widget (qnap.1) \n");
}

TEST_F(ListTextTest, HubWithoutIdentityIsListedUnmarked)
{
    config().write("/AutoShare/All", wxString("0"));
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateConnecting, "", "", "h", ""));
    mirror.handleDeviceChange(deviceEvent(2, 1, 1, "Widget", ""));
    EXPECT_EQ(text.getDeviceListText(), " (h:17575) \n   --> Widget (8589934593) \n");
}

TEST_F(ListTextTest, HubTextsAreNeverFormats)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "100% %s%n", "q%d", "h", "id%s"));
    DeviceEvent d = deviceEvent(2, 1, 1, "P%s%x", "id%s");
    usedByOther(d, "%s%n", {192, 0, 2, 1}, {}, "%p");
    d.vendorName = "%n%n";
    d.serial = "%s";
    mirror.handleDeviceChange(d);
    EXPECT_EQ(text.getDeviceListText(), "100% %s%n (q%d:17575) \n   --> P%s%x (q%d.1) (In-use by:%s%n at 192.0.2.1)\n");
    EXPECT_EQ(text.getDeviceInfoText(1, 2), "ADDRESS: q%d.1\nVENDOR: %n%n\nVENDOR ID: 0x1234\nPRODUCT: P%s%x\n"
                                            "PRODUCT ID: 0x00ab\nSERIAL: %s\nIN USE BY: %s%n AT 192.0.2.1 (%p)\n");
}

TEST_F(ListTextTest, DeviceInfoTexts)
{
    addOfficeHub();
    struct Case {
        uint32_t address;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1, "ADDRESS: qnap.1\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\nPRODUCT ID: 0x00ab\n"
            "IN USE BY: NO ONE\n"},
        {2, "ADDRESS: qnap.2\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Printer\nPRODUCT ID: 0x00ab\n"
            "IN USE BY: YOU\n"},
        {3, "ADDRESS: qnap.3\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Scanner\nPRODUCT ID: 0x00ab\n"
            "IN USE BY: bob AT 192.0.2.7 (bobs-pc)\n"},
        {4, "ADDRESS: qnap.4\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Camera\nPRODUCT ID: 0x00ab\n"
            "SERIAL: SN42\nIN USE BY: eve AT 2001:db8::5\n"},
        {5, "ADDRESS: qnap.5\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Stick\nPRODUCT ID: 0x00ab\n"
            "NICKNAME: My Stick\nIN USE BY: NO ONE\n"},
        {6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(text.getDeviceInfoText(c.address, 2), c.expected);
    }
}

TEST_F(ListTextTest, DeviceInfoOfMissingDeviceOrHubIsEmpty)
{
    addOfficeHub();
    for (uint16_t slot : {uint16_t(0), uint16_t(1), uint16_t(3), uint16_t(511), uint16_t(512), uint16_t(65535)}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(text.getDeviceInfoText(1, slot), "");
    }
    mirror.handleDeviceChange(deviceEvent(2, 1, 0));
    EXPECT_EQ(text.getDeviceInfoText(1, 2), "");
    EXPECT_NE(text.getDeviceInfoText(2, 2), "");
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_EQ(text.getDeviceInfoText(2, 2), "");
}

TEST_F(ListTextTest, FullWidthUserAndNicknameFieldsStayInsideTheirFields)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    DeviceEvent d = deviceEvent(2, 1);
    const std::string user(64, 'u');
    const std::string nick(64, 'n');
    usedByOther(d, user, {192, 0, 2, 3});
    setField(d.nickname, nick);
    mirror.handleDeviceChange(d);
    EXPECT_EQ(text.getDeviceListText(),
              "Office (qnap:17575) \n   --> " + nick + " (qnap.1) (In-use by:" + user + " at 192.0.2.3)\n");
    EXPECT_TRUE(text.getDeviceInfoText(1, 2).EndsWith("NICKNAME: " + nick + "\nIN USE BY: " + user +
                                                      " AT 192.0.2.3\n"));
}

// The command-pipe thread builds texts while the main thread changes the mirror
// and the auto-use keys.
TEST_F(ListTextTest, TextsAreBuiltWhileTheMirrorChanges)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread commandThread([&] {
        while (!stop) {
            const wxString list = text.getDeviceListText();
            // Every device line belongs to a hub line printed before it.
            if (!list.empty() && !list.StartsWith("Office"))
                ++bad;
            const wxString info = text.getDeviceInfoText(1, 2);
            if (!info.empty() && !info.StartsWith("ADDRESS: qnap.1\n"))
                ++bad;
        }
    });
    for (int round = 0; round < 100; ++round) {
        addOfficeHub();
        config().write("/AutoShare/id-office", wxString(round % 2 ? "1" : "0"));
        mirror.handleDeviceChange(deviceEvent(2, 3, 0));
        mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    }
    stop = true;
    commandThread.join();
    EXPECT_EQ(bad, 0);
}

// A LIST longer than the reply can carry keeps its header and settings lines
// and shows whole lines up to the limit, then says how many it left out.
TEST_F(ListTextTest, ListCutToItsLimitEndsWithWholeLinesAndSaysWhatIsMissing)
{
    for (uint16_t slot : {2, 5, 9}) {
        const wxString identity = wxString::Format("id-%u", static_cast<unsigned>(slot));
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateBound, "Hub", wxString::Format("h%u", slot),
                                                    "h", identity));
        for (uint32_t a = 1; a <= 40; ++a)
            mirror.handleDeviceChange(deviceEvent(slot, a, 1, wxString::FromUTF8("Ger\xc3\xa4t ") + wxString('x', a),
                                                  identity));
    }
    const std::string full(text.getListReply(false, true).utf8_str());
    const std::string list(text.getDeviceListText().utf8_str());
    const size_t listAt = full.find(list);
    ASSERT_NE(listAt, std::string::npos);
    const std::string head = full.substr(0, listAt);
    const std::string footer = full.substr(listAt + list.size());
    std::vector<std::string> lines;
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\n', at) + 1;
        lines.push_back(list.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(lines.size(), 3u * 41);

    const size_t fixed = head.size() + footer.size() + ListText::maxCutLineBytes;
    for (size_t limit : {full.size() + 100, full.size(), full.size() - 1, fixed + lines[0].size(),
                         fixed + lines[0].size() - 1, fixed + list.size() / 2, size_t(0)}) {
        SCOPED_TRACE(limit);
        const std::string reply(text.getListReply(false, true, limit).utf8_str());
        if (limit >= full.size()) {
            EXPECT_EQ(reply, full);
            continue;
        }
        if (limit >= fixed) {
            EXPECT_LE(reply.size(), limit);
        }
        ASSERT_EQ(reply.compare(0, head.size(), head), 0);
        ASSERT_GE(reply.size(), head.size() + footer.size());
        ASSERT_EQ(reply.compare(reply.size() - footer.size(), footer.size(), footer), 0);
        std::string body = reply.substr(head.size(), reply.size() - head.size() - footer.size());
        size_t shown = 0;
        while (shown < lines.size() && body.compare(0, lines[shown].size(), lines[shown]) == 0)
            body.erase(0, lines[shown++].size());
        EXPECT_EQ(body, "... " + std::to_string(lines.size() - shown) +
                            " more lines not shown: the reply is limited to " + std::to_string(limit) + " bytes\n");
        EXPECT_LT(shown, lines.size());
        if (limit >= fixed + lines[0].size()) {
            EXPECT_GE(shown, 1u);
        }
    }
}

// The command-pipe thread may wait for the configuration (the main thread
// writes it); meanwhile the mirror must stay free for the main thread's updates.
TEST_F(ListTextTest, ListWaitingForTheConfigurationDoesNotHoldTheMirror)
{
    addOfficeHub();
    std::future<void> update;
    std::thread lister;
    bool updated = false;
    config().withLock([&](wxFileConfig&) {
        lister = std::thread([&] { text.getDeviceListText(); });
        // Let the lister reach the configuration lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        update = std::async(std::launch::async, [&] { mirror.handleDeviceChange(deviceEvent(2, 77)); });
        updated = update.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    lister.join();
    update.wait();
    EXPECT_TRUE(updated) << "a device update waited for a LIST that waited for the configuration";
    EXPECT_TRUE(mirror.findDevice(2, 77));
}

// The reply limit of the command channel is sized from these bounds.
TEST_F(ListTextTest, WidestHubAndDeviceLinesStayWithinTheirBounds)
{
    const wxString name = wxString(wxUniChar(0xe9), 64); // 128 bytes of UTF-8
    const wxString host(wxUniChar('h'), 256);
    mirror.handleConnectionStateChange(hubEvent(511, ConnectionStateBound, name, host, "h", "id-w", -2147483647 - 1));
    mirror.handleConnectionStateChange(hubEvent(510, ConnectionStateConnecting, name, "", host, "id-w", -1));
    for (uint16_t slot : {510, 511}) {
        DeviceEvent d = deviceEvent(slot, 0xffffffffu, 1, name, "id-w");
        usedByOther(d, std::string(64, 'u'), {0, 0, 0, 0},
                    {0xfe, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
        mirror.handleDeviceChange(d);
    }
    config().write("/AutoShare/All", wxString("1"));
    config().write("/AutoShare/id-w", wxString("1"));
    const std::string list(text.getDeviceListText().utf8_str());
    std::vector<size_t> hubLines, deviceLines;
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\n', at) + 1;
        (list.compare(at, 2, "  ") == 0 ? deviceLines : hubLines).push_back(end - at);
        at = end;
    }
    ASSERT_EQ(hubLines.size(), 2u);
    ASSERT_EQ(deviceLines.size(), 2u);
    const size_t widestHub = *std::max_element(hubLines.begin(), hubLines.end());
    const size_t widestDevice = *std::max_element(deviceLines.begin(), deviceLines.end());
    EXPECT_LE(widestHub, ListText::maxHubLineBytes);
    EXPECT_LE(widestDevice, ListText::maxDeviceLineBytes);
    // These lines are as wide as a hub can make them (but for a shorter IPv6 text).
    EXPECT_EQ(widestHub, ListText::maxHubLineBytes);
    EXPECT_GE(widestDevice, ListText::maxDeviceLineBytes - 6);
}

struct FieldCase {
    const char* name;
    std::string bytes; // exactly the field's size
    std::string expected;
};

TEST(ListTextFieldTest, FixedFieldsAreReadWithinTheirSize)
{
    const std::string x61(61, 'x'), x62(62, 'x'), x63(63, 'x'), x64(64, 'x');
    std::string escaped80;
    for (int i = 0; i < 64; ++i)
        escaped80 += "\\x80";
    const std::vector<FieldCase> cases = {
        {"terminated", std::string("abc") + std::string(61, '\0'), "abc"},
        {"empty", std::string(64, '\0'), ""},
        {"stopsAtFirstNul", std::string("a\0b", 3) + std::string(61, '\0'), "a"},
        {"fullNoNul", x64, x64},
        {"fullTwoByte", x62 + "\xc3\xa9", x62 + "\xc3\xa9"},
        {"fullThreeByte", x61 + "\xe2\x82\xac", x61 + "\xe2\x82\xac"},
        // A character left incomplete by the field's end is the hub's: shown.
        {"incompleteTwoByteAtTheEnd", x63 + "\xc3", x63 + "\\xc3"},
        {"incompleteThreeByteAtTheEnd", x62 + "\xe2\x82", x62 + "\\xe2\\x82"},
        {"incompleteFourByteAtTheEnd", x61 + "\xf0\x9f\x98", x61 + "\\xf0\\x9f\\x98"},
        {"incompleteBeforeTheNul", x61 + std::string("\xe2\x82\0", 3), x61 + "\\xe2\\x82"},
        {"invalid", std::string("\xff\xfe", 2) + std::string(62, '\0'), "\\xff\\xfe"},
        // Every byte shown escaped: four times the field, never cut.
        {"fullInvalid", std::string(64, '\x80'), escaped80},
        {"shortField", "ab", "ab"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy lets the sanitizer catch any read past the field.
        auto field = std::make_unique<char[]>(c.bytes.size());
        std::memcpy(field.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ListText::fieldText(field.get(), c.bytes.size()), wxString::FromUTF8(c.expected.c_str()));
    }
}

TEST(ListTextKeyTest, AutoUseKeysInOrder)
{
    const auto keys = AutoUsePolicy::deviceKeys("abc", 1, 2, 7);
    EXPECT_EQ(keys[0], "/AutoShare/abc.1.2.7");
    EXPECT_EQ(keys[1], "/AutoShare/abc.1.2");
    EXPECT_EQ(keys[2], "/AutoShare/abc.7");
    EXPECT_EQ(keys[3], "/AutoShare/abc");
    EXPECT_EQ(keys[4], "/AutoShare/All");
    EXPECT_EQ(AutoUsePolicy::hubKey("abc"), "/AutoShare/abc");
    EXPECT_EQ(AutoUsePolicy::deviceKeys("h", 65535, 65535, 4294967295u)[0], "/AutoShare/h.65535.65535.4294967295");
}

TEST(ListTextKeyTest, KeysThatWouldLeaveTheAutoShareGroupAreEmpty)
{
    // The configuration resolves ".." in key paths, so these would name other groups.
    for (const wxString identity : {"../General/AutoFind", "..", ".", "a/b", ""}) {
        SCOPED_TRACE(identity.ToStdString());
        const auto keys = AutoUsePolicy::deviceKeys(identity, 1, 2, 7);
        EXPECT_EQ(AutoUsePolicy::hubKey(identity), "");
        EXPECT_EQ(keys[3], "");
        EXPECT_EQ(keys[4], "/AutoShare/All");
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(keys[i].empty() || AutoUsePolicy::isAutoShareKey(keys[i])) << keys[i];
    }
    // "..1.2.7" is an ordinary entry name inside the group.
    EXPECT_EQ(AutoUsePolicy::deviceKeys(".", 1, 2, 7)[0], "/AutoShare/..1.2.7");
}

TEST_F(ListTextTest, KeysOutsideTheAutoShareGroupMarkNothing)
{
    // A hub named after another setting: its keys would resolve to that setting,
    // which the auto-use policy never reads as a mark.
    const wxString identity = "../General/AutoFind";
    config().write("/General/AutoFind", wxString("1"));
    config().write("/General/AutoFind.1", wxString("1"));
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "Office", "qnap", "hub.example", identity));
    mirror.handleDeviceChange(deviceEvent(2, 1, 1, "Widget", identity));
    EXPECT_EQ(text.getDeviceListText(), "Office (qnap:17575) \n   --> Widget (qnap.1) \n");
}

} // namespace
