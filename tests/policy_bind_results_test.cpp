#include "app/BindResults.h"
#include "app/Mirror.h"

#include "mirror_fixtures.h"
#include "policy_fixtures.h"

#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/init.h>

#include <map>
#include <optional>
#include <vector>

using namespace mirrortest;
using namespace policytest;

namespace {

// Keys of deviceEvent(1, 5) on the hub "id-office": product 171, vendor 4660.
const wxString onPortKey = "/AutoShare/id-office.171.4660.5";
const wxString deviceKey = "/AutoShare/id-office.171.4660";
const wxString portKey = "/AutoShare/id-office.5";
const wxString hubKey = "/AutoShare/id-office";
const wxString allKey = "/AutoShare/All";
const wxString allKeys[] = {onPortKey, deviceKey, portKey, hubKey, allKey};

const char* const errorText = "There was a error sharing this device.";

class BindResultsTest : public ::testing::Test {
protected:
    BindResultsTest()
        : results(mirror, cfg.config.get(), [this](const wxString& question) {
              questions.push_back(question);
              return answer;
          })
    {
        mirror.handleConnectionStateChange(hubEvent(1, ConnectionStateStarted));
        mirror.handleDeviceChange(deviceEvent(1, 5, 1));
    }

    static BindAckEvent ack(int32_t result, uint32_t address = 5, uint16_t slot = 1)
    {
        BindAckEvent e;
        e.deviceAddress = address;
        e.hubSlot = slot;
        e.resultCode = result;
        return e;
    }
    void setKeys(const std::map<wxString, wxString>& values)
    {
        for (const auto& kv : values)
            cfg.set(kv.first, kv.second);
        cfg.takeFlushes();
    }

    wxInitializer init;
    RecordingBus bus;
    CountingConfig cfg;
    Mirror mirror;
    std::vector<wxString> questions;
    int answer = wxYES;
    BindResults results;
};

TEST_F(BindResultsTest, RefusalsSwitchOffTheKeysAndTellTheUser)
{
    struct Case {
        const char* name;
        std::map<wxString, wxString> keys;
        int32_t result;
        std::optional<wxString> message; // DisplayMessageBox text, if any
        bool password;                   // RequestDevicePassword posted
        bool zeroed;                     // all five keys now "0"
    };
    const Case cases[] = {
        {"error, port key", {{portKey, "1"}}, 1,
         wxString(errorText) + "\n(Auto-sharing now off for this port)", false, true},
        {"error, no key on", {{portKey, "yes"}, {allKey, "0"}}, 1, wxString(errorText), false, false},
        {"error, on port and hub", {{onPortKey, "1"}, {hubKey, "1"}}, 1,
         wxString(errorText) + "\n(Auto-sharing now off for this device/port)", false, true},
        {"error, device and all", {{deviceKey, "1"}, {allKey, "1"}}, 1,
         wxString(errorText) + "\n(Auto-sharing now off for this device)", false, true},
        {"error, port and hub", {{portKey, "1"}, {hubKey, "1"}}, 1,
         wxString(errorText) + "\n(Auto-sharing now off for this port)", false, true},
        {"error, hub and all", {{hubKey, "1"}, {allKey, "1"}}, 1,
         wxString(errorText) + "\n(Auto-sharing now off for this hub)", false, true},
        {"error, all", {{allKey, "1"}}, 1, wxString(errorText) + "\n(Auto-sharing all is now off)", false, true},
        {"not authorised, hub key", {{hubKey, "1"}}, 4, wxString("You are not authorized to access this device."),
         false, true},
        {"not authorised, no key", {}, 4, wxString("You are not authorized to access this device."), false, false},
        {"password, device key", {{deviceKey, "1"}}, 6, std::nullopt, true, true},
        {"other code, all key", {{allKey, "1"}}, 2, std::nullopt, false, true},
        {"granted but not attached, device and port keys", {{deviceKey, "1"}, {portKey, "1"}},
         BindResults::AttachFailed, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty configuration.
        CountingConfig fresh;
        BindResults byCase(mirror, fresh.config.get(), [](const wxString&) { return wxYES; });
        for (const auto& kv : c.keys)
            fresh.set(kv.first, kv.second);
        fresh.takeFlushes();

        byCase.handleBindAck(ack(c.result));

        if (c.zeroed) {
            for (const wxString& key : allKeys) {
                EXPECT_EQ(fresh.value(key), wxString("0")) << key;
                EXPECT_EQ(fresh.onDisk(key), wxString("0")) << key;
            }
            EXPECT_EQ(fresh.takeFlushes(), 1);
        } else {
            for (const wxString& key : allKeys) {
                auto it = c.keys.find(key);
                EXPECT_EQ(fresh.value(key), it == c.keys.end() ? std::nullopt : std::optional<wxString>(it->second))
                    << key;
            }
            EXPECT_EQ(fresh.takeFlushes(), 0);
        }

        auto events = bus.take();
        size_t expected = 0;
        if (c.message) {
            ++expected;
            ASSERT_GE(events.size(), 1u);
            EXPECT_EQ(events[0].id, ThreadEventId::DisplayMessageBox);
            const auto* box = events[0].as<MessageBoxEvent>();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text, *c.message);
            EXPECT_EQ(box->style, wxOK | wxICON_ERROR);
        }
        if (c.password) {
            ++expected;
            ASSERT_GE(events.size(), 1u);
            EXPECT_EQ(events[0].id, ThreadEventId::RequestDevicePassword);
            const auto* request = events[0].as<RequestDevicePasswordPayload>();
            ASSERT_NE(request, nullptr);
            EXPECT_EQ(request->deviceAddress, 5u);
            EXPECT_EQ(request->hubSlot, 1);
        }
        EXPECT_EQ(events.size(), expected);
    }
}

TEST_F(BindResultsTest, BoundDeviceTouchesNothing)
{
    setKeys({{portKey, "1"}, {allKey, "1"}});
    results.handleBindAck(ack(0));
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(cfg.value(portKey), wxString("1"));
    EXPECT_EQ(cfg.value(allKey), wxString("1"));
    EXPECT_FALSE(cfg.value(hubKey));
    EXPECT_EQ(cfg.takeFlushes(), 0);
}

TEST_F(BindResultsTest, AnswerForDeviceNotInTheMirrorChangesNoKeyAndHasNoNote)
{
    setKeys({{"/AutoShare/id-office.0", "1"}, {portKey, "1"}, {allKey, "1"}});
    const BindAckEvent acks[] = {ack(1, 0, 1), ack(1, 6, 1), ack(1, 5, 2), ack(1, 5, 0), ack(1, 5, 600)};
    for (const auto& a : acks) {
        SCOPED_TRACE(a.hubSlot * 1000 + a.deviceAddress);
        results.handleBindAck(a);
        auto events = bus.take();
        ASSERT_EQ(events.size(), 1u);
        const auto* box = events[0].as<MessageBoxEvent>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text, errorText);
    }
    EXPECT_EQ(cfg.value("/AutoShare/id-office.0"), wxString("1"));
    EXPECT_EQ(cfg.value(portKey), wxString("1"));
    EXPECT_EQ(cfg.value(allKey), wxString("1"));
    EXPECT_EQ(cfg.takeFlushes(), 0);
}

TEST_F(BindResultsTest, NoteWithPercentSignsInTheIdentityIsNotAFormat)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateStarted, "Lab", "lab", "lab", "%s%n%x"));
    mirror.handleDeviceChange(deviceEvent(2, 5, 1, "Widget", "%s%n%x"));
    cfg.set("/AutoShare/%s%n%x", "1");
    results.handleBindAck(ack(1, 5, 2));
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<MessageBoxEvent>()->text, wxString(errorText) + "\n(Auto-sharing now off for this hub)");
    EXPECT_EQ(cfg.value("/AutoShare/%s%n%x"), wxString("0"));
}

TEST_F(BindResultsTest, AskIgnoreShowsFourHexDigitsAndPassesTheYesOn)
{
    struct Case {
        uint16_t vendor;
        uint16_t product;
        const char* question;
    };
    const Case cases[] = {
        {0x00ab, 0x0c01, "Ignore all devices with VendorId/ProductId of 0x00ab/0x0c01 on this server?"},
        {0x0000, 0xffff, "Ignore all devices with VendorId/ProductId of 0x0000/0xffff on this server?"},
        {0x1d6b, 0x0002, "Ignore all devices with VendorId/ProductId of 0x1d6b/0x0002 on this server?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        questions.clear();
        IgnoreDeviceEvent e;
        e.vendorId = c.vendor;
        e.productId = c.product;
        e.hubSlot = 3;
        results.handleAskIgnoreDevice(e);
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0], c.question);
        auto events = bus.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, ThreadEventId::IgnoreDevice);
        const auto* ignore = events[0].as<IgnoreDeviceEvent>();
        ASSERT_NE(ignore, nullptr);
        EXPECT_EQ(ignore->vendorId, c.vendor);
        EXPECT_EQ(ignore->productId, c.product);
        EXPECT_EQ(ignore->hubSlot, 3);
    }
}

TEST_F(BindResultsTest, AskIgnoreAnsweredNoOrOutsideTheHubSlotsPostsNothing)
{
    IgnoreDeviceEvent e;
    e.vendorId = 1;
    e.productId = 2;
    e.hubSlot = 3;
    answer = wxNO;
    results.handleAskIgnoreDevice(e);
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(bus.take().empty());

    answer = wxYES;
    questions.clear();
    for (uint16_t slot : {0, 512, 65535}) {
        e.hubSlot = slot;
        results.handleAskIgnoreDevice(e);
    }
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(bus.take().empty());
}

} // namespace
