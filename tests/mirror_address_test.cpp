#include "app/Mirror.h"
#include "app/QualifiedAddress.h"

#include "mirror_fixtures.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <string>
#include <vector>

using namespace mirrortest;

namespace {

struct AddressCase {
    const char* text;
    bool valid;
    uint16_t slot;
    uint32_t address;
};

TEST(QualifiedAddressTest, ParsesNumbersAndHubNames)
{
    wxInitializer init;
    Mirror mirror;
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "A", "qnap"));
    mirror.handleConnectionStateChange(hubEvent(7, ConnectionStateBound, "B", "my.hub"));
    mirror.handleConnectionStateChange(hubEvent(9, ConnectionStateConnecting, "", ""));
    mirror.handleConnectionStateChange(hubEvent(11, ConnectionStateBound, "C", "gone"));
    mirror.handleConnectionStateChange(hubEvent(11, ConnectionStateClosed));

    const std::vector<AddressCase> cases = {
        // One number: slot << 32 plus the device address.
        {"4294967298", true, 1, 2},
        {" 12884901890", true, 3, 2},
        {"\t+12884901890", true, 3, 2},
        {"2199023255551", true, 511, 0xffffffffu},
        {"2194728288256", true, 511, 0},
        {"2", false, 0, 0},                     // slot 0
        {"4294967295", false, 0, 0},            // slot 0
        {"2199023255552", false, 0, 0},         // slot 512
        {"281470681743360", false, 0, 0},       // slot 65535
        {"18446744073709551615", false, 0, 0},  // all bits set
        {"18446744073709551616", false, 0, 0},  // beyond 64 bits
        {"-1", false, 0, 0},
        {"-18446744069414584319", false, 0, 0}, // would wrap to slot 1, device 1
        {"12884901890 ", false, 0, 0},          // something after the digits
        {"12 ", false, 0, 0},
        {"0x100000002", false, 0, 0},
        {"abc", false, 0, 0},
        {"", false, 0, 0},
        {" ", false, 0, 0},
        {"+", false, 0, 0},
        {"++4294967298", false, 0, 0},
        // Hub name, point, device address.
        {"qnap.114", true, 2, 114},
        {"QNAP.114", true, 2, 114},
        {"qnap. 5", true, 2, 5},
        {"qnap.+5", true, 2, 5},
        {"qnap.4294967295", true, 2, 0xffffffffu},
        {"my.hub.7", true, 7, 7},
        {"qnap.", false, 0, 0},
        {"qnap.5 ", false, 0, 0},
        {"qnap.-1", false, 0, 0},
        {"qnap.4294967296", false, 0, 0}, // above 32 bits
        {"qnap.x", false, 0, 0},
        {"unknown.5", false, 0, 0},
        {"gone.5", false, 0, 0},          // its hub has closed
        {".5", false, 0, 0},              // a nameless hub has no name to match
        {"my.5", false, 0, 0},
        {".", false, 0, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = QualifiedAddress::parse(wxString::FromUTF8(c.text), mirror);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (parsed && c.valid) {
            EXPECT_EQ(parsed->hubSlot, c.slot);
            EXPECT_EQ(parsed->deviceAddress, c.address);
        }
    }
}

TEST(QualifiedAddressTest, NameLookupOutsideTheMirrorIsRejected)
{
    for (int slot : {-1, 0, 512, 70000}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(QualifiedAddress::parse("hub.1", [slot](const wxString&) { return slot; }));
    }
    const auto ok = QualifiedAddress::parse("hub.1", [](const wxString& name) { return name == "hub" ? 511 : -1; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->hubSlot, 511);
}

TEST(QualifiedAddressTest, ErrorText)
{
    EXPECT_STREQ(QualifiedAddress::invalidAddressText, "Error, invalid address");
}

} // namespace
