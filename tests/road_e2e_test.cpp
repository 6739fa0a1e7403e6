// End-to-end: the whole road of a use request through the built tazclient.
// A fake hub offers devices; the client reaches a fake kernel controller
// (FakeVhci behind FakeVhciServer) through TAZ_VHCI_SOCKET. "USE" attaches the
// device; the fake kernel's USB/IP requests reach the hub as transfer messages
// and the hub's answers come back as USB/IP replies; "STOP USING" and "EXIT"
// detach. The test runs in a private network namespace (the bridge's abstract
// listener is per namespace), the client in a private mount namespace.

#include "support/ClientRunner.h"
#include "support/KernelE2EFixture.h"
#include "support/KernelSubmits.h"
#include "usb/SocketVhciPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakehub::Bytes;
using kernel::controlSubmit;
using kernel::submit;

const Bytes deviceDescriptor = {18, 1, 0x00, 0x02, 0xff, 0x00, 0x00, 64, 0x34, 0x12,
                                0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};

fakehub::Device roadDevice(uint32_t address, const std::string& name)
{
    fakehub::Device d;
    d.address = address;
    d.productName = name;
    d.deviceName = name;
    d.serial = "ROAD" + std::to_string(address);
    d.speed = 2; // high
    return d;
}

fakehub::Message answer(uint8_t type, const fakehub::Message& request, Bytes payload)
{
    fakehub::Message reply = fakehub::makeMessage(type, request.deviceAddress, std::move(payload));
    reply.tag = request.tag;
    return reply;
}

// The hub's side of the transfers: answers control requests with the device
// descriptor, takes bulk OUT data, leaves bulk IN requests open until they are
// aborted, and answers aborts.
class RoadE2ETest : public KernelE2EFixture {
protected:
    RoadE2ETest()
    {
        fakehub::FakeHub::Options options = namedHub("RoadHub");
        options.devices = {roadDevice(3, "Road Disk"), roadDevice(5, "Road Camera")};
        options.bindPolicy.mode = fakehub::BindMode::Grant;
        hub = std::make_unique<fakehub::FakeHub>(options);
        hub->setHandler(fakehub::msg::ControlTransfer, [](fakehub::FakeHub& h, const fakehub::Message& m) {
            // Payload: [0] 4 bytes 0, [4] transfer flags, [8] setup.
            Bytes reply(16, 0);
            fakehub::putU32(&reply[8], 0);
            fakehub::putU32(&reply[12], static_cast<uint32_t>(deviceDescriptor.size()));
            reply.insert(reply.end(), deviceDescriptor.begin(), deviceDescriptor.end());
            h.sendMessage(answer(fakehub::msg::ControlTransferReply, m, std::move(reply)), m.connectionId);
            return true;
        });
        hub->setHandler(fakehub::msg::BulkInterruptTransfer, [](fakehub::FakeHub& h, const fakehub::Message& m) {
            // Payload: [0] endpoint address, [4] flags, [5] pipe type, [9] length, [13] OUT data.
            if (m.payload.size() < 13 || (m.payload[0] & 0x80) != 0)
                return true; // IN: left open
            Bytes reply(4, 0);
            fakehub::putU32(&reply[0], static_cast<uint32_t>(m.payload.size() - 13));
            h.sendMessage(answer(fakehub::msg::BulkInterruptTransferReply, m, std::move(reply)), m.connectionId);
            return true;
        });
        hub->setHandler(fakehub::msg::AbortEndpoint, [](fakehub::FakeHub& h, const fakehub::Message& m) {
            h.sendMessage(answer(fakehub::msg::AbortEndpointReply, m, {}), m.connectionId);
            return true;
        });
    }
};

TEST_F(RoadE2ETest, AUsedDeviceCarriesTransfersUntilItIsReleased)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    ASSERT_TRUE(listHolding("Road Disk (roadhub.local.3)")) << log();

    // USE: the hub is asked, grants, and the device is attached to the first
    // free port with its compressed address as device id and high speed.
    EXPECT_EQ(send("USE,roadhub.local.3"), "\n");
    const auto use = hub->waitForMessage(fakehub::msg::UseDevice, 10s);
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(use->deviceAddress, 3u);
    ASSERT_TRUE(vhci.waitUntilAttached(0, 10s)) << log();
    const uint32_t devid = vhci.portDevid(0);
    EXPECT_EQ(devid, 4u); // the first compressed address
    EXPECT_EQ(vhci.portSpeed(0), 3u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, static_cast<int>(SocketVhciPlatform::Request::Status));
    EXPECT_EQ(requests[1].kind, static_cast<int>(SocketVhciPlatform::Request::Attach));
    EXPECT_TRUE(requests[1].withSocket);
    EXPECT_EQ(requests[1].line.rfind("0 ", 0), 0u) << requests[1].line;
    EXPECT_EQ(requests[1].line.substr(requests[1].line.size() - 4), " 4 3") << requests[1].line;

    // The hub reports the device used by this client.
    fakehub::Device used = roadDevice(3, "Road Disk");
    used.inUseByUser = "tester";
    used.inUseByClientId = fakehub::ServerHelloConfig().clientId;
    hub->addDevice(used);
    EXPECT_TRUE(listHolding("Road Disk (roadhub.local.3) (In-use by you)"));

    // GET_DESCRIPTOR(device): a control transfer to the hub, its bytes back.
    const FakeVhci::Submit getDescriptor = controlSubmit(1, devid, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
    const FakeVhci::Reply descriptor = roundTrip(0, getDescriptor);
    EXPECT_EQ(descriptor.command, 3u);
    EXPECT_EQ(descriptor.seqnum, 1u);
    EXPECT_EQ(descriptor.devid, devid);
    EXPECT_EQ(descriptor.direction, 1u);
    EXPECT_EQ(descriptor.status, 0);
    EXPECT_EQ(descriptor.actualLength, 18);
    EXPECT_EQ(descriptor.data, deviceDescriptor);
    const auto control = hub->waitForMessage(fakehub::msg::ControlTransfer, 5s);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->deviceAddress, 3u);
    EXPECT_EQ(control->tag, 1u);
    ASSERT_EQ(control->payload.size(), 16u);
    EXPECT_EQ(Bytes(control->payload.begin() + 8, control->payload.end()),
              Bytes(getDescriptor.setup.begin(), getDescriptor.setup.end()));

    // SET_ADDRESS is answered by the bridge itself.
    const FakeVhci::Reply addressed =
        roundTrip(0, controlSubmit(2, devid, {0x00, 0x05, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(addressed.seqnum, 2u);
    EXPECT_EQ(addressed.status, 0);

    // Bulk OUT on endpoint 2: the data reaches the hub, the length comes back.
    FakeVhci::Submit bulkOut = submit(3, devid, 0, 2, 5);
    bulkOut.outData = {'h', 'e', 'l', 'l', 'o'};
    const FakeVhci::Reply written = roundTrip(0, bulkOut);
    EXPECT_EQ(written.seqnum, 3u);
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.actualLength, 5);
    EXPECT_TRUE(written.data.empty());
    const auto bulk = hub->waitForMessage(fakehub::msg::BulkInterruptTransfer, 5s);
    ASSERT_TRUE(bulk.has_value());
    ASSERT_EQ(bulk->payload.size(), 18u);
    EXPECT_EQ(fakehub::getU32(&bulk->payload[0]), 0x02u);
    EXPECT_EQ(fakehub::getU32(&bulk->payload[5]), 3u); // bulk
    EXPECT_EQ(fakehub::getU32(&bulk->payload[9]), 5u);
    EXPECT_EQ(Bytes(bulk->payload.begin() + 13, bulk->payload.end()), bulkOut.outData);

    // A bulk IN that the hub leaves open, then unlinked: the hub is asked to
    // abort endpoint 0x81, and its answer becomes RET_UNLINK of the request
    // still pending, which the kernel then gives back.
    ASSERT_TRUE(vhci.sendSubmit(0, submit(4, devid, 1, 1, 512)));
    ASSERT_TRUE(hub->waitForMessage(fakehub::msg::BulkInterruptTransfer, 5s, 1).has_value());
    ASSERT_TRUE(vhci.sendUnlink(0, 5, devid, 1, 1, 4));
    FakeVhci::Reply unlinked;
    ASSERT_TRUE(vhci.readReply(0, &unlinked)) << log();
    EXPECT_EQ(unlinked.command, 4u);
    EXPECT_EQ(unlinked.seqnum, 5u);
    EXPECT_EQ(unlinked.status, -ECONNRESET);
    const auto abort = hub->waitForMessage(fakehub::msg::AbortEndpoint, 5s);
    ASSERT_TRUE(abort.has_value());
    ASSERT_EQ(abort->payload.size(), 4u);
    EXPECT_EQ(fakehub::getU32(&abort->payload[0]), 0x81u);

    // STOP USING: the hub releases the device and the port is detached.
    EXPECT_EQ(send("STOP USING,roadhub.local.3"), "\n");
    ASSERT_TRUE(hub->waitForMessage(fakehub::msg::StopUsingDevice, 10s).has_value());
    ASSERT_TRUE(vhci.waitUntilDetached(0, 10s)) << log();
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().kind, static_cast<int>(SocketVhciPlatform::Request::Detach));
    EXPECT_EQ(server.requests().back().line, "0");

    // Two devices in use, then EXIT: both are detached and the client ends.
    EXPECT_EQ(send("USE,roadhub.local.3"), "\n");
    ASSERT_TRUE(vhci.waitUntilAttached(0, 10s)) << log();
    EXPECT_EQ(send("USE,roadhub.local.5"), "\n");
    ASSERT_TRUE(vhci.waitUntilAttached(1, 10s)) << log();
    EXPECT_EQ(vhci.portDevid(0), 4u);
    EXPECT_EQ(vhci.portDevid(1), 5u);
    // The device works again on its new connection.
    FakeVhci::Submit secondDescriptor = getDescriptor;
    secondDescriptor.devid = 5;
    const FakeVhci::Reply again = roundTrip(1, secondDescriptor);
    EXPECT_EQ(again.data, deviceDescriptor);
    EXPECT_EQ(again.devid, 5u);

    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_FALSE(vhci.portUsed(0));
    EXPECT_FALSE(vhci.portUsed(1));
    EXPECT_EQ(vhci.detachLines().size(), 3u);
    EXPECT_TRUE(hub->waitForDisconnect(5s));
    EXPECT_TRUE(hub->errors().empty()) << hub->errors().front();
    EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

TEST_F(RoadE2ETest, AFailedAttachReleasesTheDeviceAndALostHubDetachesIt)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    ASSERT_TRUE(listHolding("Road Disk (roadhub.local.3)")) << log();

    // Each failure leaves the port free and asks the hub to release the device.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"no controller status",
         [&] { vhci.failNext(FakeVhci::Operation::Status, VhciPlatform::Io::Outcome::OpenFailed, ENOENT); },
         "Error 2 determining port, make sure the usbip kernel module is loaded"},
        {"no free port",
         [&] { vhci.setStatusOverride("hub port sta spd dev      sockfd local_busid\n"
                                      "hs  0000 006 003 00000009 000003 1-1\n"
                                      "ss  0001 004 000 00000000 000000 0-0\n"); },
         "There are no more available free ports on this client. Try disconnecting an existing device"},
        {"attach refused",
         [&] { vhci.failNext(FakeVhci::Operation::Attach, VhciPlatform::Io::Outcome::IoFailed, EBUSY); },
         "Error attaching remote device 3 to vhci_hcd virtual port 0"},
    };
    size_t released = 0;
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(send("USE,roadhub.local.3"), "\n") << c.name;
        ASSERT_TRUE(hub->waitForMessage(fakehub::msg::StopUsingDevice, 10s, released).has_value()) << c.name << "\n"
                                                                                                  << log();
        ++released;
        EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"), c.logged, 5s)) << c.name << "\n" << log();
        EXPECT_FALSE(vhci.portUsed(0)) << c.name;
        vhci.setStatusOverride(nullptr);
    }
    EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"),
                                          "Write error 16 while attaching device to the virtual host controller", 5s))
        << log();

    // The next request goes through; the hub then drops the client, and the
    // device is detached with it.
    EXPECT_EQ(send("USE,roadhub.local.3"), "\n");
    ASSERT_TRUE(vhci.waitUntilAttached(0, 10s)) << log();
    EXPECT_EQ(roundTrip(0, controlSubmit(1, vhci.portDevid(0), {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}))
                  .data,
              deviceDescriptor);
    hub->closeConnections(true);
    EXPECT_TRUE(vhci.waitUntilDetached(0, 10s)) << log();

    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

} // namespace
