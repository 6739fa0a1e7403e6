/*
 * Tests Mirror, which keeps one hub entry and one device list per slot: connection state changes
 * create and drop a slot's hub, device changes add, update or remove its devices, and deferred use
 * requests queue until drained. Each test feeds events built by the fixture helpers and checks the
 * results through hub, findDevice, read, pendingUses and the captured log. The fixture binds a
 * recorder to UseDevice events on a test bus, so the requests that drainPendingUse releases become
 * visible only after the bus is drained. Several tests check per-connection bounds and that
 * closing a hub resets them along with its devices and pending requests.
 */
#include "core/EventBus.h"
#include "app/Mirror.h"
#include "app/QualifiedAddress.h"

#include "mirror_fixtures.h"
#include "support/HubTestSupport.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace mirrortest;

namespace {

// Copies one slot's device addresses inside the read callback, in the order the mirror keeps them,
// so tests can compare that order directly; the slot indexes entries unchecked and must be in
// range.
std::vector<uint32_t> addresses(const Mirror& mirror, int slot)
{
    std::vector<uint32_t> result;
    mirror.read([&](const Mirror::Entries& entries) {
        for (const auto& d : entries[slot].devices)
            result.push_back(d->deviceAddress);
    });
    return result;
}

// Flattens the pending use requests into address and slot pairs in queue order, so duplicates and
// their order survive a vector comparison.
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
    // A null payload fails the ASSERT_NE, which returns from handle before anything is recorded.
    void handle(wxThreadEvent& e)
    {
        auto* p = EventBus::payload<QualifiedAddressEvent>(e);
        ASSERT_NE(p, nullptr);
        uses.emplace_back(p->deviceAddress, p->hubSlot);
    }
};

class MirrorTest : public ::testing::Test {
protected:
    // Binding before each test body means every UseDevice posted during the test reaches the
    // recorder.
    void SetUp() override { EventBus::bind(&recorder, ThreadEventId::UseDevice, &UseRecorder::handle); }
    void TearDown() override
    {
        // Draining before unbinding delivers requests the test left queued while the recorder is
        // still bound, instead of leaving them for a handler that no longer exists.
        bus.drain();
        EventBus::unbind(&recorder, ThreadEventId::UseDevice, &UseRecorder::handle);
    }
    // Uses reach the recorder only when the bus is drained, so this drains first; the returned
    // list is cumulative over the whole test, not just the uses since the last call.
    std::vector<std::pair<uint32_t, uint16_t>> drainedUses()
    {
        bus.drain();
        return recorder.uses;
    }

    // Declared first, so wx is initialized before the bus, recorder and mirror are built and shut
    // down only after they are destroyed.
    wxInitializer init;
    TestBus bus;
    UseRecorder recorder;
    Mirror mirror;
};

// A hub entry stays through Connecting, Started and Bound, taking the server name of later events,
// and its devices go with it on Closed.
TEST_F(MirrorTest, HubKeepsDevicesThroughLiveStatesAndLosesThemOnClose)
{
    mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateConnecting, "", "", "hub.example"));
    ASSERT_TRUE(mirror.hub(5));
    EXPECT_EQ(mirror.hub(5)->serverName, "");
    // A device is accepted while the hub is still Connecting, and it survives the moves to Started
    // and Bound.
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

// New devices go to the front, so adding 10, 20, 30 lists 30, 20, 10; an update of 10 keeps it
// last.
TEST_F(MirrorTest, DevicesStandNewestFirstAndUpdatesKeepTheirPlace)
{
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound));
    for (uint32_t a : {10u, 20u, 30u})
        mirror.handleDeviceChange(deviceEvent(3, a));
    EXPECT_EQ(addresses(mirror, 3), (std::vector<uint32_t>{30, 20, 10}));

    // The update carries flags 3, a new product name and the in-use marking from usedByUs; a true
    // result means the device stays listed.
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

// A device for a slot without a hub is refused rather than held, so it cannot appear when a hub
// later binds there.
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
    // Slot 0 and slots 512 and up are refused by every entry point: no hub, device or pending
    // request is kept for them.
    for (uint16_t slot : {uint16_t(0), uint16_t(512), uint16_t(513), uint16_t(65535)}) {
        SCOPED_TRACE(slot);
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateBound));
        EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(slot, 1)));
        mirror.handleDeferUseDevice(QualifiedAddressEvent(1, slot));
        EXPECT_FALSE(mirror.hub(slot));
        EXPECT_FALSE(mirror.findDevice(slot, 1));
        EXPECT_FALSE(mirror.drainPendingUse(1, slot));
    }
    // The int overloads also answer negative slots with nothing.
    EXPECT_FALSE(mirror.hub(-1));
    EXPECT_FALSE(mirror.findDevice(-1, 1));
    EXPECT_EQ(mirror.findHubSlotByName("qnap"), -1);
    EXPECT_TRUE(pending(mirror).empty());
    // Counting hubs across all entries confirms that none of the refused slots created one behind
    // the scenes.
    int live = 0;
    mirror.read([&](const Mirror::Entries& entries) {
        for (const auto& e : entries)
            live += e.hub ? 1 : 0;
    });
    EXPECT_EQ(live, 0);
}

TEST_F(MirrorTest, FindHubSlotByName)
{
    // The name searched is the fourth hubEvent argument, not the server name; slots 9 and 4 hold
    // names equal except in case.
    mirror.handleConnectionStateChange(hubEvent(9, ConnectionStateBound, "A", "QNAP"));
    mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateBound, "B", "qnap"));
    mirror.handleConnectionStateChange(hubEvent(7, ConnectionStateBound, "C", "my.hub"));
    mirror.handleConnectionStateChange(hubEvent(8, ConnectionStateConnecting, "", ""));

    EXPECT_EQ(mirror.findHubSlotByName("Qnap"), 4); // lower slot of two equal names
    EXPECT_EQ(mirror.findHubSlotByName("MY.HUB"), 7);
    EXPECT_EQ(mirror.findHubSlotByName("other"), -1);
    // A hub given an empty name, like slot 8, is never matched by name.
    EXPECT_EQ(mirror.findHubSlotByName(""), -1); // nameless hubs are addressed by number
    // With slot 4 closed, the search falls to the next slot holding the name, slot 9.
    mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateClosed));
    EXPECT_EQ(mirror.findHubSlotByName("qnap"), 9);
}

// Each defer is queued separately, duplicates included, and each successful drain takes one
// request for the exact address and slot pair and posts one UseDevice.
TEST_F(MirrorTest, DeferredUseIsTakenOnceForEachDefer)
{
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleDeviceChange(deviceEvent(2, 7));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(8, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}, {8, 2}, {7, 2}}));

    // A drain that matches nothing posts nothing, as the empty drained list below confirms.
    EXPECT_FALSE(mirror.drainPendingUse(7, 3)); // other slot
    EXPECT_FALSE(mirror.drainPendingUse(9, 2)); // other device
    EXPECT_TRUE(drainedUses().empty());

    // The queue holds {7,2}, {8,2}, {7,2}; draining (7,2) takes the first match and leaves {8,2},
    // {7,2}.
    EXPECT_TRUE(mirror.drainPendingUse(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{8, 2}, {7, 2}}));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}}));

    EXPECT_TRUE(mirror.drainPendingUse(7, 2));
    // Both (7,2) requests are used up, so a third drain fails and posts nothing.
    EXPECT_FALSE(mirror.drainPendingUse(7, 2));
    EXPECT_EQ(pending(mirror), (std::vector<std::pair<uint32_t, uint16_t>>{{8, 2}}));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{7, 2}, {7, 2}}));
}

// Closing a hub drops only its own slot's pending requests.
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

// A hub's pending requests stop at maxPendingUsesPerHub, refusals past it produce one log line per
// connection, and draining frees room.
TEST_F(MirrorTest, DeferredUsesOfAHubAreBounded)
{
    CapturedLog log;
    // The expected text ties the test to a bound of 256 and to the hub name and address that
    // hubEvent gives by default.
    const std::string refusal = "Hub Office (qnap:17575) has 256 deferred use requests waiting";
    const size_t bound = Mirror::maxPendingUsesPerHub;
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound, "Lab", "lab"));
    // Bound plus 300 defers over addresses 0 to 9; the first bound are kept and the 300 later ones
    // are refused.
    for (size_t i = 0; i < bound + 300; ++i)
        mirror.handleDeferUseDevice(QualifiedAddressEvent(static_cast<uint32_t>(i % 10), 2));
    EXPECT_EQ(pending(mirror).size(), bound);
    EXPECT_EQ(log.count(refusal), 1u) << log.dump();

    // Another hub still defers; a drained request makes room for one more.
    mirror.handleDeferUseDevice(QualifiedAddressEvent(1, 3));
    EXPECT_TRUE(mirror.drainPendingUse(1, 3));
    // Draining (3,2) brings slot 2 to one under its bound, so (11,2) is queued, (12,2) is refused,
    // and the refusal does not log again.
    EXPECT_TRUE(mirror.drainPendingUse(3, 2));
    EXPECT_FALSE(mirror.drainPendingUse(11, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(11, 2));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(12, 2));
    EXPECT_TRUE(mirror.drainPendingUse(11, 2));
    EXPECT_FALSE(mirror.drainPendingUse(12, 2));
    EXPECT_EQ(drainedUses(), (std::vector<std::pair<uint32_t, uint16_t>>{{1, 3}, {3, 2}, {11, 2}}));
    EXPECT_EQ(log.count(refusal), 1u);

    // A new connection in the slot starts without waiting requests.
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_TRUE(pending(mirror).empty());
    EXPECT_FALSE(mirror.drainPendingUse(0, 2));
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    // The loop runs bound plus one times, so exactly one defer is refused and logged; the drain of
    // (0,2) shows the earliest was kept.
    for (size_t i = 0; i <= bound; ++i)
        mirror.handleDeferUseDevice(QualifiedAddressEvent(static_cast<uint32_t>(i), 2));
    EXPECT_EQ(pending(mirror).size(), bound);
    EXPECT_TRUE(mirror.drainPendingUse(0, 2));
    EXPECT_EQ(log.count(refusal), 2u) << log.dump();
}

// A defer for a slot without a hub is dropped, not saved for a hub that binds later.
TEST_F(MirrorTest, DeferForSlotWithoutLiveHubIsDropped)
{
    mirror.handleDeferUseDevice(QualifiedAddressEvent(7, 2));
    EXPECT_TRUE(pending(mirror).empty());
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleDeviceChange(deviceEvent(2, 7));
    EXPECT_FALSE(mirror.drainPendingUse(7, 2));
}

// A hub lists at most maxDevicesPerHub new devices; later new ones are refused with one log line,
// while listed ones still update and leave.
TEST_F(MirrorTest, HubListsAtMostItsBoundOfDevicesAndKeepsThemUsable)
{
    CapturedLog log;
    const std::string refusal = "Hub Office (qnap:17575) lists 256 devices, the most a hub may list";
    const uint32_t bound = static_cast<uint32_t>(Mirror::maxDevicesPerHub);
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound, "Lab", "lab"));
    for (uint32_t a = 1; a <= bound; ++a)
        ASSERT_TRUE(mirror.handleDeviceChange(deviceEvent(2, a)));
    EXPECT_EQ(log.count(refusal), 0u);

    // New devices past the bound are refused, with one log line for all of them.
    for (uint32_t a = bound + 1; a <= bound + 50; ++a)
        EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(2, a)));
    EXPECT_FALSE(mirror.findDevice(2, bound + 1));
    EXPECT_EQ(addresses(mirror, 2).size(), Mirror::maxDevicesPerHub);
    EXPECT_EQ(log.count(refusal), 1u) << log.dump();

    // The devices it lists are still updated in place and removed.
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(2, 1, 3, "Renamed")));
    ASSERT_TRUE(mirror.findDevice(2, 1));
    EXPECT_EQ(mirror.findDevice(2, 1)->productName, "Renamed");
    EXPECT_EQ(addresses(mirror, 2).back(), 1u);
    // Removal returns false, since the device is no longer listed.
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(2, 7, 0)));
    EXPECT_FALSE(mirror.findDevice(2, 7));
    // Below the bound again, a new device takes the freed place, at the front.
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(2, 9000)));
    EXPECT_EQ(addresses(mirror, 2).front(), 9000u);
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(2, 9001)));

    // Another hub is not held back by this one's bound.
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(3, 1)));
    EXPECT_EQ(log.count(refusal), 1u);

    // A new connection in the slot starts afresh and is told once again.
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    for (uint32_t a = 1; a <= bound + 5; ++a) {
        const bool listed = mirror.handleDeviceChange(deviceEvent(2, a));
        EXPECT_EQ(listed, a <= bound);
    }
    EXPECT_EQ(log.count(refusal), 2u) << log.dump();
}

// New devices refused past the bound are counted per hub, and the count is logged with a limit on
// lines.
TEST_F(MirrorTest, UnlistedDevicesAreCountedInABoundedLog)
{
    CapturedLog log;
    const std::string counted = "Hub Office (qnap:17575) has ";
    const uint32_t bound = static_cast<uint32_t>(Mirror::maxDevicesPerHub);
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    for (uint32_t a = 1; a <= bound + 44; ++a)
        mirror.handleDeviceChange(deviceEvent(2, a));
    EXPECT_EQ(mirror.unlistedCount(2), 44u);
    // One warning, then a count each time it has doubled: 2, 4, 8, 16, 32.
    EXPECT_EQ(log.count("Hub Office (qnap:17575) lists 256 devices"), 1u) << log.dump();
    EXPECT_EQ(log.count(counted), 5u) << log.dump();
    EXPECT_TRUE(log.has(counted + "32 devices that are not listed")) << log.dump();

    // Updates of devices already counted count nothing more and log nothing.
    for (uint32_t a = bound + 1; a <= bound + 44; ++a)
        EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(2, a, 3)));
    EXPECT_EQ(mirror.unlistedCount(2), 44u);
    EXPECT_EQ(log.count(counted), 5u);
    // A device the hub withdraws is no longer counted; one that finds room is listed.
    mirror.handleDeviceChange(deviceEvent(2, bound + 44, 0));
    mirror.handleDeviceChange(deviceEvent(2, 1, 0));
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(2, bound + 43)));
    EXPECT_EQ(mirror.unlistedCount(2), 42u);

    // However many the hub offers, the count holds a bounded number of
    // addresses and the log a few lines.
    for (uint32_t a = 100000; a < 110000; ++a)
        mirror.handleDeviceChange(deviceEvent(2, a));
    EXPECT_EQ(mirror.unlistedCount(2), Mirror::maxUnlistedCounted);
    EXPECT_TRUE(log.has(counted + "4096 or more devices that are not listed")) << log.dump();
    EXPECT_LE(log.records().size(), 16u) << log.dump();

    // The close says how many were left out, once.
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_EQ(log.count("Hub Office (qnap:17575) closed; 4096 or more of its devices were not listed"), 1u)
        << log.dump();
    EXPECT_EQ(mirror.unlistedCount(2), 0u);
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_EQ(log.count("Hub Office (qnap:17575) closed"), 1u);
}

// Past the bound, a device in use by this client is still listed, up to maxInUsePastBound more;
// one used by another client is refused.
TEST_F(MirrorTest, DevicesInUseByThisClientStayListedPastTheBound)
{
    CapturedLog log;
    const uint32_t bound = static_cast<uint32_t>(Mirror::maxDevicesPerHub);
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    for (uint32_t a = 1; a <= bound; ++a)
        ASSERT_TRUE(mirror.handleDeviceChange(deviceEvent(2, a)));

    // A device this client uses is listed past the bound, so it can be released;
    // one that another client uses is not.
    DeviceEvent mine = deviceEvent(2, 5000, 1, "Disk");
    usedByUs(mine);
    EXPECT_TRUE(mirror.handleDeviceChange(mine));
    ASSERT_TRUE(mirror.findDevice(2, 5000));
    DeviceEvent theirs = deviceEvent(2, 5001);
    usedByOther(theirs, "bob", {10, 0, 0, 2});
    EXPECT_FALSE(mirror.handleDeviceChange(theirs));
    // Its release by the hub keeps it where it is, until the hub withdraws it.
    EXPECT_TRUE(mirror.handleDeviceChange(deviceEvent(2, 5000, 1, "Disk")));
    EXPECT_TRUE(mirror.findDevice(2, 5000));
    EXPECT_FALSE(mirror.handleDeviceChange(deviceEvent(2, 5000, 0)));
    EXPECT_FALSE(mirror.findDevice(2, 5000));

    // Devices in use past the bound are bounded too: as many as the bridge can attach.
    for (uint32_t a = 0; a < Mirror::maxInUsePastBound; ++a) {
        DeviceEvent device = deviceEvent(2, 6000 + a);
        usedByUs(device);
        EXPECT_TRUE(mirror.handleDeviceChange(device)) << a;
    }
    DeviceEvent tooMany = deviceEvent(2, 7000);
    usedByUs(tooMany);
    EXPECT_FALSE(mirror.handleDeviceChange(tooMany));
    EXPECT_EQ(addresses(mirror, 2).size(), Mirror::maxDevicesPerHub + Mirror::maxInUsePastBound);
}

// On close, one log line names the devices this client used on that hub, using the nickname where
// set and skipping devices used by others or by no one.
TEST_F(MirrorTest, AClosedHubNamesTheDevicesThisClientUsedOnIt)
{
    CapturedLog log;
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound, "Office", "qnap", "10.0.0.9"));
    mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound, "Lab", "", "10.0.0.8", "id-lab", 17000));
    DeviceEvent disk = deviceEvent(2, 1, 1, "RAM Disk");
    usedByUs(disk);
    DeviceEvent camera = deviceEvent(2, 2, 1, "Camera");
    setField(camera.nickname, "Front door");
    usedByUs(camera);
    DeviceEvent printer = deviceEvent(2, 3, 1, "Printer");
    usedByOther(printer, "bob", {10, 0, 0, 2});
    // Slot 2 lists the disk, camera, printer used by another client, and a free device; only the
    // first two are named when it closes.
    for (const DeviceEvent& d : {disk, camera, printer, deviceEvent(2, 4, 1, "Free")})
        ASSERT_TRUE(mirror.handleDeviceChange(d));
    // A hub without a name of its own: its devices by number, as LIST shows them.
    DeviceEvent labDevice = deviceEvent(3, 7, 1, "Scanner");
    usedByUs(labDevice);
    ASSERT_TRUE(mirror.handleDeviceChange(labDevice));

    struct Case {
        uint16_t slot;
        std::string line; // empty: no line for this hub
    } cases[] = {
        {2, "Hub Office (qnap:17575) closed, taking the devices that this client used: "
            "Front door (qnap.2), RAM Disk (qnap.1)"},
        {3, "Hub Lab (10.0.0.8:17000) closed, taking the devices that this client used: Scanner (" +
                std::to_string((3ull << 32) + 7) + ")"},
    };
    for (const Case& c : cases) {
        mirror.handleConnectionStateChange(hubEvent(c.slot, ConnectionStateClosed));
        EXPECT_EQ(log.count(c.line), 1u) << log.dump();
    }
    // Only the two close lines were logged; the devices used by others or by no one added nothing.
    EXPECT_EQ(log.records().size(), 2u) << log.dump();

    // A hub without devices in use closes without that line; a long list is cut.
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    ASSERT_TRUE(mirror.handleDeviceChange(deviceEvent(2, 4)));
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    EXPECT_EQ(log.records().size(), 2u) << log.dump();
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateBound));
    // Twenty devices in use, all with the default product name Widget, produce a close line cut
    // short.
    for (uint32_t a = 1; a <= 20; ++a) {
        DeviceEvent d = deviceEvent(2, a);
        usedByUs(d);
        ASSERT_TRUE(mirror.handleDeviceChange(d));
    }
    mirror.handleConnectionStateChange(hubEvent(2, ConnectionStateClosed));
    ASSERT_EQ(log.records().size(), 3u) << log.dump();
    // The expected text ends the named list at the device at address 5 and counts the 4 left over.
    EXPECT_NE(log.records()[2].text.find("Widget (qnap.5) and 4 more"), std::string::npos) << log.dump();
}

// What the mirror must hold after a sequence of device updates: the list as
// the hub reported it (new devices at the front, updates in place, flags 0
// removes), without the new devices that arrived while the hub listed its
// bound. Found by scanning, the plain way.
class ReferenceList {
public:
    // Finds the device by a linear scan, then applies the mirror's rules: flags 0 removes it,
    // other flags replace it in place, and a new address is added at the front only while fewer
    // than maxDevicesPerHub are listed.
    void apply(const DeviceEvent& event)
    {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const DeviceEvent& d) { return d.deviceAddress == event.deviceAddress; });
        if (it != devices.end()) {
            if (event.deviceFlags == 0)
                devices.erase(it);
            else
                *it = event;
        } else if (event.deviceFlags != 0 && devices.size() < Mirror::maxDevicesPerHub) {
            devices.push_front(event);
        }
    }
    void clear() { devices.clear(); }
    std::list<DeviceEvent> devices;
};

// One device event of a scripted sequence: address, flags and product name.
struct UpdateStep {
    uint32_t address;
    uint8_t flags; // 0 removes
    const char* name;
};

// Runs each scripted sequence on a fresh slot 4 connection and requires the mirror's order and
// fields to match the reference list after every case.
TEST_F(MirrorTest, ListOrderAndContentFollowTheHubsUpdates)
{
    std::vector<UpdateStep> fill;
    // Bound plus three addresses spaced by 7919, so the last three are refused for lack of room.
    for (uint32_t a = 0; a < Mirror::maxDevicesPerHub + 3; ++a)
        fill.push_back({a * 7919u, 1, "Fill"});
    std::vector<UpdateStep> churn;
    // A fixed seed repeats the same churn each run; addresses below 300 collide often, and flags 0
    // to 3 make about a quarter of the steps removals.
    std::mt19937 random(20);
    for (int i = 0; i < 6000; ++i)
        churn.push_back({static_cast<uint32_t>(random() % 300), static_cast<uint8_t>(random() % 4),
                         i % 2 ? "Odd" : "Even"});
    std::vector<UpdateStep> fillThenFree = fill;
    // After the fill, three listed devices are removed, so 1, 2 and 3 find room, while 4 and the
    // re-reported 7919*100 are refused because the list is full again.
    for (const uint32_t a : {0u, 7919u * 100, 7919u * 255})
        fillThenFree.push_back({a, 0, ""});
    for (const uint32_t a : {1u, 2u, 3u, 4u, 7919u * 100})
        fillThenFree.push_back({a, 1, "Late"});

    struct Case {
        const char* name;
        std::vector<UpdateStep> steps;
    };
    const std::vector<Case> cases = {
        {"three new, then the oldest updated", {{10, 1, "A"}, {20, 1, "B"}, {30, 1, "C"}, {10, 3, "A2"}}},
        {"removed and reported again goes to the front",
         {{10, 1, "A"}, {20, 1, "B"}, {30, 1, "C"}, {20, 0, ""}, {20, 1, "B2"}, {40, 0, ""}}},
        {"extreme addresses", {{0, 1, "Zero"}, {0xffffffffu, 2, "Max"}, {0, 0, ""}, {0xffffffffu, 1, "Max2"}}},
        {"one device updated over and over", std::vector<UpdateStep>(500, UpdateStep{5, 1, "Same"})},
        {"past the bound", fill},
        {"freed places taken by new devices", fillThenFree},
        {"random updates and removals", churn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateBound));
        ReferenceList expected;
        for (const UpdateStep& step : c.steps) {
            const DeviceEvent event = deviceEvent(4, step.address, step.flags, step.name);
            expected.apply(event);
            const bool listed = mirror.handleDeviceChange(event);
            // At every step the returned value must match whether the device can be found
            // afterwards.
            EXPECT_EQ(listed, mirror.findDevice(4, step.address).has_value());
        }
        std::vector<uint32_t> order;
        // Each device of the reference list must be stored with the same name and flags, and the
        // addresses must appear in the same order.
        for (const DeviceEvent& d : expected.devices) {
            order.push_back(d.deviceAddress);
            const auto stored = mirror.findDevice(4, d.deviceAddress);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->productName, d.productName);
            EXPECT_EQ(stored->deviceFlags, d.deviceFlags);
        }
        EXPECT_EQ(addresses(mirror, 4), order);
        // Closing the slot clears its devices, so each case starts from an empty list.
        mirror.handleConnectionStateChange(hubEvent(4, ConnectionStateClosed));
    }
}

// The command-pipe thread reads while the main thread changes the mirror. Under
// the sanitizer build an unguarded read of a destroyed copy shows up here.
TEST_F(MirrorTest, ReadersOnAnotherThreadSeeWholeEntries)
{
    // The reader thread keeps calling the read paths until stop is set, counting in torn every
    // entry it sees half built.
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
                    // The writer only adds Widget devices of the matching slot, so any other slot
                    // or name means a torn or destroyed copy.
                    for (const auto& d : entries[s].devices)
                        if (d->hubSlot != s || d->productName != "Widget")
                            ++torn;
                }
            });
        }
    });
    // Each round binds one of slots 1 to 20, adds five devices, removes one and closes the hub,
    // under the reader's eyes.
    for (int round = 0; round < 300; ++round) {
        const uint16_t slot = static_cast<uint16_t>(1 + round % 20);
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateBound));
        for (uint32_t a = 1; a <= 5; ++a)
            mirror.handleDeviceChange(deviceEvent(slot, a));
        mirror.handleDeviceChange(deviceEvent(slot, 3, 0));
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateClosed));
    }
    // Setting stop before join lets the reader finish its current pass and leave the loop.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
