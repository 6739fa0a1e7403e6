#include "core/EventBus.h"
#include "app/Mirror.h"
#include "app/QualifiedAddress.h"

#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace mirrortest;

namespace {

std::vector<uint32_t> addresses(const Mirror& mirror, int slot)
{
    std::vector<uint32_t> result;
    mirror.read([&](const Mirror::Entries& entries) {
        for (const DeviceEvent& d : entries[slot].devices)
            result.push_back(d.deviceAddress);
    });
    return result;
}

std::vector<std::pair<uint32_t, uint16_t>> pending(const Mirror& mirror)
{
    std::vector<std::pair<uint32_t, uint16_t>> result;
    for (const auto& use : mirror.pendingUses())
        result.emplace_back(use.deviceAddress, use.hubSlot);
    return result;
}

// Records the UseDevice requests that reach the bus.
struct UseRecorder {
    std::vector<std::pair<uint32_t, uint16_t>> uses;
    void handle(wxThreadEvent& e)
    {
        auto* p = EventBus::payload<QualifiedAddressEvent>(e);
        ASSERT_NE(p, nullptr);
        uses.emplace_back(p->deviceAddress, p->hubSlot);
    }
};

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override { EventBus::bind(&recorder, ThreadEventId::UseDevice, &UseRecorder::handle); }
    void TearDown() override
    {
        bus.drain();
        EventBus::unbind(&recorder, ThreadEventId::UseDevice, &UseRecorder::handle);
    }
    std::vector<std::pair<uint32_t, uint16_t>> drainedUses()
    {
        bus.drain();
        return recorder.uses;
    }

    wxInitializer init;
    TestBus bus;
    UseRecorder recorder;
    Mirror mirror;
};

TEST_F(MirrorTest, HubKeepsDevicesThroughLiveStatesAndLosesThemOnClose)
{
    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateConnecting, "", "", "hub.example"));
    ASSERT_TRUE(mirror.hub(5));
    EXPECT_EQ(mirror.hub(5)->serverName, "");
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(5, 1)));

    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateStarted, "Office"));
    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateBound, "Office"));
    ASSERT_TRUE(mirror.hub(5));
    EXPECT_EQ(mirror.hub(5)->serverName, "Office");
    EXPECT_EQ(mirror.hub(5)->state, ConnectionStateBound);
    EXPECT_EQ(addresses(mirror, 5), std::vector<uint32_t>{1});

    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateClosed));
    EXPECT_FALSE(mirror.hub(5));
    EXPECT_TRUE(addresses(mirror, 5).empty());
    EXPECT_FALSE(mirror.findDevice(5, 1));

    // A new hub in the reused slot starts with no devices.
    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateConnecting));
    EXPECT_TRUE(addresses(mirror, 5).empty());
}

TEST_F(MirrorTest, DevicesStandNewestFirstAndUpdatesKeepTheirPlace)
{
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound));
    for (uint32_t a : {10u, 20u, 30u})
        mirror.handleDeviceChange(deviceEvent(3, a));
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 20, 10}));

    DeviceEvent update = deviceEvent(3, 10, 3, "Renamed");
    usedByUs(update);
    EXPECT_TRUE(mirror.handleDeviceChange(update));
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 20, 10}));
    auto copy = mirror.findDevice(3, 10);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->productName, "Renamed");
    EXPECT_EQ(copy->deviceFlags, 3);
    EXPECT_EQ(copy->inUseByUser[0], 'm');

    // Flags 0 removes a known device, and changes nothing for an unknown one.
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(3, 20, 0)));
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 10}));
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(3, 99, 0)));
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 10}));

    // The same address on another hub is another device.
    mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateBound));
    mirror.handleDeviceChange(deviceEvent(4, 10));
    EXPECT_EQ(addresses(mirror, 4), std::vector<uint32_t>{10});
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 10}));
}

TEST_F(MirrorTest, DeviceOfSlotWithoutLiveHubIsNotStored)
{
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(6, 1)));
    EXPECT_FALSE(mirror.findDevice(6, 1));
    // A late update of a closed hub must not reach the next hub of the slot.
    mirror.handleConnectionStateChange(hubEvent(6, ConnectionStateBound));
    EXPECT_TRUE(addresses(mirror, 6).empty());
}

TEST_F(MirrorTest, SlotsOutsideTheMirrorAreIgnored)
{
    for (uint16_t slot : {uint16_t(0), uint16_t(512), uint16_t(513), uint16_t(65535)}) {
        SCOPED_TRACE(slot);
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateBound));
        EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(slot, 1)));
        mirror.handleDeferUseDevice(QualifiedAddressEvent(1, slot));
        EXPECT_FALSE(mirror.hub(slot));
        EXPECT_FALSE(mirror.findDevice(slot, 1));
        EXPECT_FALSE(mirror.drainPendingUse(1, slot));
    }
    EXPECT_FALSE(mirror.hub(-1));
    EXPECT_FALSE(mirror.findDevice(-1, 1));
    EXPECT_EQ(mirror.findHubSlotByName("qnap"), -1);
    EXPECT_TRUE(pending(mirror).empty());
    int live = 0;
    mirror.read([&](const Mirror::Entries& entries) {
        for (const auto& e : entries)
            live += e.hub ? 1 : 0;
    });
    EXPECT_EQ(live, 0);
}

TEST_F(MirrorTest, FindHubSlotByName)
{
    mirror.handleConnectionStateChange(hubEvent(9, ConnectionStateBound, "A", "QNAP"));
    mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateBound, "B", "qnap"));
    mirror.handleConnectionStateChange(hubEvent(7, ConnectionStateBound, "C", "my.hub"));
    mirror.handleConnectionStateChange(hubEvent(8, ConnectionStateConnecting, "", ""));

    EXPECT_EQ(mirror.findHubSlotByName("Qnap"), 4); // lower slot of two equal names
    EXPECT_EQ(mirror.findHubSlotByName("MY.HUB"), 7);
    EXPECT_EQ(mirror.findHubSlotByName("other"), -1);
    EXPECT_EQ(mirror.findHubSlotByName(""), -1); // nameless hubs are addressed by number
    mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateClosed));
    EXPECT_EQ(mirror.findHubSlotByName("qnap"), 9);
}

TEST_F(MirrorTest, DeferredUseIsTakenOnceForEachDefer)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleDeviceChange(deviceEvent(2, 7));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(8, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}, {8, 2}, {7, 2}}));

    EXPECT_FALSE(mirror.drainPendingUse(7, 3)); // other slot
    EXPECT_FALSE(mirror.drainPendingUse(9, 2)); // other device
    EXPECT_TRUE(drainedUses().empty());

    EXPECT_TRUE(mirror.drainPendingUse(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{8, 2}, {7, 2}}));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}}));

    EXPECT_TRUE(mirror.drainPendingUse(7, 2));
    EXPECT_FALSE(mirror.drainPendingUse(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{8, 2}}));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}, {7, 2}}));
}

TEST_F(MirrorTest, DeferredUseIsDroppedWhenItsHubCloses)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "A", "a"));
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound, "B", "b"));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 3));

    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 3}}));

    // Another hub takes slot 2 and reports a device at the same address.
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "C", "c", "other.example", "id-other"));
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(2, 7, 1, "Widget", "id-other")));
    EXPECT_FALSE(mirror.drainPendingUse(7, 2));
    EXPECT_TRUE(drainedUses().empty());

    // The hub that kept its connection still gets its deferred request.
    EXPECT_TRUE(mirror.drainPendingUse(7, 3));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 3}}));
}

TEST_F(MirrorTest, DeferForSlotWithoutLiveHubIsDropped)
{
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    EXPECT_TRUE(pending(mirror).empty());
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleDeviceChange(deviceEvent(2, 7));
    EXPECT_FALSE(mirror.drainPendingUse(7, 2));
}

// The command-pipe thread reads while the main thread changes the mirror. Under
// the sanitizer build an unguarded read of a destroyed copy shows up here.
TEST_F(MirrorTest, ReadersOnAnotherThreadSeeWholeEntries)
{
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            mirror.findHubSlotByName("qnap");
            auto parsed = QualifiedAddress::parse("qnap.1", mirror);
            (void)parsed;
            mirror.read([&](const Mirror::Entries& entries) {
                for (int s = 0; s < Mirror::slotCount; ++s) {
                    // The hub and its devices change together.
                    if (!entries[s].hub && !entries[s].devices.empty())
                        ++torn;
                    for (const DeviceEvent& d : entries[s].devices)
                        if (d.hubSlot != s || d.productName != "Widget")
                            ++torn;
                }
            });
        }
    });
    for (int round = 0; round < 300; ++round) {
        const uint16_t slot = static_cast<uint16_t>(1 + round % 20);
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateBound));
        for (uint32_t a = 1; a <= 5; ++a)
            mirror.handleDeviceChange(deviceEvent(slot, a));
        mirror.handleDeviceChange(deviceEvent(slot, 3, 0));
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateClosed));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
