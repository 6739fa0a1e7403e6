// End-to-end: the fake hub's device models behind the built tazclient and the
// fake kernel controller. A SCSI INQUIRY and a stalled command go from
// USB/IP submits through the bridge to the RAM disk and back; the keyboard's
// held interrupt request is answered by a typed key, and an unlink of it is
// answered with the held request's end before the unlink's own reply, the
// order the kernel needs. Runs in a private network namespace like the other
// end-to-end tests.

#include "fakehub/HidKeyboard.h"
#include "fakehub/MassStorageDevice.h"
#include "support/KernelE2EFixture.h"
#include "support/KernelSubmits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakehub::Bytes;
using kernel::controlSubmit;
using kernel::submit;

class DevicesE2ETest : public KernelE2EFixture {
protected:
    DevicesE2ETest()
    {
        fakehub::FakeHub::Options options = namedHub("DeviceHub");
        options.devices = {modelDevice(1, disk), modelDevice(2, keyboard)};
        options.bindPolicy.announceInUse = true;
        hub = std::make_unique<fakehub::FakeHub>(options);
    }

    static fakehub::Device modelDevice(uint32_t address, const std::shared_ptr<fakehub::UsbDeviceModel>& model)
    {
        fakehub::Device d;
        model->describe(d);
        d.address = address;
        d.model = model;
        return d;
    }

    static std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool hostIn, const Bytes& cdb)
    {
        std::vector<uint8_t> b(31, 0);
        fakehub::putU32(&b[0], fakehub::MassStorageDevice::cbwSignature);
        fakehub::putU32(&b[4], tag);
        fakehub::putU32(&b[8], length);
        b[12] = hostIn ? 0x80 : 0;
        b[14] = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
        return b;
    }

    static std::vector<uint8_t> csw(uint32_t tag, uint32_t residue, uint8_t status)
    {
        std::vector<uint8_t> b(13, 0);
        fakehub::putU32(&b[0], fakehub::MassStorageDevice::cswSignature);
        fakehub::putU32(&b[4], tag);
        fakehub::putU32(&b[8], residue);
        b[12] = status;
        return b;
    }

    std::shared_ptr<fakehub::MassStorageDevice> disk = std::make_shared<fakehub::MassStorageDevice>(2, "D15C00000001");
    std::shared_ptr<fakehub::HidKeyboard> keyboard = std::make_shared<fakehub::HidKeyboard>("KBD000000002", 1);
};

TEST_F(DevicesE2ETest, DiskAndKeyboardServedThroughTheBridge)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    ASSERT_TRUE(listHolding("RAM Disk (devicehub.local.1)")) << log();

    // The disk: enumerated, configured, then SCSI over bulk-only transport.
    const uint32_t diskId = use("devicehub.local.1", 0);
    EXPECT_EQ(vhci.portSpeed(0), 3u); // high speed
    const FakeVhci::Reply device = roundTrip(0, controlSubmit(1, diskId, {0x80, 0x06, 0x00, 0x01, 0, 0, 64, 0}));
    EXPECT_EQ(device.status, 0);
    EXPECT_EQ(device.data, disk->deviceDescriptor());
    const FakeVhci::Reply serial = roundTrip(0, controlSubmit(2, diskId, {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 255, 0}));
    EXPECT_EQ(serial.data, fakehub::StandardUsbDevice::stringDescriptor("D15C00000001"));
    EXPECT_EQ(roundTrip(0, controlSubmit(3, diskId, {0x00, 0x09, 0x01, 0, 0, 0, 0, 0})).status, 0);
    EXPECT_EQ(disk->configuration(), 1);
    EXPECT_EQ(roundTrip(0, controlSubmit(4, diskId, {0xa1, 0xfe, 0, 0, 0, 0, 1, 0})).data, (std::vector<uint8_t>{0}));

    FakeVhci::Submit command = submit(5, diskId, 0, 2, 31);
    command.outData = cbw(0x51, 36, true, {0x12, 0, 0, 0, 36, 0});
    const FakeVhci::Reply taken = roundTrip(0, command);
    EXPECT_EQ(taken.status, 0);
    EXPECT_EQ(taken.actualLength, 31);
    const FakeVhci::Reply inquiry = roundTrip(0, submit(6, diskId, 1, 1, 36));
    EXPECT_EQ(inquiry.status, 0);
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 32), "TazFake RAM Disk        ");
    EXPECT_EQ(roundTrip(0, submit(7, diskId, 1, 1, 13)).data, csw(0x51, 0, 0));

    // A command the disk does not know: the data stage stalls, CLEAR_FEATURE
    // goes to the hub as a clear-halt, then the failed CSW.
    command = submit(8, diskId, 0, 2, 31);
    command.outData = cbw(0x52, 8, true, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0});
    EXPECT_EQ(roundTrip(0, command).status, 0);
    const FakeVhci::Reply stalled = roundTrip(0, submit(9, diskId, 1, 1, 8));
    EXPECT_EQ(stalled.status, -32);
    EXPECT_EQ(stalled.actualLength, 0);
    EXPECT_EQ(roundTrip(0, controlSubmit(10, diskId, {0x02, 0x01, 0, 0, 0x81, 0, 0, 0})).status, 0);
    EXPECT_EQ(hub->count(fakehub::msg::ClearHalt), 1u);
    EXPECT_FALSE(disk->halted(0x81));
    EXPECT_EQ(roundTrip(0, submit(11, diskId, 1, 1, 13)).data, csw(0x52, 8, 1));

    // The keyboard: its interrupt request waits for a key.
    const uint32_t keyboardId = use("devicehub.local.2", 1);
    EXPECT_EQ(vhci.portSpeed(1), 2u); // full speed
    EXPECT_EQ(roundTrip(1, controlSubmit(1, keyboardId, {0x00, 0x09, 0x01, 0, 0, 0, 0, 0})).status, 0);
    EXPECT_EQ(roundTrip(1, controlSubmit(2, keyboardId, {0x81, 0x06, 0x00, 0x22, 0, 0, 0xff, 0})).data,
              fakehub::HidKeyboard::reportDescriptor());
    EXPECT_EQ(roundTrip(1, controlSubmit(3, keyboardId, {0x21, 0x0a, 0, 0, 0, 0, 0, 0})).status, 0);
    FakeVhci::Submit leds = controlSubmit(9, keyboardId, {0x21, 0x09, 0x00, 0x02, 0, 0, 1, 0});
    leds.outData = {0x02};
    const FakeVhci::Reply ledsSet = roundTrip(1, leds);
    EXPECT_EQ(ledsSet.status, 0);
    EXPECT_EQ(ledsSet.actualLength, 1);
    EXPECT_EQ(keyboard->leds(), 0x02);
    ASSERT_TRUE(vhci.sendSubmit(1, submit(4, keyboardId, 1, 1, 8)));
    EXPECT_TRUE(vhci.silentFor(1, 300ms));
    EXPECT_EQ(keyboard->heldCount(), 1u);
    keyboard->type("a");
    FakeVhci::Reply key;
    ASSERT_TRUE(vhci.readReply(1, &key)) << log();
    EXPECT_EQ(key.seqnum, 4u);
    EXPECT_EQ(key.status, 0);
    EXPECT_EQ(key.data, (std::vector<uint8_t>{0, 0, 0x04, 0, 0, 0, 0, 0}));
    EXPECT_EQ(roundTrip(1, submit(5, keyboardId, 1, 1, 8)).data, std::vector<uint8_t>(8, 0));

    // Unlinking the held request: its end comes first, then the unlink's reply.
    ASSERT_TRUE(vhci.sendSubmit(1, submit(6, keyboardId, 1, 1, 8)));
    EXPECT_TRUE(vhci.silentFor(1, 200ms));
    ASSERT_TRUE(vhci.sendUnlink(1, 7, keyboardId, 1, 1, 6));
    FakeVhci::Reply ended;
    FakeVhci::Reply unlinked;
    ASSERT_TRUE(vhci.readReply(1, &ended)) << log();
    ASSERT_TRUE(vhci.readReply(1, &unlinked)) << log();
    EXPECT_EQ(ended.command, 3u);
    EXPECT_EQ(ended.seqnum, 6u);
    EXPECT_EQ(ended.status, -104);
    EXPECT_EQ(unlinked.command, 4u);
    EXPECT_EQ(unlinked.seqnum, 7u);
    EXPECT_EQ(keyboard->heldCount(), 0u);

    // STOP USING: the keyboard forgets its state; EXIT detaches the disk.
    ASSERT_TRUE(vhci.sendSubmit(1, submit(8, keyboardId, 1, 1, 8)));
    EXPECT_TRUE(vhci.silentFor(1, 200ms));
    EXPECT_EQ(send("STOP USING,devicehub.local.2"), "\n");
    ASSERT_TRUE(vhci.waitUntilDetached(1, 10s)) << log();
    EXPECT_EQ(keyboard->heldCount(), 0u);
    EXPECT_EQ(keyboard->configuration(), 0);

    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_FALSE(vhci.portUsed(0));
    EXPECT_TRUE(hub->waitForDisconnect(5s));
    EXPECT_TRUE(hub->errors().empty()) << hub->errors().front();
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

// A hub that offers more devices than a hub may list (256): 300 of them.
class CrowdedHubE2ETest : public KernelE2EFixture {
protected:
    CrowdedHubE2ETest()
    {
        fakehub::FakeHub::Options options = namedHub("BigHub");
        for (uint32_t address = 1; address <= 300; ++address) {
            fakehub::Device d;
            d.address = address;
            d.productName = "Device " + std::to_string(address);
            options.devices.push_back(d);
        }
        options.bindPolicy.announceInUse = true;
        hub = std::make_unique<fakehub::FakeHub>(options);
    }

    // Waits until the client's log holds text.
    ::testing::AssertionResult logHolding(const std::string& text, std::chrono::seconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return ::testing::AssertionFailure() << "no \"" << text << "\" in the log:\n" << log();
            std::this_thread::sleep_for(100ms);
        }
        return ::testing::AssertionSuccess();
    }

    std::string label() const { return "BigHub (bighub.local:" + std::to_string(hub->port()) + ")"; }
};

TEST_F(CrowdedHubE2ETest, DevicesPastTheBoundAreNotUsedAndAHubLostWithADeviceInUseIsNamed)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    ASSERT_TRUE(listHolding("Device 256 (bighub.local.256)")) << log();
    // The log says how many are left out: one warning, then the count as it doubles.
    ASSERT_TRUE(logHolding("Hub " + label() + " has 32 devices that are not listed"));
    EXPECT_NE(log().find("Hub " + label() + " lists 256 devices, the most a hub may list"), std::string::npos);
    const std::string list = send("LIST");
    EXPECT_EQ(list.find("(bighub.local.257)"), std::string::npos) << list;

    // Past the bound a device is as unknown: not used, not described, and
    // nothing reaches the hub or the bridge.
    struct Case {
        std::string command;
        std::string reply;
    } cases[] = {
        {"USE,bighub.local.257", "Error, invalid address"},
        {"USE,bighub.local.300,secret", "Error, invalid address"},
        {"USE,bighub.local.999", "Error, invalid address"},
        {"DEVICE INFO,bighub.local.257", ""},
        {"DEVICE INFO,bighub.local.999", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.command), c.reply + "\n") << c.command;
    EXPECT_EQ(send("DEVICE INFO,bighub.local.256").rfind("ADDRESS: bighub.local.256\n", 0), 0u);
    EXPECT_EQ(hub->count(fakehub::msg::UseDevice), 0u);
    EXPECT_EQ(hub->count(fakehub::msg::UseDeviceWithPassword), 0u);
    EXPECT_TRUE(vhci.attachLines().empty());

    // A listed device is used and released as ever.
    use("bighub.local.256", 0);
    use("bighub.local.2", 1);
    ASSERT_TRUE(listHolding("Device 256 (bighub.local.256) (In-use by you)")) << log();
    EXPECT_EQ(send("STOP USING,bighub.local.2"), "\n");
    ASSERT_TRUE(vhci.waitUntilDetached(1, 10s)) << log();
    EXPECT_EQ(hub->count(fakehub::msg::UseDevice), 2u);

    // The hub is lost with device 256 in use: the log names the hub and the device.
    hub->setSendDevicesOnReady(false);
    hub->closeConnections(true);
    ASSERT_TRUE(vhci.waitUntilDetached(0, 10s)) << log();
    EXPECT_TRUE(logHolding("Hub " + label() +
                           " closed, taking the devices that this client used: Device 256 (bighub.local.256)"));
    EXPECT_TRUE(logHolding("Hub " + label() + " closed; 44 of its devices were not listed"));
    EXPECT_NE(log().find("Connection 1 remotely disconnected"), std::string::npos) << log();
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

} // namespace
