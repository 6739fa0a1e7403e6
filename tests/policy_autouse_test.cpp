#include "app/AutoUsePolicy.h"
#include "app/Mirror.h"
#include "wire/MessageFormat.h"

#include "mirror_fixtures.h"
#include "policy_fixtures.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

using namespace mirrortest;
using namespace policytest;

namespace {

using Uses = std::vector<std::pair<uint32_t, uint16_t>>;

// Keys of deviceEvent(slot, 5) on the hub "id-office": product 171, vendor 4660.
const wxString onPortKey = "/AutoShare/id-office.171.4660.5";
const wxString deviceKey = "/AutoShare/id-office.171.4660";
const wxString portKey = "/AutoShare/id-office.5";
const wxString hubKey = "/AutoShare/id-office";
const wxString allKey = "/AutoShare/All";

class AutoUseTest : public ::testing::Test {
protected:
    AutoUseTest()
    {
        AutoUsePolicy::Hooks hooks;
        hooks.hasClientDriver = [this] { return driver; };
        hooks.startClientDriver = [this] {
            ++driverStarts;
            driver = driverStartWorks;
        };
        hooks.admin = [this] { return admin; };
        hooks.daemon = [this] { return daemon; };
        policy = std::make_unique<AutoUsePolicy>(mirror, cfg.config.get(), hooks);
    }

    void addHub(uint16_t slot, const wxString& host = "hub.example", const wxString& identity = "id-office",
                int32_t port = 17575, const wxString& serverHost = "qnap")
    {
        mirror.handleConnectionStateChange(hubEvent(slot, ConnectionStateStarted, "Office", serverHost, host,
                                                    identity, port));
    }
    DeviceEvent addDevice(uint16_t slot, uint32_t address, uint8_t flags = 1, const wxString& identity = "id-office")
    {
        DeviceEvent device = deviceEvent(slot, address, flags, "Widget", identity);
        EXPECT_TRUE(mirror.handleDeviceChange(device));
        return device;
    }
    // A hub and its device 5 under the identity, with the events they post taken.
    void addHubWithDevice(const wxString& identity, uint16_t slot = 3, const wxString& host = "h")
    {
        addHub(slot, host, identity);
        addDevice(slot, 5, 1, identity);
        bus.take();
    }
    ToggleAutoUseEvent toggleEvent(uint32_t address, uint16_t slot, uint8_t flags = 1)
    {
        ToggleAutoUseEvent e;
        e.serverIdentity = "id-office";
        e.productId = 171;
        e.vendorId = 4660;
        e.deviceAddress = address;
        e.hubSlot = slot;
        e.deviceFlags = flags;
        return e;
    }
    Uses uses(const std::vector<Posted>& events) { return RecordingBus::addresses(events, ThreadEventId::UseDevice); }

    wxInitializer init;
    RecordingBus bus;
    CountingConfig cfg;
    Mirror mirror;
    std::unique_ptr<AutoUsePolicy> policy;
    bool driver = false;
    bool driverStartWorks = true;
    int driverStarts = 0;
    bool admin = false;
    bool daemon = false;
};

TEST_F(AutoUseTest, ToggleConfigValueTurnsOnlyExactOneOff)
{
    struct Case {
        const char* name;
        std::optional<wxString> before;
        const char* after;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "1"}, {"one", wxString("1"), "0"},      {"zero", wxString("0"), "1"},
        {"word", wxString("yes"), "1"}, {"padded", wxString("1 "), "1"}, {"empty", wxString(""), "1"},
        {"eleven", wxString("11"), "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString key = wxString("/AutoShare/t-") + c.name;
        if (c.before)
            cfg.set(key, *c.before);
        cfg.takeFlushes();
        EXPECT_EQ(policy->toggleConfigValue(key), c.after);
        EXPECT_EQ(cfg.value(key), wxString(c.after));
        EXPECT_EQ(cfg.onDisk(key), wxString(c.after));
        EXPECT_EQ(cfg.takeFlushes(), 1);
    }
}

TEST_F(AutoUseTest, AutoUseAllRequestsEveryFreeDeviceThenTurnsOff)
{
    addHub(1);
    addHub(7, "other.example", "id-lab");
    addDevice(1, 5, 1);
    addDevice(1, 6, 3); // bit 1: kept out of toggles
    addDevice(1, 8, 5);
    addDevice(7, 2, 1, "id-lab");
    bus.take();

    policy->handleToggleAutoUseAll();
    EXPECT_EQ(cfg.value(allKey), wxString("1"));
    // Slots ascending, each hub's devices newest first.
    EXPECT_EQ(uses(bus.take()), (Uses{{8, 1}, {5, 1}, {2, 7}}));

    policy->handleToggleAutoUseAll();
    EXPECT_EQ(cfg.value(allKey), wxString("0"));
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, AutoUseHubMatchesHostWithoutCaseAndPort)
{
    addHub(2, "Hub.Example", "id-office", 17575, "qnap");
    addHub(3, "hub.example", "id-lab", 17574, "qnap");
    bus.take();

    policy->handleAutoUseHub(HostPortEvent("HUB.example", 17575));
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ThreadEventId::ToggleAutoUseHub);
    EXPECT_EQ(events[0].text, "id-office");
    // The handler posts only: the key is toggled by the next handler.
    EXPECT_FALSE(cfg.value(hubKey));
}

TEST_F(AutoUseTest, AutoUseHubWithoutMatchChangesNothing)
{
    addHub(2, "hub.example", "id-office", 17575, "qnap");
    bus.take();
    const HostPortEvent misses[] = {
        HostPortEvent("hub.example", 17574), // port differs
        HostPortEvent("qnap", 17575),        // serverHost plays no part
        HostPortEvent("", 17575),
        HostPortEvent("other", 0),
    };
    for (const auto& event : misses) {
        SCOPED_TRACE(event.host.ToStdString());
        policy->handleAutoUseHub(event);
        EXPECT_TRUE(bus.take().empty());
    }
    EXPECT_FALSE(cfg.value(hubKey));
}

TEST_F(AutoUseTest, AutoUseHubTogglesAnIdentityOnceEvenIfTwoSlotsMatch)
{
    addHub(2, "hub.example", "id-office");
    addHub(9, "hub.example", "id-office");
    bus.take();
    policy->handleAutoUseHub(HostPortEvent("hub.example", 17575));
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "id-office");
}

TEST_F(AutoUseTest, ToggleAutoUseHubRequestsDevicesOfThatIdentityOnly)
{
    addHub(1, "a", "id-office");
    addHub(4, "b", "id-lab");
    addHub(6, "c", "id-office");
    addDevice(1, 5, 1);
    addDevice(1, 9, 2); // bit 1 set
    addDevice(4, 3, 1, "id-lab");
    addDevice(6, 11, 1);
    bus.take();

    policy->handleToggleAutoUseHub("id-office");
    EXPECT_EQ(cfg.value(hubKey), wxString("1"));
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}, {11, 6}}));
    EXPECT_FALSE(cfg.value("/AutoShare/id-lab"));

    policy->handleToggleAutoUseHub("id-office");
    EXPECT_EQ(cfg.value(hubKey), wxString("0"));
    EXPECT_TRUE(bus.take().empty());

    // Identities compare exactly.
    policy->handleToggleAutoUseHub("ID-OFFICE");
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, IdentitiesThatWouldLeaveTheAutoShareGroupAreRefused)
{
    const wxString identities[] = {"../General/AdminMode", "..", ".", "a/b", ""};
    for (const wxString& identity : identities) {
        SCOPED_TRACE(identity.ToStdString());
        addHubWithDevice(identity);
        policy->handleToggleAutoUseHub(identity);
        EXPECT_TRUE(bus.take().empty());
    }
    EXPECT_FALSE(cfg.value("/General/AdminMode"));
    EXPECT_FALSE(cfg.value("/General"));

    ToggleAutoUseEvent e = toggleEvent(5, 3);
    e.serverIdentity = "../../General/AdminMode";
    policy->handleToggleAutoUseDevice(e);
    policy->handleToggleAutoUsePort(e);
    policy->handleToggleAutoUseDevicePort(e);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_FALSE(cfg.value("/General/AdminMode.171.4660"));
    EXPECT_FALSE(cfg.value("/General/AdminMode.5"));

    for (const char* key : {"/AutoShare", "/AutoShare/", "/AutoShare/..", "/AutoShare/x/y", "/General/AutoFind"})
        EXPECT_EQ(policy->toggleConfigValue(key), "") << key;
    EXPECT_FALSE(cfg.value("/General/AutoFind"));

    // The all key still applies to such a device.
    cfg.set(allKey, "1");
    DeviceEvent device = deviceEvent(3, 5, 1, "Widget", "a/b");
    policy->evaluateAutoUse(device);
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 3}}));
}

TEST_F(AutoUseTest, KeysThatTheFileWouldChangeAreRefused)
{
    // A hub names itself; a line break in its name must not split a line of the
    // file and so make entries of its own choosing (here the all key).
    const wxString identities[] = {"x\nAll", "x\rAll", "x\r\nAll"};
    for (const wxString& identity : identities) {
        SCOPED_TRACE(identity.ToStdString());
        addHubWithDevice(identity);
        policy->handleToggleAutoUseHub(identity);
        ToggleAutoUseEvent e = toggleEvent(5, 3);
        e.serverIdentity = identity;
        policy->handleToggleAutoUseDevice(e);
        policy->handleToggleAutoUsePort(e);
        policy->handleToggleAutoUseDevicePort(e);
        EXPECT_TRUE(bus.take().empty());
        EXPECT_FALSE(cfg.onDisk(allKey));
        EXPECT_FALSE(cfg.onDisk("/AutoShare/All.171.4660"));
        EXPECT_FALSE(cfg.onDisk("/AutoShare/All.5"));
    }

    // The file drops a trailing blank of a key name, so "id-office " would come
    // back as the key of the hub "id-office".
    const wxString blank = "id-office ";
    addHubWithDevice(blank, 4, "h2");
    policy->handleToggleAutoUseHub(blank);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_FALSE(cfg.onDisk(hubKey));

    // The file takes no key name that starts with "!": a toggle that could not
    // be written must not request the hub's devices as if it were on.
    const wxString bang = "!office";
    addHubWithDevice(bang, 5, "h3");
    policy->handleToggleAutoUseHub(bang);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, DeviceLevelTogglesTurnTheirKeyAndZeroTheOtherTwo)
{
    struct Case {
        const char* name;
        void (AutoUsePolicy::*handler)(const ToggleAutoUseEvent&);
        wxString own;
        wxString others[2];
    };
    const Case cases[] = {
        {"device port", &AutoUsePolicy::handleToggleAutoUseDevicePort, onPortKey, {deviceKey, portKey}},
        {"device", &AutoUsePolicy::handleToggleAutoUseDevice, deviceKey, {onPortKey, portKey}},
        {"port", &AutoUsePolicy::handleToggleAutoUsePort, portKey, {onPortKey, deviceKey}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const wxString& key : {onPortKey, deviceKey, portKey})
            cfg.config->withLock([&](wxFileConfig& config) { config.DeleteEntry(key); });
        cfg.set(c.others[0], "1");
        cfg.set(c.others[1], "1");
        cfg.set(hubKey, "1");
        cfg.set(allKey, "1");
        cfg.takeFlushes();

        (policy.get()->*c.handler)(toggleEvent(5, 1));
        EXPECT_EQ(cfg.value(c.own), wxString("1"));
        EXPECT_EQ(cfg.value(c.others[0]), wxString("0"));
        EXPECT_EQ(cfg.value(c.others[1]), wxString("0"));
        EXPECT_EQ(cfg.onDisk(c.others[1]), wxString("0"));
        EXPECT_GE(cfg.takeFlushes(), 1);
        EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));

        // Off again: the other two are written "0" whatever the direction.
        cfg.set(c.others[0], "1");
        (policy.get()->*c.handler)(toggleEvent(5, 1));
        EXPECT_EQ(cfg.value(c.own), wxString("0"));
        EXPECT_EQ(cfg.value(c.others[0]), wxString("0"));
        EXPECT_EQ(cfg.value(c.others[1]), wxString("0"));
        EXPECT_TRUE(uses(bus.take()).empty());

        // The hub and all keys are left alone.
        EXPECT_EQ(cfg.value(hubKey), wxString("1"));
        EXPECT_EQ(cfg.value(allKey), wxString("1"));
    }
}

TEST_F(AutoUseTest, KeyWithOtherTextCountsAsOffAndItsToggleWritesOne)
{
    cfg.set(deviceKey, "true");
    policy->handleToggleAutoUseDevice(toggleEvent(5, 1));
    EXPECT_EQ(cfg.value(deviceKey), wxString("1"));
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
}

TEST_F(AutoUseTest, ExcludedDeviceIsNotRequestedByToggleButByItsNextUpdate)
{
    addHub(1);
    addDevice(1, 5, 2);
    bus.take();
    policy->handleToggleAutoUseDevice(toggleEvent(5, 1, 2));
    EXPECT_EQ(cfg.value(deviceKey), wxString("1"));
    EXPECT_TRUE(bus.take().empty());

    // An update without bit 0 requests nothing.
    DeviceEvent update = addDevice(1, 5, 2);
    policy->evaluateAutoUse(update);
    EXPECT_TRUE(bus.take().empty());

    update = addDevice(1, 5, 3);
    policy->evaluateAutoUse(update);
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
}

TEST_F(AutoUseTest, PostToggleCarriesTheMirroredDevice)
{
    addHub(1);
    DeviceEvent device = addDevice(1, 5, 3);
    bus.take();

    struct Case {
        void (AutoUsePolicy::*handler)(const QualifiedAddressEvent&);
        ThreadEventId id;
    };
    const Case cases[] = {
        {&AutoUsePolicy::handleAutoUseDevicePort, ThreadEventId::ToggleAutoUseDevicePort},
        {&AutoUsePolicy::handleAutoUseDevice, ThreadEventId::ToggleAutoUseDevice},
        {&AutoUsePolicy::handleAutoUsePort, ThreadEventId::ToggleAutoUsePort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toInt(c.id));
        (policy.get()->*c.handler)(QualifiedAddressEvent(5, 1));
        auto events = bus.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, c.id);
        const auto* toggle = events[0].as<ToggleAutoUseEvent>();
        ASSERT_NE(toggle, nullptr);
        EXPECT_EQ(toggle->serverIdentity, device.serverIdentity);
        EXPECT_EQ(toggle->productId, device.productId);
        EXPECT_EQ(toggle->vendorId, device.vendorId);
        EXPECT_EQ(toggle->deviceAddress, 5u);
        EXPECT_EQ(toggle->hubSlot, 1);
        EXPECT_EQ(toggle->deviceFlags, 3);
        // Nothing is written before the toggle itself runs.
        EXPECT_FALSE(cfg.value(onPortKey));
    }
}

TEST_F(AutoUseTest, PostToggleForWhatTheMirrorDoesNotHoldDoesNothing)
{
    addHub(1);
    addDevice(1, 5);
    bus.take();
    const QualifiedAddressEvent misses[] = {
        {6, 1},   // no such device
        {5, 2},   // no hub in that slot
        {5, 0},   // slot 0 holds no hub
        {5, 512}, // outside the mirror
        {5, 65535},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss.hubSlot);
        policy->handleAutoUseDevice(miss);
        policy->handleAutoUsePort(miss);
        policy->handleAutoUseDevicePort(miss);
        EXPECT_TRUE(bus.take().empty());
    }
    // Only the three toggle ids are posted.
    policy->postToggleAutoUse(5, 1, ThreadEventId::UseDevice);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, DeviceTogglesOutsideTheHubSlotsDoNothing)
{
    for (uint16_t slot : {0, 512, 65535}) {
        policy->handleToggleAutoUseDevice(toggleEvent(5, slot));
        EXPECT_TRUE(bus.take().empty());
    }
    EXPECT_FALSE(cfg.value(deviceKey));
    EXPECT_FALSE(cfg.value(onPortKey));
}

TEST_F(AutoUseTest, EvaluationRequestsWhenAnyOfTheFiveKeysIsOn)
{
    addHub(1);
    DeviceEvent device = addDevice(1, 5, 1);
    for (const wxString& key : {onPortKey, deviceKey, portKey, hubKey, allKey}) {
        SCOPED_TRACE(key.ToStdString());
        for (const wxString& other : {onPortKey, deviceKey, portKey, hubKey, allKey})
            cfg.set(other, other == key ? "1" : "0");
        bus.take();
        policy->evaluateAutoUse(device);
        EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
        // Again on the next update of a device the mirror already holds, once
        // the hub has answered the first request.
        BindAckEvent refused;
        refused.deviceAddress = 5;
        refused.hubSlot = 1;
        refused.resultCode = kBindCodeError;
        policy->handleBindAck(refused);
        policy->evaluateAutoUse(device);
        EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
        policy->handleBindAck(refused);
    }
}

// A hub that reports its device again and again (bit 0 set each time) while
// the request for it is on its way gets one request, until an answer or an
// end of the request lets the next update ask again.
TEST_F(AutoUseTest, RepeatedUpdatesRequestADeviceOnceUntilTheRequestIsAnswered)
{
    auto bindAck = [](uint32_t address, uint16_t slot, int32_t code) {
        BindAckEvent e;
        e.deviceAddress = address;
        e.hubSlot = slot;
        e.resultCode = code;
        return e;
    };
    auto state = [](uint16_t slot, int32_t value) {
        ConnectionEvent e;
        e.hubSlot = slot;
        e.state = value;
        return e;
    };
    struct Case {
        const char* name;
        std::function<void(AutoUsePolicy&)> event;
        bool asksAgain;
    };
    const Case cases[] = {
        {"granted", [&](AutoUsePolicy& p) { p.handleBindAck(bindAck(5, 1, kBindCodeBound)); }, true},
        {"refused", [&](AutoUsePolicy& p) { p.handleBindAck(bindAck(5, 1, kBindCodeNotAuthorised)); }, true},
        {"attach failed", [&](AutoUsePolicy& p) { p.handleBindAck(bindAck(5, 1, BindAckEvent::attachFailed)); },
         true},
        {"deferred", [](AutoUsePolicy& p) { p.handleDeferUseDevice(QualifiedAddressEvent(5, 1)); }, true},
        {"device gone", [](AutoUsePolicy& p) { p.handleDeviceGone(5, 1); }, true},
        {"hub lost", [&](AutoUsePolicy& p) { p.handleConnectionStateChange(state(1, ConnectionStateClosed)); }, true},
        {"new connection in the slot",
         [&](AutoUsePolicy& p) { p.handleConnectionStateChange(state(1, ConnectionStateConnecting)); }, true},
        {"hub renamed (bound again)",
         [&](AutoUsePolicy& p) { p.handleConnectionStateChange(state(1, ConnectionStateBound)); }, false},
        {"answer for another device", [&](AutoUsePolicy& p) { p.handleBindAck(bindAck(6, 1, kBindCodeBound)); },
         false},
        {"answer from another hub", [&](AutoUsePolicy& p) { p.handleBindAck(bindAck(5, 2, kBindCodeBound)); }, false},
        {"another hub lost", [&](AutoUsePolicy& p) { p.handleConnectionStateChange(state(2, ConnectionStateClosed)); },
         false},
        {"another device gone", [](AutoUsePolicy& p) { p.handleDeviceGone(6, 1); }, false},
    };
    cfg.set(allKey, "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addHub(1);
        const DeviceEvent device = addDevice(1, 5, 1);
        bus.take();
        for (int update = 0; update < 50; ++update)
            policy->evaluateAutoUse(device);
        EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
        EXPECT_TRUE(policy->requestPending(5, 1));

        c.event(*policy);
        EXPECT_EQ(policy->requestPending(5, 1), !c.asksAgain);
        addHub(1);
        addDevice(1, 5, 1);
        bus.take();
        policy->evaluateAutoUse(device);
        policy->evaluateAutoUse(device);
        EXPECT_EQ(uses(bus.take()), c.asksAgain ? (Uses{{5, 1}}) : Uses{});

        // Each case from nothing on its way.
        policy->handleConnectionStateChange(state(1, ConnectionStateClosed));
        EXPECT_FALSE(policy->requestPending(5, 1));
    }
}

TEST_F(AutoUseTest, AToggleMarksItsRequestAndAUseThatCannotStartTheBridgeClearsIt)
{
    addHub(1);
    const DeviceEvent device = addDevice(1, 5, 1);
    bus.take();
    // The toggle's own request is on its way: the update that follows adds none.
    policy->handleToggleAutoUseDevice(toggleEvent(5, 1));
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
    policy->evaluateAutoUse(device);
    EXPECT_TRUE(uses(bus.take()).empty());

    // The request reaches no hub when the bridge cannot start: the next update asks again.
    driverStartWorks = false;
    policy->handleUseDevice(QualifiedAddressEvent(5, 1));
    EXPECT_FALSE(policy->requestPending(5, 1));
    policy->evaluateAutoUse(device);
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
}

TEST_F(AutoUseTest, EvaluationWithoutKeyDrainsTheDeferredRequest)
{
    addHub(1);
    DeviceEvent device = addDevice(1, 5, 1);
    cfg.set(portKey, "yes");
    mirror.handleDeferUseDevice(QualifiedAddressEvent(5, 1));
    mirror.handleDeferUseDevice(QualifiedAddressEvent(6, 1));
    bus.take();

    policy->evaluateAutoUse(device);
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
    ASSERT_EQ(mirror.pendingUses().size(), 1u);
    EXPECT_EQ(mirror.pendingUses().front().deviceAddress, 6u);

    // Nothing deferred any more, nothing on: nothing requested.
    policy->evaluateAutoUse(device);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, EvaluationWithKeyOnLeavesTheDeferredRequest)
{
    addHub(1);
    DeviceEvent device = addDevice(1, 5, 1);
    cfg.set(hubKey, "1");
    mirror.handleDeferUseDevice(QualifiedAddressEvent(5, 1));
    bus.take();
    policy->evaluateAutoUse(device);
    EXPECT_EQ(uses(bus.take()), (Uses{{5, 1}}));
    EXPECT_EQ(mirror.pendingUses().size(), 1u);
}

TEST_F(AutoUseTest, UseStartsTheBridgeOnceAndPassesTheRequestOn)
{
    addHub(3);
    addDevice(3, 5);
    addDevice(3, 6);
    bus.take();
    policy->handleUseDevice(QualifiedAddressEvent(5, 3));
    EXPECT_EQ(driverStarts, 1);
    auto events = bus.take();
    EXPECT_EQ(RecordingBus::addresses(events, ThreadEventId::PerformUseDevice), (Uses{{5, 3}}));
    EXPECT_EQ(events.size(), 1u);

    policy->handleUseDevice(QualifiedAddressEvent(6, 3));
    EXPECT_EQ(driverStarts, 1);
    EXPECT_EQ(RecordingBus::addresses(bus.take(), ThreadEventId::PerformUseDevice), (Uses{{6, 3}}));
}

TEST_F(AutoUseTest, UseOfADeviceThatIsNotListedGoesNowhere)
{
    // Whoever asks (a command, the hub itself): no hub, no such device, or a
    // device past the hub's bound.
    addHub(3);
    for (uint32_t a = 1; a <= Mirror::maxDevicesPerHub + 1; ++a)
        mirror.handleDeviceChange(deviceEvent(3, a));
    bus.take();
    for (const QualifiedAddressEvent& use :
         {QualifiedAddressEvent(5, 4), QualifiedAddressEvent(9999, 3),
          QualifiedAddressEvent(static_cast<uint32_t>(Mirror::maxDevicesPerHub + 1), 3)})
        policy->handleUseDevice(use);
    EXPECT_EQ(driverStarts, 0);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, ADeviceInUsePastTheHubsBoundCanBeReleased)
{
    addHub(3);
    for (uint32_t a = 1; a <= Mirror::maxDevicesPerHub; ++a)
        mirror.handleDeviceChange(deviceEvent(3, a));
    DeviceEvent mine = deviceEvent(3, 5000);
    usedByUs(mine);
    mirror.handleDeviceChange(mine);
    bus.take();
    policy->handleStopUsingDevice(QualifiedAddressEvent(5000, 3));
    EXPECT_EQ(RecordingBus::addresses(bus.take(), ThreadEventId::PerformStopUsingDevice), (Uses{{5000, 3}}));
}

TEST_F(AutoUseTest, UseIsDroppedWhenTheBridgeCannotStart)
{
    addHub(3);
    addDevice(3, 5);
    bus.take();
    driverStartWorks = false;
    policy->handleUseDevice(QualifiedAddressEvent(5, 3));
    EXPECT_TRUE(bus.take().empty());
    // The next request tries again.
    driverStartWorks = true;
    policy->handleUseDevice(QualifiedAddressEvent(5, 3));
    EXPECT_EQ(driverStarts, 2);
    EXPECT_EQ(RecordingBus::addresses(bus.take(), ThreadEventId::PerformUseDevice), (Uses{{5, 3}}));
}

TEST_F(AutoUseTest, UseOutsideTheHubSlotsDoesNothing)
{
    admin = true;
    for (uint16_t slot : {0, 512, 65535}) {
        policy->handleUseDevice(QualifiedAddressEvent(5, slot));
        policy->handleStopUsingDevice(QualifiedAddressEvent(5, slot));
    }
    EXPECT_EQ(driverStarts, 0);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, StopUsingOwnDeviceSwitchesOffEveryKeyThatIsOn)
{
    addHub(1);
    DeviceEvent device = deviceEvent(1, 5, 1);
    usedByUs(device);
    ASSERT_TRUE(mirror.handleDeviceChange(device));
    cfg.set(onPortKey, "1");
    cfg.set(portKey, "yes");
    cfg.set(hubKey, "1");
    cfg.set(allKey, "1");
    bus.take();
    cfg.takeFlushes();

    policy->handleStopUsingDevice(QualifiedAddressEvent(5, 1));
    EXPECT_EQ(RecordingBus::addresses(bus.take(), ThreadEventId::PerformStopUsingDevice), (Uses{{5, 1}}));
    EXPECT_EQ(cfg.value(onPortKey), wxString("0"));
    EXPECT_FALSE(cfg.value(deviceKey)); // absent keys are not created
    EXPECT_EQ(cfg.value(portKey), wxString("yes"));
    EXPECT_EQ(cfg.value(hubKey), wxString("0"));
    EXPECT_EQ(cfg.value(allKey), wxString("0"));
    EXPECT_EQ(cfg.onDisk(allKey), wxString("0"));
    EXPECT_EQ(cfg.takeFlushes(), 3);

    // Its next update is not requested any more.
    policy->evaluateAutoUse(device);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(AutoUseTest, StopUsingOthersDeviceNeedsAdminOrDaemon)
{
    addHub(1);
    DeviceEvent device = deviceEvent(1, 5, 1);
    usedByOther(device, "bob", {10, 0, 0, 2});
    ASSERT_TRUE(mirror.handleDeviceChange(device));
    DeviceEvent free = deviceEvent(1, 6, 1);
    ASSERT_TRUE(mirror.handleDeviceChange(free));
    cfg.set(onPortKey, "1");
    cfg.set(allKey, "1");
    bus.take();

    struct Case {
        const char* name;
        bool admin;
        bool daemon;
        QualifiedAddressEvent target;
        bool posted;
    };
    const Case cases[] = {
        {"other, plain", false, false, {5, 1}, false},
        {"other, admin", true, false, {5, 1}, true},
        {"other, daemon", false, true, {5, 1}, true},
        {"nobody, plain", false, false, {6, 1}, false},
        {"nobody, daemon", false, true, {6, 1}, true},
        {"unknown device, plain", false, false, {7, 1}, false},
        {"unknown device, admin", true, false, {7, 1}, true},
        {"unknown hub, admin", true, false, {5, 8}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin = c.admin;
        daemon = c.daemon;
        policy->handleStopUsingDevice(c.target);
        const Uses expected = c.posted ? Uses{{c.target.deviceAddress, c.target.hubSlot}} : Uses{};
        auto events = bus.take();
        EXPECT_EQ(RecordingBus::addresses(events, ThreadEventId::PerformStopUsingDevice), expected);
        EXPECT_EQ(events.size(), expected.size());
        EXPECT_EQ(cfg.value(onPortKey), wxString("1"));
        EXPECT_EQ(cfg.value(allKey), wxString("1"));
    }
}

} // namespace
