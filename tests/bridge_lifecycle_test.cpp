// The Linux bridge against the fake vhci_hcd: binding and unbinding devices,
// the kernel's USB/IP requests reaching the hubs, the hubs' replies reaching
// the kernel, and a stop that detaches everything and ends every thread.

#include "bridge_test_support.h"
#include "fakevhci/FakeVhci.h"
#include "support/HubTestSupport.h"
#include "support/KernelSubmits.h"
#include "support/TestBus.h"
#include "wire/HubTransferMessages.h"
#include "usb/LinuxClientDriver.h"
#include "usb/LinuxVhciPlatform.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Splits a line at whitespace. An empty line gives an empty vector.
std::vector<std::string> fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// The controller of a current kernel: two controllers of 4 hs and 4 ss ports
// (hs 0-3, ss 4-7, hs 8-11, ss 12-15).
class BridgeTest : public ::testing::Test {
protected:
    // Subclasses pass another controller layout. The default gives ports 0-15 as laid out above.
    explicit BridgeTest(FakeVhci::Layout layout = FakeVhci::Layout::modern(2, 4)) : vhci(layout) {}

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    RecordingHubSender hubs;
    FakeVhci vhci;
    std::atomic<bool> trace{false};
    std::unique_ptr<LinuxClientDriver> bridge;
    std::unique_ptr<BridgeEventRecorder> events;

    void SetUp() override
    {
        // Made fresh in each SetUp over the same vhci. Ports a case leaves in use therefore stay
        // in use for the next case, unless stop detached them.
        bridge = std::make_unique<LinuxClientDriver>(&hubs, &trace, &vhci);
        events = std::make_unique<BridgeEventRecorder>();
        ASSERT_TRUE(bridge->start());
        hubs.connect(1);
        hubs.connect(2);
    }

    void TearDown() override
    {
        // The check lets TearDown run twice, from a test that resets the fixture itself and then
        // from gtest, and after a test that has already reset the bridge.
        if (bridge) {
            bridge->stop();
            bridge.reset();
        }
        events.reset();
        // The stand-in kernel saw every request answered once, in order.
        EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
    }

    // Binds the device and waits until it is bound on the expected port.
    void attach(uint16_t hubSlot, uint32_t deviceAddress, unsigned port, uint8_t speed = 2)
    {
        // The bind answer goes through the transmit queue like a hub's. The helper first waits for
        // the controller to show the port attached, then pumps the bus until the bound count has
        // grown by one.
        const uint32_t before = bridge->getBoundDeviceCount();
        bridge->driverTxPut(buildTestBindAck(deviceAddress, speed), hubSlot);
        ASSERT_TRUE(vhci.waitUntilAttached(port)) << log.dump();
        ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->getBoundDeviceCount() == before + 1; }, 5s));
    }

    // Sends the request and returns the message that reached the hub.
    RecordingHubSender::Sent relay(unsigned port, const FakeVhci::Submit& submit)
    {
        const size_t before = hubs.count();
        EXPECT_TRUE(vhci.sendSubmit(port, submit));
        EXPECT_TRUE(hubs.waitForCount(before + 1)) << log.dump();
        const auto sent = hubs.messages();
        // If no message arrived, returns a 33-byte zero header, so the caller's accessors read
        // within the message and only the expectations fail.
        return sent.size() > before ? sent[before] : RecordingHubSender::Sent{0, std::vector<uint8_t>(33, 0)};
    }

    FakeVhci::Reply reply(unsigned port)
    {
        FakeVhci::Reply out;
        // A failed read is only an expectation, so the test goes on with an empty Reply and
        // reports every mismatch.
        EXPECT_TRUE(vhci.readReply(port, &out)) << log.dump();
        return out;
    }
};

TEST_F(BridgeTest, BindAttachesToAFreePortWithTheCompressedAddress)
{
    vhci.occupyPort(0);
    vhci.occupyPort(1);
    // Ports 0 and 1 are occupied, so hub 1's device 7 takes port 2. The same address on hub 2 is a
    // different device and takes port 3 with its own number.
    attach(1, 7, 2, 1);
    attach(2, 7, 3, 2);
    // Controller 0's ss ports are free but never taken: the next is controller 1's first hs port.
    attach(1, 9, 8, 0);
    const auto lines = vhci.attachLines();
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        const char* port;
        const char* devid;
        const char* speed;
    } expected[] = {{"2", "4", "2"}, {"3", "5", "3"}, {"8", "6", "1"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto f = fields(lines[i]);
        ASSERT_EQ(f.size(), 4u) << lines[i];
        EXPECT_EQ(f[0], expected[i].port) << lines[i];
        EXPECT_GE(std::stoi(f[1]), 0) << lines[i];
        EXPECT_EQ(f[2], expected[i].devid) << lines[i];
        EXPECT_EQ(f[3], expected[i].speed) << lines[i];
        // The line ends on the speed digit, so it is written with no line end.
        EXPECT_EQ(lines[i].back(), expected[i].speed[0]) << "no line end";
    }
    EXPECT_TRUE(bridge->hasDeviceRecord(7, 1));
    EXPECT_EQ(vhci.portDevid(3), 5u);
    EXPECT_EQ(vhci.portDevid(8), 6u);
    EXPECT_EQ(vhci.usedPorts(), (std::vector<unsigned>{0, 1, 2, 3, 8}));
}

TEST_F(BridgeTest, ControlRequestReachesTheHubAndItsReplyTheKernel)
{
    attach(1, 7, 0);
    const auto sent = relay(0, kernel::controlSubmit(1, 4, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));
    EXPECT_EQ(sent.type(), toByte(MessageType::ControlTransfer));
    EXPECT_EQ(sent.hubSlot, 1);
    EXPECT_EQ(sent.deviceAddress(), 7u);
    // The hub message's tag is the kernel's seqnum, 1.
    EXPECT_EQ(sent.tag(), 1u);
    EXPECT_EQ(sent.payloadLength(), 16u);
    EXPECT_EQ(bridge->pendingRequestCount(), 1u);

    std::vector<uint8_t> payload(8, 0);
    // The reply's payload is 8 zero bytes, a status word of 0, a length word of 18 and the 18 data
    // bytes. The kernel gets RET_SUBMIT (command 3) for seqnum 1 on devid 4, and the request is no
    // longer pending.
    appendU32(payload, 0);
    appendU32(payload, 18);
    for (uint8_t i = 0; i < 18; ++i)
        payload.push_back(i);
    bridge->driverTxPut(buildHubReply(MessageType::ControlTransferReply, 1, 7, payload), 1);
    const auto answer = reply(0);
    EXPECT_EQ(answer.command, 3u);
    EXPECT_EQ(answer.seqnum, 1u);
    EXPECT_EQ(answer.devid, 4u);
    EXPECT_EQ(answer.direction, 1u);
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(answer.actualLength, 18);
    ASSERT_EQ(answer.data.size(), 18u);
    EXPECT_EQ(answer.data[17], 17);
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);

    // An OUT control request carries its data.
    FakeVhci::Submit out = kernel::controlSubmit(2, 4, {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00});
    out.outData = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto outSent = relay(0, out);
    // OUT data adds its length to the payload: 16 + 8 = 24. Its last byte, 8, sits at 33 + 16 + 7.
    EXPECT_EQ(outSent.payloadLength(), 24u);
    EXPECT_EQ(outSent.bytes[49 + 7], 8);
}

TEST_F(BridgeTest, SetAddressIsAnsweredHereAndAnUnknownCommandEndsTheStream)
{
    attach(1, 7, 0);
    // The kernel's SET_ADDRESS is answered with status 0 and no data, and no hub sees it.
    ASSERT_TRUE(vhci.sendSubmit(0, kernel::controlSubmit(3, 4, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00})));
    const auto answer = reply(0);
    EXPECT_EQ(answer.command, 3u);
    EXPECT_EQ(answer.seqnum, 3u);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.actualLength, 0);
    EXPECT_EQ(hubs.count(), 0u);
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);

    // What follows an unknown command cannot be known: the bridge lets the stream go.
    std::vector<uint8_t> unknown = FakeVhci::encodeUnlink(50, 4, 0, 0, 0);
    // Byte 3 makes the header's command read 7, as the logged text shows, and the bridge knows no
    // command 7.
    unknown[3] = 7;
    ASSERT_TRUE(vhci.sendRaw(0, unknown));
    EXPECT_TRUE(vhci.peerClosed(0));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->readerCount() == 0; }, 5s));
    // Records written on other threads reach the log target only when they are flushed on this
    // thread.
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Unknown usbip header.base.command 7 "), 1u) << log.dump();
}

// The bridge's threads leave wx no record of their own: what they log is
// logged on the main thread.
TEST_F(BridgeTest, RecordsOfTheBridgesOwnThreadsAreLoggedOnTheMainThread)
{
    attach(1, 7, 0);
    struct Case {
        const char* thread;
        std::function<bool()> cause;
        const char* text;
    } cases[] = {
        {"transmit thread", [&] {
             // A bind answer with only a header is too short, so the transmit thread logs a
             // record.
             bridge->driverTxPut(buildHeaderOnly(MessageType::BindAck, 9), 1);
             return true;
         },
         "Bind answer for device 9 is too short"},
        {"kernel stream reader", [&] {
             std::vector<uint8_t> unknown = FakeVhci::encodeUnlink(50, 4, 0, 0, 0);
             unknown[3] = 7;
             return vhci.sendRaw(0, unknown);
         },
         "Unknown usbip header.base.command 7"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.cause()) << c.thread;
        ASSERT_TRUE(pumpUntil(bus, [&] { return log.has(c.text); }, 5s)) << c.thread << "\n" << log.dump();
        for (const auto& r : log.records()) {
            // rfind(text, 0) == 0 is a prefix test. Every record with the text is checked, not
            // only the first.
            if (r.text.rfind(c.text, 0) == 0) {
                EXPECT_EQ(r.thread, wxThread::GetMainId()) << c.thread;
            }
        }
    }
}

// One bulk or interrupt exchange: the request as the kernel sends it, the hub's result word, and
// what the kernel should get back.
struct BulkCase {
    const char* name;
    uint32_t direction;
    uint32_t ep;
    int32_t length;
    uint32_t pipeType;
    uint32_t result; // the hub's result word
    int32_t status;
    int32_t actualLength;
    size_t dataBytes;
};

TEST_F(BridgeTest, BulkAndInterruptRequestsAndReplies)
{
    attach(1, 7, 0);
    const BulkCase cases[] = {
        {"bulk IN stalls", 1, 2, 64, 3, static_cast<uint32_t>(-32), -32, 0, 0},
        {"bulk IN data", 1, 2, 64, 3, 64, 0, 64, 64},
        {"bulk OUT", 0, 2, 64, 3, 64, 0, 64, 0},
        {"bulk OUT larger than the reader's buffer", 0, 2, 300000, 3, 300000, 0, 300000, 0},
        {"bulk OUT of a few bytes", 0, 2, 5, 3, 5, 0, 5, 0},
        {"interrupt IN", 1, 1, 8, 1, 8, 0, 8, 8},
    };
    uint32_t seqnum = 100;
    for (const BulkCase& c : cases) {
        FakeVhci::Submit submit = kernel::submit(++seqnum, 4, c.direction, c.ep, c.length);
        submit.transferFlags = 0x203;
        if (c.direction == 0)
            for (int32_t i = 0; i < c.length; ++i)
                submit.outData.push_back(static_cast<uint8_t>(i * 7 + seqnum));
        const auto sent = relay(0, submit);
        // The OUT data follows the fixed part unchanged.
        EXPECT_TRUE(std::equal(submit.outData.begin(), submit.outData.end(), sent.bytes.begin() + 46)
                    && sent.bytes.size() == 46 + submit.outData.size())
            << c.name;
        EXPECT_EQ(sent.type(), toByte(MessageType::BulkInterruptTransfer)) << c.name;
        // The endpoint word holds the direction in bit 7: IN on endpoint 2 gives 0x82, and OUT
        // gives 0x02.
        EXPECT_EQ(sent.u32(33), (c.direction << 7) | c.ep) << c.name;
        EXPECT_EQ(sent.bytes[37], 6) << c.name;
        EXPECT_EQ(sent.u32(38), c.pipeType) << c.name;
        // A fixed part of 13 bytes, plus the data for OUT only. The OUT data starts at 33 + 13 =
        // 46.
        EXPECT_EQ(sent.payloadLength(), 13u + (c.direction == 0 ? static_cast<uint32_t>(c.length) : 0)) << c.name;

        std::vector<uint8_t> payload;
        appendU32(payload, c.result);
        payload.resize(payload.size() + c.dataBytes + (c.direction == 0 ? 0 : 0), 0xc3);
        bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, seqnum, 7, payload), 1);
        // For the stall case, the negative result -32 becomes the status, with no data and an
        // actual length of 0. For the other cases the result word is the actual length.
        const auto answer = reply(0);
        EXPECT_EQ(answer.seqnum, seqnum) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.actualLength, c.actualLength) << c.name;
        EXPECT_EQ(answer.data.size(), c.dataBytes) << c.name;
        // Nothing follows the reply of an OUT request.
        EXPECT_TRUE(vhci.silentFor(0, 50ms)) << c.name;
    }
}

// Each controller numbers its requests on its own: devices on two controllers
// send the same seqnums, and every reply reaches the request of its own device.
TEST_F(BridgeTest, TheSameSeqnumOnTwoControllersReachesEachDevice)
{
    // With ports 1-3 occupied and 4-7 being super-speed, the second device goes to port 8 on
    // controller 1. Devices 7 and 9 get devids 4 and 5, and both send seqnums 5 and 6.
    for (unsigned port = 1; port < 4; ++port)
        vhci.occupyPort(port);
    attach(1, 7, 0);
    attach(1, 9, 8);
    relay(0, kernel::submit(5, 4, 1, 2, 64));
    relay(8, kernel::submit(5, 5, 1, 2, 64));
    relay(8, kernel::submit(6, 5, 1, 2, 64));
    relay(0, kernel::submit(6, 4, 1, 2, 64));
    ASSERT_EQ(bridge->pendingRequestCount(), 4u);

    // An unlink names its own device's request.
    ASSERT_TRUE(vhci.sendUnlink(8, 7, 5, 0, 0, 6));
    ASSERT_TRUE(hubs.waitForCount(5)) << log.dump();
    const uint64_t abortTag = hubs.messages()[4].tag();
    EXPECT_EQ(hubs.messages()[4].deviceAddress(), 9u);

    const auto bulkReply = [](uint8_t fill) {
        std::vector<uint8_t> payload;
        appendU32(payload, 64);
        payload.resize(payload.size() + 64, fill);
        return payload;
    };
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 5, 9, bulkReply(0x99)), 1);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 5, 7, bulkReply(0x77)), 1);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 6, 7, bulkReply(0x76)), 1);
    bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, abortTag, 9, {}), 1);

    const struct {
        unsigned port;
        uint32_t command;
        uint32_t seqnum;
        int32_t status;
        uint8_t fill;
    } expected[] = {{8, 3, 5, 0, 0x99}, {8, 4, 7, -ECONNRESET, 0}, {0, 3, 5, 0, 0x77}, {0, 3, 6, 0, 0x76}};
    for (const auto& e : expected) {
        const FakeVhci::Reply answer = reply(e.port);
        EXPECT_EQ(answer.command, e.command) << e.port << " " << e.seqnum;
        EXPECT_EQ(answer.seqnum, e.seqnum) << e.port;
        EXPECT_EQ(answer.status, e.status) << e.port << " " << e.seqnum;
        EXPECT_EQ(answer.devid, e.port == 0 ? 4u : 5u) << e.port << " " << e.seqnum;
        if (e.command == 3) {
            EXPECT_EQ(answer.data, std::vector<uint8_t>(64, e.fill)) << e.port << " " << e.seqnum;
        }
    }
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
    EXPECT_EQ(vhci.unansweredCount(0), 0u);
    EXPECT_EQ(vhci.unansweredCount(8), 0u);
}

TEST_F(BridgeTest, IsochronousRequestAndReply)
{
    attach(1, 7, 0);
    FakeVhci::Submit submit = kernel::submit(40, 4, 1, 3, 200);
    submit.numberOfPackets = 2;
    submit.startFrame = 9;
    submit.isoPackets = {{0, 100, 0, 0}, {100, 100, 0, 0}};
    const auto sent = relay(0, submit);
    EXPECT_EQ(sent.type(), toByte(MessageType::IsochronousTransfer));
    // 17 bytes of fixed part and 12 bytes per packet descriptor. The packet count sits at byte 46,
    // and the two packets' lengths sit 12 bytes apart, at bytes 50 and 62.
    EXPECT_EQ(sent.payloadLength(), 17u + 24u);
    EXPECT_EQ(sent.u32(46), 2u);
    EXPECT_EQ(sent.u32(50), 100u);
    EXPECT_EQ(sent.u32(62), 100u);

    // The reply holds the result, the error count, the start frame, three words per packet (the
    // middle one being the actual length), and then the data.
    std::vector<uint8_t> payload;
    appendU32(payload, 100); // result
    appendU32(payload, 0);   // error count
    appendU32(payload, 21);  // start frame
    for (uint32_t actual : {100u, 0u}) {
        appendU32(payload, 0);
        appendU32(payload, actual);
        appendU32(payload, 0);
    }
    payload.resize(payload.size() + 100, 0x77);
    bridge->driverTxPut(buildHubReply(MessageType::IsochronousTransferReply, 40, 7, payload), 1);
    const auto answer = reply(0);
    EXPECT_EQ(answer.seqnum, 40u);
    EXPECT_EQ(answer.actualLength, 100);
    EXPECT_EQ(answer.numberOfPackets, 2);
    // The hub's start frame, 21, replaces the 9 the kernel sent.
    EXPECT_EQ(answer.startFrame, 21);
    ASSERT_EQ(answer.data.size(), 100u);
    ASSERT_EQ(answer.isoPackets.size(), 2u);
    EXPECT_EQ(answer.isoPackets[0].offset, 0u);
    EXPECT_EQ(answer.isoPackets[0].length, 100u);
    EXPECT_EQ(answer.isoPackets[0].actualLength, 100u);
    EXPECT_EQ(answer.isoPackets[1].offset, 100u);
    EXPECT_EQ(answer.isoPackets[1].actualLength, 0u);
}

TEST_F(BridgeTest, UnlinkOfAPendingRequestEndsItAndOfAnAnsweredOneIsAnsweredHere)
{
    attach(1, 7, 0);
    relay(0, kernel::submit(60, 4, 1, 2, 64));
    relay(0, kernel::submit(61, 4, 1, 1, 8));
    ASSERT_TRUE(vhci.sendUnlink(0, 62, 4, 0, 0, 60));
    ASSERT_TRUE(vhci.sendUnlink(0, 63, 4, 0, 0, 61));
    ASSERT_TRUE(hubs.waitForCount(4));
    const auto sent = hubs.messages();
    EXPECT_EQ(sent[2].type(), toByte(MessageType::AbortEndpoint));
    // Unlinks are tagged 1 << 32, 2 << 32 and so on, which keeps them apart from transfer tags,
    // whose seqnums fill the low 32 bits. The endpoint word is 0x82 for request 60's endpoint 2 IN
    // and 0x81 for request 61's endpoint 1 IN.
    EXPECT_EQ(sent[2].tag(), uint64_t{1} << 32);
    EXPECT_EQ(sent[2].u32(33), 0x82u);
    EXPECT_EQ(sent[3].tag(), uint64_t{2} << 32);
    EXPECT_EQ(sent[3].u32(33), 0x81u);

    // The abort comes first: request 60 is unlinked, and the hub's late reply
    // to it is dropped (the kernel would reset the device on a RET_SUBMIT now).
    bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, uint64_t{1} << 32, 7, {}), 1);
    std::vector<uint8_t> payload;
    appendU32(payload, 0);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 60, 7, payload), 1);
    const auto answer = reply(0);
    EXPECT_EQ(answer.command, 4u);
    EXPECT_EQ(answer.seqnum, 62u);
    EXPECT_EQ(answer.status, -ECONNRESET);
    EXPECT_TRUE(vhci.silentFor(0, 100ms));

    // Request 61 is answered before its abort: the unlink then finds nothing.
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 61, 7, payload), 1);
    EXPECT_EQ(reply(0).seqnum, 61u);
    bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, uint64_t{2} << 32, 7, {}), 1);
    const auto late = reply(0);
    EXPECT_EQ(late.command, 4u);
    EXPECT_EQ(late.seqnum, 63u);
    EXPECT_EQ(late.status, 0);
    // A further unlink of the answered request is answered at once with status 0. No hub message
    // is sent, so the count stays at 4.
    ASSERT_TRUE(vhci.sendUnlink(0, 64, 4, 0, 0, 61));
    const auto local = reply(0);
    EXPECT_EQ(local.command, 4u);
    EXPECT_EQ(local.seqnum, 64u);
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(hubs.count(), 4u);
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
    ASSERT_TRUE(pumpUntil(bus, [&] { return log.has("No pending packet for unlink seqnum 61"); }, 5s));
}

TEST_F(BridgeTest, ClearHaltAndSetConfiguration)
{
    attach(1, 7, 0);
    // A control request to clear the halt on endpoint 0x81 goes out as a ClearHalt naming that
    // endpoint. The hub's -32 reaches the kernel unchanged.
    const auto halt = relay(0, kernel::controlSubmit(70, 4, {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}));
    EXPECT_EQ(halt.type(), toByte(MessageType::ClearHalt));
    EXPECT_EQ(halt.u32(33), 0x81u);
    std::vector<uint8_t> status;
    appendU32(status, static_cast<uint32_t>(-32));
    bridge->driverTxPut(buildHubReply(MessageType::ClearHaltReply, 70, 7, status), 1);
    const auto answer = reply(0);
    EXPECT_EQ(answer.seqnum, 70u);
    EXPECT_EQ(answer.status, -32);

    // Endpoint 0x84 exists only in configuration 2: refused before, relayed after.
    ASSERT_TRUE(vhci.sendSubmit(0, kernel::submit(71, 4, 1, 4, 64)));
    EXPECT_EQ(reply(0).status, -EPIPE);
    const auto setConfig = [&](uint32_t seqnum, int32_t resultStatus) {
        relay(0, kernel::controlSubmit(seqnum, 4, {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
        std::vector<uint8_t> payload(8, 0);
        appendU32(payload, static_cast<uint32_t>(resultStatus));
        appendU32(payload, 0);
        bridge->driverTxPut(buildHubReply(MessageType::ControlTransferReply, seqnum, 7, payload), 1);
        EXPECT_EQ(reply(0).status, resultStatus);
    };
    // A failed SET_CONFIGURATION leaves 0x84 refused. Only the one that succeeds (seqnum 74) lets
    // the next request through, with tag 75.
    setConfig(72, -32);
    ASSERT_TRUE(vhci.sendSubmit(0, kernel::submit(73, 4, 1, 4, 64)));
    EXPECT_EQ(reply(0).status, -EPIPE);
    setConfig(74, 0);
    const auto bulk = relay(0, kernel::submit(75, 4, 1, 4, 64));
    EXPECT_EQ(bulk.tag(), 75u);
    EXPECT_EQ(bulk.u32(33), 0x84u);
    // Requests 71 and 73 were refused locally: neither of them reached a hub.
    for (const auto& sent : hubs.messages()) {
        EXPECT_NE(sent.tag(), 71u);
        EXPECT_NE(sent.tag(), 73u);
    }
}

TEST_F(BridgeTest, RepliesThatDoNotFitTheirRequestAreNotCopied)
{
    attach(1, 7, 0);
    // No request under the tag: nothing is written and nothing logged.
    std::vector<uint8_t> result;
    appendU32(result, 0);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 999, 7, result), 1);
    EXPECT_TRUE(vhci.silentFor(0, 100ms));

    // A reply from another hub does not answer the request.
    relay(0, kernel::submit(80, 4, 1, 2, 64));
    // The request went to hub 1. This reply arrives from slot 2, so it is ignored and the request
    // stays pending.
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 80, 7, result), 2);
    EXPECT_TRUE(vhci.silentFor(0, 100ms));
    EXPECT_EQ(bridge->pendingRequestCount(), 1u);

    // More data announced than the message holds.
    std::vector<uint8_t> lying;
    appendU32(lying, 64);
    lying.resize(4 + 10, 1);
    // The reply announces 64 bytes but carries 10: -EPROTO with an actual length of 0.
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 80, 7, lying), 1);
    auto answer = reply(0);
    EXPECT_EQ(answer.seqnum, 80u);
    EXPECT_EQ(answer.status, -EPROTO);
    EXPECT_EQ(answer.actualLength, 0);

    // More data than the kernel asked for.
    relay(0, kernel::submit(81, 4, 1, 2, 16));
    std::vector<uint8_t> tooMuch;
    appendU32(tooMuch, 64);
    tooMuch.resize(4 + 64, 1);
    // 64 bytes of data for a request of 16: -EPROTO, and nothing more is written after it.
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 81, 7, tooMuch), 1);
    answer = reply(0);
    EXPECT_EQ(answer.seqnum, 81u);
    EXPECT_EQ(answer.status, -EPROTO);
    EXPECT_TRUE(vhci.silentFor(0, 50ms));

    // Replies of a type that answers no transfer: the request fails all the same.
    relay(0, kernel::submit(82, 4, 1, 2, 16));
    bridge->driverTxPut(buildHubReply(MessageType::RelayedReply21, 82, 7, result), 1);
    answer = reply(0);
    EXPECT_EQ(answer.seqnum, 82u);
    EXPECT_EQ(answer.status, -EPROTO);
    ASSERT_TRUE(pumpUntil(bus, [&] { return log.has("Unexpected msg->type 21 response to usbip request"); }, 5s));
    relay(0, kernel::submit(83, 4, 1, 2, 16));
    // An abort reply under a transfer's tag also ends that transfer with RET_SUBMIT and -EPROTO.
    bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, 83, 7, {}), 1);
    answer = reply(0);
    EXPECT_EQ(answer.command, 3u);
    EXPECT_EQ(answer.seqnum, 83u);
    EXPECT_EQ(answer.status, -EPROTO);
    EXPECT_TRUE(vhci.silentFor(0, 50ms));
}

TEST_F(BridgeTest, RepliesAreWrittenWholeWhileLocalAnswersCrossThem)
{
    attach(1, 7, 0);
    // An IN reply far larger than the socket's buffer: its writer waits for
    // the kernel to read while the reader answers SET_ADDRESS requests.
    const int32_t size = 4 * 1048576;
    relay(0, kernel::submit(1, 4, 1, 2, size));
    std::vector<uint8_t> payload;
    appendU32(payload, static_cast<uint32_t>(size));
    payload.resize(payload.size() + static_cast<size_t>(size), 0xc3);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 1, 7, payload), 1);
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->pendingRequestCount() == 0; }, 5s));
    const uint32_t localAnswers = 20;
    for (uint32_t seqnum = 2; seqnum < 2 + localAnswers; ++seqnum)
        ASSERT_TRUE(vhci.sendSubmit(0, kernel::controlSubmit(seqnum, 4, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00})));
    // Gives the bridge time to take the 20 SET_ADDRESS requests before the test begins reading
    // replies.
    std::this_thread::sleep_for(50ms);

    // The 21 replies may come in any order. The set checks that each seqnum was answered once.
    std::set<uint32_t> answered;
    for (uint32_t i = 0; i < 1 + localAnswers; ++i) {
        FakeVhci::Reply answer;
        ASSERT_TRUE(vhci.readReply(0, &answer)) << i;
        EXPECT_EQ(answer.command, 3u);
        EXPECT_EQ(answer.status, 0);
        answered.insert(answer.seqnum);
        if (answer.seqnum == 1) {
            ASSERT_EQ(answer.data.size(), static_cast<size_t>(size));
            // Every byte of the large reply is 0xc3, so no local answer was written into the
            // middle of it.
            EXPECT_EQ(std::count(answer.data.begin(), answer.data.end(), 0xc3), size) << "another reply cut into it";
        }
    }
    EXPECT_EQ(answered.size(), 1 + localAnswers);
}

TEST_F(BridgeTest, UnlinksThatCrossTheirRequestsRepliesKeepTheKernelsOrder)
{
    attach(1, 7, 0);
    // The hub's reply and the kernel's unlink of the same request race. The
    // reply is always taken first here, so RET_SUBMIT must come first and the
    // unlink, local or after the hub's abort, is answered with status 0.
    std::vector<uint8_t> payload;
    appendU32(payload, 0);
    uint32_t seqnum = 1000;
    uint64_t lastAbort = 0;
    for (int round = 0; round < 200; ++round) {
        // Two seqnums per round: the first round uses 1001 for the transfer and 1002 for the
        // unlink.
        const uint32_t transfer = ++seqnum;
        const uint32_t unlink = ++seqnum;
        relay(0, kernel::submit(transfer, 4, 1, 2, 64));
        bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, transfer, 7, payload), 1);
        ASSERT_TRUE(vhci.sendUnlink(0, unlink, 4, 0, 0, transfer));
        FakeVhci::Reply answer;
        ASSERT_TRUE(vhci.readReply(0, &answer)) << round;
        ASSERT_EQ(answer.command, 3u) << round;
        ASSERT_EQ(answer.seqnum, transfer) << round;
        // Waits while port 0 stays silent, up to 5000 checks of 1 ms. It answers each new
        // AbortEndpoint once, and lastAbort keeps the same abort from being answered twice. If the
        // unlink was answered locally, no abort is sent, and the loop only waits for that answer.
        for (int wait = 0; vhci.silentFor(0, 1ms) && wait < 5000; ++wait) {
            const auto sent = hubs.messages();
            if (sent.back().type() == toByte(MessageType::AbortEndpoint) && sent.back().tag() != lastAbort) {
                lastAbort = sent.back().tag();
                bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, lastAbort, 7, {}), 1);
            }
        }
        ASSERT_TRUE(vhci.readReply(0, &answer)) << round;
        ASSERT_EQ(answer.command, 4u) << round;
        ASSERT_EQ(answer.seqnum, unlink) << round;
        ASSERT_EQ(answer.status, 0) << round;
        ASSERT_EQ(vhci.takeErrors(), std::vector<std::string>{}) << round;
    }
}

TEST_F(BridgeTest, TheBridgeListensNowhere)
{
    attach(1, 7, 0);
    // The sockets of this process that listen, by inode.
    std::set<std::string> ours;
    // Collects the inodes of this process's sockets. "socket:[" is 8 characters, so substr(8, size
    // - 9) leaves the number between the brackets.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            ours.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // header
    std::vector<std::string> listening;
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        const auto f = fields(line);
        // Keeps rows whose Flags column is 00010000 and whose inode belongs to this process.
        if (f.size() >= 7 && f[3] == "00010000" && ours.count(f[6]) != 0)
            listening.push_back(line);
    }
    // gtest evaluates the streamed text only when the check fails, so front() is only read from a
    // non-empty vector.
    EXPECT_TRUE(listening.empty()) << listening.front();
    // The scan found the bridge's own sockets, so an empty result above reflects real rows that
    // were checked.
    EXPECT_FALSE(ours.empty());
}

struct FailedRequestCase {
    const char* name;
    std::function<void(RecordingHubSender&)> arrange;
    FakeVhci::Submit submit;
    int32_t status;
};

TEST_F(BridgeTest, EveryRequestThatNoHubCanAnswerIsAnsweredWithAFailure)
{
    const auto make = [](uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t length) {
        FakeVhci::Submit submit = kernel::submit(seqnum, devid, direction, ep, length);
        // OUT cases carry all their data, so the stream holds every byte the header announces even
        // when the request is refused.
        if (direction == 0)
            submit.outData.assign(static_cast<size_t>(length), 0x11);
        return submit;
    };
    FakeVhci::Submit badIso = make(3, 4, 1, 3, 100);
    badIso.numberOfPackets = 2;
    // The second packet starts at 50 and is 100 long. It ends at 150, past the 100-byte buffer.
    badIso.isoPackets = {{0, 100, 0, 0}, {50, 100, 0, 0}};
    const FailedRequestCase cases[] = {
        {"an endpoint the descriptors lack", nullptr, make(1, 4, 1, 5, 64), -EPIPE},
        {"a device id of no device here", nullptr, make(2, 99, 1, 2, 64), -ENODEV},
        {"isochronous packets outside the buffer", nullptr, badIso, -EPROTO},
        {"OUT data too large for one hub message", nullptr, make(4, 4, 0, 2, 9 * 1048576), -EOVERFLOW},
        {"OUT data beyond the largest transfer", nullptr, make(6, 4, 0, 2, 9 * 1048576 + 1), -EOVERFLOW},
        {"an IN transfer beyond the largest", nullptr, make(7, 4, 1, 2, 16 * 1048576), -EOVERFLOW},
        {"the hub's connection is gone", [](RecordingHubSender& h) { h.disconnect(1); }, make(5, 4, 1, 2, 64),
         -ENODEV},
    };
    for (const FailedRequestCase& c : cases) {
        // A new bridge for each case. The previous bridge's stop frees port 0, so the attach below
        // can take it again.
        TearDown();
        SetUp();
        attach(1, 7, 0);
        if (c.arrange)
            c.arrange(hubs);
        ASSERT_TRUE(vhci.sendSubmit(0, c.submit)) << c.name;
        const auto answer = reply(0);
        EXPECT_EQ(answer.command, 3u) << c.name;
        EXPECT_EQ(answer.seqnum, c.submit.seqnum) << c.name;
        EXPECT_EQ(answer.devid, c.submit.devid) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.actualLength, 0) << c.name;
        // A failure still carries one packet descriptor for each one submitted, and an actual
        // length of 0.
        EXPECT_EQ(answer.isoPackets.size(), c.submit.isoPackets.size()) << c.name;
        EXPECT_EQ(bridge->pendingRequestCount(), 0u) << c.name;
        // The stream is still in step.
        ASSERT_TRUE(vhci.sendSubmit(0, kernel::controlSubmit(50, 4, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00})));
        EXPECT_EQ(reply(0).seqnum, 50u) << c.name;
    }
}

// The kernel gives back the requests of a port it lets go. An answer written
// before the detach makes usb-storage reset a port that is about to go (the
// real driver then logs "vhci_device speed not set"), so a lost hub's
// requests are left to the detach, and answered here only when the port stays.
class LostHubTest : public BridgeTest {
protected:
    // Three requests and an unlink of the third wait for hub 1, which is lost.
    void loseHubWithRequestsPending()
    {
        attach(1, 7, 0);
        relay(0, kernel::submit(1, 4, 1, 2, 64));
        FakeVhci::Submit iso = kernel::submit(2, 4, 1, 3, 200);
        iso.numberOfPackets = 2;
        iso.isoPackets = {{0, 100, 0, 0}, {100, 100, 0, 0}};
        relay(0, iso);
        // Requests 1 to 3 and the unlink 4 of request 3 give 4 hub messages, the fourth being the
        // abort.
        relay(0, kernel::submit(3, 4, 1, 1, 8));
        ASSERT_TRUE(vhci.sendUnlink(0, 4, 4, 0, 0, 3));
        ASSERT_TRUE(hubs.waitForCount(4));

        auto lost = std::make_unique<ConnectionEvent>();
        lost->hubSlot = 1;
        lost->state = ConnectionStateClosed;
        EventBus::post(ThreadEventId::ConnectionStateChange, std::move(lost));
        ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->pendingRequestCount() == 0; }, 5s));
    }
};

TEST_F(LostHubTest, PendingRequestsGoWithThePort)
{
    ASSERT_NO_FATAL_FAILURE(loseHubWithRequestsPending());
    ASSERT_TRUE(pumpUntil(bus, [&] { return !vhci.portUsed(0); }, 5s));
    // When the port is detached, all four are given back with it, in seqnum order, and none is
    // answered.
    EXPECT_EQ(vhci.takeGivenBack(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(LostHubTest, PendingRequestsAreAnsweredWhenThePortStays)
{
    // The next detach fails with EBUSY, so the port stays.
    vhci.failNext(FakeVhci::Operation::Detach, VhciPlatform::Io::Outcome::IoFailed, EBUSY);
    ASSERT_NO_FATAL_FAILURE(loseHubWithRequestsPending());
    // Every request is answered; the unlink comes after the request it names,
    // which has its answer by then.
    std::vector<std::pair<uint32_t, int32_t>> answers;
    for (int i = 0; i < 4; ++i) {
        const FakeVhci::Reply answer = reply(0);
        answers.emplace_back(answer.seqnum, answer.status);
    }
    EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, int32_t>>{
                           {1, -ESHUTDOWN}, {2, -ESHUTDOWN}, {3, -ESHUTDOWN}, {4, 0}}));
    EXPECT_EQ(vhci.unansweredCount(0), 0u);
    EXPECT_TRUE(vhci.takeGivenBack().empty());
}

// The hubs' transfer replies are written to the kernel by the hub connection's
// reader (driverTxReplyFromConnection), while the kernel unlinks requests on the
// device's reader and a lost hub detaches the device on the transmit thread.
// Whatever the interleaving, every request and unlink is answered once or given
// back with the port, and no reply meets a connection that the detach has ended.
TEST_F(BridgeTest, RepliesFromAHubReaderCrossingUnlinksAndALostHubAnswerEachRequestOnce)
{
    attach(1, 7, 0);
    // 400 requests; unlinks name targets 3, 6, ..., 99, up to transfers / 4.
    const uint32_t transfers = 400;
    for (uint32_t seqnum = 1; seqnum <= transfers; ++seqnum)
        ASSERT_TRUE(vhci.sendSubmit(0, kernel::submit(seqnum, 4, 1, 2, 64)));
    ASSERT_TRUE(hubs.waitForCount(transfers)) << log.dump();

    std::vector<uint8_t> payload;
    appendU32(payload, 8);
    payload.resize(payload.size() + 8, 0x5a);
    std::atomic<uint32_t> replied{0};
    std::atomic<bool> hubDone{false};
    // The hub link's reader: replies in order, and answers each abort it has seen.
    std::thread hubReader([&] {
        // Index of the next hub message to look at, so each abort is answered once however often
        // answerAborts runs.
        size_t scanned = 0;
        auto answerAborts = [&] {
            const auto sent = hubs.messages();
            for (; scanned < sent.size(); ++scanned)
                if (sent[scanned].type() == toByte(MessageType::AbortEndpoint))
                    bridge->driverTxReplyFromConnection(
                        HubMessage(buildHubReply(MessageType::AbortEndpointReply, sent[scanned].tag(), 7, {})), 1, 5);
        };
        for (uint32_t seqnum = 1; seqnum <= transfers; ++seqnum) {
            bridge->driverTxReplyFromConnection(
                HubMessage(buildHubReply(MessageType::BulkInterruptTransferReply, seqnum, 7, payload)), 1, 5);
            replied = seqnum;
            answerAborts();
            std::this_thread::sleep_for(200us);
        }
        while (!hubDone) {
            answerAborts();
            std::this_thread::sleep_for(1ms);
        }
        answerAborts();
    });
    // The kernel unlinks every third request, some before and some after their replies.
    uint32_t unlinkSeqnum = transfers;
    for (uint32_t target = 3; target <= transfers / 4; target += 3) {
        // Each unlink waits until the replies are within 10 of its target. Target 30, for example,
        // waits for reply 20, so replies and unlinks cross both ways.
        while (replied.load() + 10 < target)
            std::this_thread::sleep_for(100us);
        ASSERT_TRUE(vhci.sendUnlink(0, ++unlinkSeqnum, 4, 0, 0, target));
    }
    // The hub is lost while its replies still come.
    while (replied.load() < transfers / 4)
        std::this_thread::sleep_for(100us);
    auto lost = std::make_unique<ConnectionEvent>();
    lost->hubSlot = 1;
    lost->serial = 5;
    lost->state = ConnectionStateClosed;
    // Serial 5 is the one the hub reader's replies carry, so the close ends the connection that is
    // replying.
    EventBus::post(ThreadEventId::ConnectionStateChange, std::move(lost));
    // The result is kept rather than asserted, so that the hub reader is joined first. An ASSERT
    // returning with the thread still joinable would end the program through std::terminate.
    const bool detached = pumpUntil(bus, [&] { return !vhci.portUsed(0); }, 10s);
    while (replied.load() < transfers)
        std::this_thread::sleep_for(1ms);
    hubDone = true;
    hubReader.join();
    ASSERT_TRUE(detached) << log.dump();

    EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
    EXPECT_EQ(vhci.unansweredCount(0), 0u);
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
    const std::vector<uint32_t> givenBack = vhci.takeGivenBack();
    // Fewer than 400 given back means some replies reached the kernel before the detach.
    EXPECT_LT(givenBack.size(), transfers) << "no reply came before the detach: nothing crossed it";
    wxLog::FlushActive();
    // No failed or partial write was logged: no reply met a connection the detach had ended.
    EXPECT_EQ(log.count("Send RET_"), 0u) << log.dump();
    EXPECT_EQ(log.count("Partial RET_"), 0u) << log.dump();
}

TEST_F(BridgeTest, IsochronousRepliesWhosePacketsDoNotAddUpFail)
{
    attach(1, 7, 0);
    const struct {
        const char* name;
        uint32_t total;
        uint32_t first;
        uint32_t second;
        int32_t status;
    } cases[] = {
        {"packets longer than asked for", 100, 150, 90, -EPROTO},
        {"packets that do not make the total", 100, 60, 30, -EPROTO},
        {"packets that make the total", 100, 60, 40, 0},
    };
    uint32_t seqnum = 10;
    for (const auto& c : cases) {
        FakeVhci::Submit submit = kernel::submit(++seqnum, 4, 1, 3, 200);
        submit.numberOfPackets = 2;
        submit.isoPackets = {{0, 100, 0, 0}, {100, 100, 0, 0}};
        relay(0, submit);
        std::vector<uint8_t> payload;
        appendU32(payload, c.total);
        appendU32(payload, 0);
        appendU32(payload, 0);
        for (uint32_t actual : {c.first, c.second}) {
            appendU32(payload, 0);
            appendU32(payload, actual);
            appendU32(payload, 0);
        }
        payload.resize(payload.size() + c.first + c.second, 0x33);
        bridge->driverTxPut(buildHubReply(MessageType::IsochronousTransferReply, seqnum, 7, payload), 1);
        const auto answer = reply(0);
        EXPECT_EQ(answer.seqnum, seqnum) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.actualLength, c.status == 0 ? static_cast<int32_t>(c.total) : 0) << c.name;
        ASSERT_EQ(answer.isoPackets.size(), 2u) << c.name;
        EXPECT_EQ(answer.isoPackets[0].length, 100u) << c.name;
    }
}

TEST_F(BridgeTest, APacketCountOnANonIsochronousRequestBringsNoDescriptors)
{
    attach(1, 7, 0);
    // The kernel sends descriptors for isochronous endpoints only.
    FakeVhci::Submit stale = kernel::submit(1, 4, 1, 2, 64);
    // A stale packet count on a bulk request: it is still sent as bulk, and its reply carries 0
    // packets.
    stale.numberOfPackets = 3;
    const auto sent = relay(0, stale);
    EXPECT_EQ(sent.type(), toByte(MessageType::BulkInterruptTransfer));
    FakeVhci::Submit staleControl = kernel::controlSubmit(2, 4, {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00});
    // Even 2000 stale packets on a control request leave it answered at once. No descriptors are
    // read from the stream.
    staleControl.numberOfPackets = 2000;
    ASSERT_TRUE(vhci.sendSubmit(0, staleControl));
    EXPECT_EQ(reply(0).seqnum, 2u);
    std::vector<uint8_t> payload;
    appendU32(payload, 0);
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 1, 7, payload), 1);
    const auto answer = reply(0);
    EXPECT_EQ(answer.seqnum, 1u);
    EXPECT_EQ(answer.numberOfPackets, 0);
}

TEST_F(BridgeTest, EndpointTypesFollowTheConfigurationAndTheAlternateSetting)
{
    attach(1, 7, 0);
    const auto succeed = [&](uint32_t seqnum, std::array<uint8_t, 8> setup) {
        relay(0, kernel::controlSubmit(seqnum, 4, setup));
        std::vector<uint8_t> payload(8, 0);
        appendU32(payload, 0);
        appendU32(payload, 0);
        bridge->driverTxPut(buildHubReply(MessageType::ControlTransferReply, seqnum, 7, payload), 1);
        EXPECT_EQ(reply(0).seqnum, seqnum);
    };
    const auto answerBulk = [&](uint32_t seqnum) {
        std::vector<uint8_t> payload;
        appendU32(payload, 0);
        bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, seqnum, 7, payload), 1);
        EXPECT_EQ(reply(0).seqnum, seqnum);
    };
    // Bulk IN 0x82 of configuration 1, known (and kept) from its first use.
    EXPECT_EQ(relay(0, kernel::submit(1, 4, 1, 2, 64)).type(), toByte(MessageType::BulkInterruptTransfer));
    answerBulk(1);
    succeed(2, {0x00, 0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}); // SET_CONFIGURATION 3
    ASSERT_TRUE(vhci.sendSubmit(0, kernel::submit(3, 4, 1, 2, 64)));
    EXPECT_EQ(reply(0).status, -EPIPE) << "0x82 is no endpoint of configuration 3";

    // 0x85: interrupt in setting 0, isochronous in setting 1.
    const auto interrupt = relay(0, kernel::submit(4, 4, 1, 5, 8));
    EXPECT_EQ(interrupt.type(), toByte(MessageType::BulkInterruptTransfer));
    EXPECT_EQ(interrupt.u32(38), static_cast<uint32_t>(PipeInterrupt));
    answerBulk(4);
    succeed(5, {0x01, 0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}); // SET_INTERFACE 0, setting 1
    FakeVhci::Submit iso = kernel::submit(6, 4, 1, 5, 100);
    iso.numberOfPackets = 1;
    iso.isoPackets = {{0, 100, 0, 0}};
    EXPECT_EQ(relay(0, iso).type(), toByte(MessageType::IsochronousTransfer));
    // 12 bytes of result, error count and start frame, plus one 12-byte descriptor for the single
    // packet.
    const std::vector<uint8_t> isoResult(12 + 12, 0);
    bridge->driverTxPut(buildHubReply(MessageType::IsochronousTransferReply, 6, 7, isoResult), 1);
    EXPECT_EQ(reply(0).seqnum, 6u);
}

TEST_F(BridgeTest, AReleasedDeviceGivesItsAddressNumberBack)
{
    // A grant whose attach fails keeps no number either.
    vhci.failNext(FakeVhci::Operation::Attach, VhciPlatform::Io::Outcome::IoFailed, EINVAL);
    bridge->driverTxPut(buildTestBindAck(900, 1), 1);
    // The failed attach posts events. Once the first one arrives, the grant has been handled, and
    // it leaves no record.
    ASSERT_TRUE(pumpUntil(bus, [&] { return !events->events.empty(); }, 5s));
    EXPECT_FALSE(bridge->hasDeviceRecord(900, 1));

    // More devices over time than there are numbers, one at a time.
    for (uint32_t deviceAddress = 1; deviceAddress <= 260; ++deviceAddress) {
        attach(1, deviceAddress, 0);
        ASSERT_EQ(vhci.portDevid(0), 4u) << deviceAddress;
        bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, deviceAddress), 1);
        ASSERT_TRUE(vhci.waitUntilDetached(0)) << deviceAddress;
        ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->getBoundDeviceCount() == 0; }, 5s));
    }
}

// Records each record's text with the operation that wrote it.
class FunctionLog : public wxLog {
public:
    // Installs itself for its lifetime and restores the previous target when destroyed. The mutex
    // covers records, since both logging and functionOf touch the list.
    FunctionLog() { previous = wxLog::SetActiveTarget(this); }
    ~FunctionLog() override { wxLog::SetActiveTarget(previous); }

    // The operation of the first record whose text starts with prefix, or "".
    std::string functionOf(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& record : records)
            if (record.first.compare(0, prefix.size(), prefix) == 0)
                return record.second;
        return "";
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // info.func is the function wx saw at the log call, or null.
        records.emplace_back(std::string(msg.utf8_str()), info.func != nullptr ? info.func : "");
    }

private:
    wxLog* previous = nullptr;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> records;
};

TEST_F(BridgeTest, FailedRepliesAreLoggedByTheOperationThatSendsThem)
{
    attach(1, 7, 0);
    relay(0, kernel::submit(1, 4, 1, 2, 64));
    relay(0, kernel::controlSubmit(2, 4, {0x02, 0x01, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00}));
    FakeVhci::Submit iso = kernel::submit(3, 4, 1, 3, 200);
    iso.numberOfPackets = 2;
    iso.isoPackets = {{0, 100, 0, 0}, {100, 100, 0, 0}};
    relay(0, iso);
    ASSERT_TRUE(vhci.sendUnlink(0, 4, 4, 0, 0, 1));
    ASSERT_TRUE(hubs.waitForCount(4));

    FunctionLog functions;
    // The kernel side stops reading port 0, so each of the four answers below fails to be written,
    // and each failure is logged by the function that sends that kind of answer.
    ASSERT_TRUE(vhci.stopReading(0));
    std::vector<uint8_t> result;
    appendU32(result, 0);
    const std::vector<uint8_t> isoResult(12 + 2 * 12, 0); // result, counts, two empty packets
    bridge->driverTxPut(buildHubReply(MessageType::BulkInterruptTransferReply, 1, 7, result), 1);
    bridge->driverTxPut(buildHubReply(MessageType::ClearHaltReply, 2, 7, result), 1);
    bridge->driverTxPut(buildHubReply(MessageType::IsochronousTransferReply, 3, 7, isoResult), 1);
    bridge->driverTxPut(buildHubReply(MessageType::AbortEndpointReply, uint64_t{1} << 32, 7, {}), 1);

    const struct {
        const char* text;
        const char* function;
    } expected[] = {
        {"Send RET_SUBMIT to vhci_hcd failed, error 32 (", "translateBulkIntCtlToUSBIP"},
        {"Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error 32 (", "translateClearHaltToUSBIP"},
        {"Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error 32 (", "translateIsoToUSBIP"},
        {"Send RET_UNLINK (ABORT EP ACK) to vhci_hcd failed, error 32 (", "translateAbortEpToUSBIP"},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(pumpUntil(bus, [&] { return !functions.functionOf(e.text).empty(); }, 5s)) << e.text;
        EXPECT_EQ(functions.functionOf(e.text), e.function) << e.text;
    }
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
    // The stand-in stopped reading: it saw none of the answers, and the
    // detach gives all four back.
    bridge->stop();
    EXPECT_TRUE(vhci.takeErrors().empty());
    // The four requests were never answered, so the stop's detach gives all four back.
    EXPECT_EQ(vhci.takeGivenBack().size(), 4u);
}

TEST_F(BridgeTest, UnbindAndLostHubDetachTheirDevices)
{
    attach(1, 7, 0);
    attach(2, 8, 1);
    attach(2, 9, 2);
    // Waits for one reader per attached device.
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->readerCount() == 3; }, 5s));

    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
    ASSERT_TRUE(vhci.waitUntilDetached(0));
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->getBoundDeviceCount() == 2; }, 5s));
    EXPECT_FALSE(bridge->hasDeviceRecord(7, 1));

    auto lost = std::make_unique<ConnectionEvent>();
    lost->hubSlot = 2;
    lost->state = ConnectionStateClosed;
    EventBus::post(ThreadEventId::ConnectionStateChange, std::move(lost));
    ASSERT_TRUE(pumpUntil(bus, [&] { return !vhci.portUsed(1) && !vhci.portUsed(2); }, 5s));
    EXPECT_EQ(bridge->getBoundDeviceCount(), 0u);
    // Unbinding 7 detaches port 0, and losing hub 2 detaches its devices on ports 1 and 2.
    EXPECT_EQ(vhci.detachLines(), (std::vector<std::string>{"0", "1", "2"}));
    // Each reader ends once the controller has let its connection go.
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->readerCount() == 0; }, 5s));

    // An unbind of a device that has no record touches no file.
    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 8), 2);
    // Queued after the unbind of 8. Once this attach shows, the unbind has been handled, and the
    // detach lines are still 3.
    bridge->driverTxPut(buildTestBindAck(10, 1), 1);
    ASSERT_TRUE(vhci.waitUntilAttached(0));
    EXPECT_EQ(vhci.detachLines().size(), 3u);
}

// A device that comes and goes leaves no thread behind: the readers that
// have ended are joined by the next attach.
TEST_F(BridgeTest, ReadersOfDetachedDevicesAreJoined)
{
    for (int round = 0; round < 3; ++round) {
        attach(1, 7, 0);
        bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
        ASSERT_TRUE(vhci.waitUntilDetached(0));
        ASSERT_TRUE(pumpUntil(
            bus, [&] { return bridge->readerCount() == 0 && bridge->getBoundDeviceCount() == 0; }, 5s));
    }
    attach(1, 8, 0);
    // Only one reader thread exists: the three that ended were joined by later attaches.
    EXPECT_EQ(bridge->readerCount(), 1u);
    EXPECT_EQ(bridge->readerThreadCount(), 1u);
}

TEST_F(BridgeTest, StopDetachesEveryDeviceAndJoinsEveryThread)
{
    attach(1, 7, 0);
    attach(1, 8, 1);
    attach(2, 3, 2);
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->readerCount() == 3; }, 5s));
    // A request still waiting for its hub when the bridge stops.
    relay(0, kernel::submit(90, 4, 1, 2, 64));
    // One device the controller refuses to let go: its reader is ended all the same.
    vhci.failNext(FakeVhci::Operation::Detach, VhciPlatform::Io::Outcome::IoFailed, EBUSY);

    bridge->stop();
    EXPECT_EQ(bridge->readerCount(), 0u);
    EXPECT_EQ(bridge->getBoundDeviceCount(), 0u);
    EXPECT_EQ(bridge->pendingRequestCount(), 0u);
    // Three devices, one failed detach: only two detach lines are written, yet every reader ends
    // and the pending request is dropped.
    EXPECT_EQ(vhci.detachLines().size(), 2u);
    bus.drain(); // the transmit thread's records are logged on this thread
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Failed to detach device from vhci_hcd"), 1u) << log.dump();
    EXPECT_TRUE(vhci.peerClosed(0, 1s) || !vhci.portUsed(0));
    // A second stop does nothing more.
    bridge->stop();
    // Reset here, so TearDown sees no bridge and does not stop it again.
    bridge.reset();
}

// A grant still queued or being attached when the bridge stops leaves no
// device on the controller.
TEST_F(BridgeTest, AGrantThatCrossesTheStopLeavesNoDeviceAttached)
{
    for (uint32_t device = 1; device <= 3; ++device)
        bridge->driverTxPut(buildTestBindAck(device, 2), 1);
    bridge->stop();
    // Stop right after queueing three grants: no port ends up used, whether a grant was still
    // queued or already attaching.
    EXPECT_EQ(vhci.usedPorts(), std::vector<unsigned>{});
    EXPECT_EQ(bridge->getBoundDeviceCount(), 0u);
    EXPECT_EQ(bridge->readerCount(), 0u);
}

// A log target that holds the first record written to it until it is opened.
class GateLog : public wxLog {
public:
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Every record waits for open(). Once it is open, later records pass straight through.
        changed.wait(lock, [&] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool opened = false;
};

// A hub connection's reader may be writing a reply when the bridge stops: the
// stop waits for it, so that the bridge can go once the stop has returned.
TEST_F(BridgeTest, StopWaitsForARepliesCallFromAHubReader)
{
    attach(1, 7, 0);
    relay(0, kernel::submit(5, 4, 1, 2, 64));
    GateLog gate;
    trace = true; // the reply's trace record holds it in the gate
    // Without a bus target the reader's record is logged on the reader, to its gate.
    EventBus::setTarget(nullptr);
    std::thread hubReader([&] {
        wxLog::SetThreadActiveTarget(&gate);
        std::vector<uint8_t> payload;
        appendU32(payload, 0);
        bridge->driverTxReplyFromConnection(buildHubReply(MessageType::BulkInterruptTransferReply, 5, 7, payload), 1,
                                            0);
        wxLog::SetThreadActiveTarget(nullptr);
    });
    // The reader is now blocked inside driverTxReplyFromConnection, in its trace record.
    const bool entered = gate.waitEntered();
    EventBus::setTarget(&bus);
    // If the gate was never entered, the reader is let go and joined before the ASSERT returns, so
    // no joinable thread is destroyed.
    if (!entered) {
        gate.open();
        hubReader.join();
    }
    ASSERT_TRUE(entered);
    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
        bridge->stop();
        stopReturned = true;
    });
    std::this_thread::sleep_for(300ms);
    // After 300 ms the stop is still waiting for the blocked reply call. Opening the gate lets
    // both threads finish.
    EXPECT_FALSE(stopReturned);
    gate.open();
    stopper.join();
    hubReader.join();
    EXPECT_TRUE(stopReturned);
    EXPECT_EQ(bridge->readerCount(), 0u);
    trace = false;
}

TEST_F(BridgeTest, StopDriverEventStopsTheBridgeThenAsksForShutdown)
{
    attach(1, 7, 0);
    EventBus::post(ThreadEventId::StopDriver);
    bus.drain();
    // The stop ran within the drain: readers are gone and the port is free as soon as drain
    // returns.
    EXPECT_EQ(bridge->readerCount(), 0u);
    EXPECT_FALSE(vhci.portUsed(0));
    ASSERT_TRUE(pumpUntil(bus, [&] { return !events->events.empty(); }, 5s));
    EXPECT_EQ(events->events.back().id, ThreadEventId::Shutdown);
}

TEST_F(BridgeTest, SuperSpeedDevicesAreRefused)
{
    bridge->driverTxPut(buildTestBindAck(7, 3, "Fast Disk"), 1);
    ASSERT_TRUE(pumpUntil(bus, [&] { return events->events.size() >= 3; }, 5s));
    // Exactly three events, in order. The device is not attached and nothing stays bound.
    ASSERT_EQ(events->events.size(), 3u);
    EXPECT_EQ(events->events[0].id, ThreadEventId::PerformStopUsingDevice);
    EXPECT_EQ(events->events[0].deviceAddress, 7u);
    EXPECT_EQ(events->events[0].hubSlot, 1);
    // Auto-use stops asking for it, as after a refusal by the hub.
    EXPECT_EQ(events->events[1].id, ThreadEventId::BindAck);
    EXPECT_EQ(events->events[1].resultCode, BindAckEvent::attachFailed);
    EXPECT_EQ(events->events[1].deviceAddress, 7u);
    EXPECT_EQ(events->events[2].id, ThreadEventId::DisplayMessageBox);
    EXPECT_EQ(events->events[2].style, 260);
    EXPECT_EQ(events->events[2].text,
              "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before using.");
    EXPECT_TRUE(log.has("\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port"));
    EXPECT_TRUE(vhci.attachLines().empty());
    EXPECT_EQ(bridge->getBoundDeviceCount(), 0u);
}

struct BindFailureCase {
    const char* name;
    std::function<void(FakeVhci&, LinuxClientDriver&)> arrange;
    const char* record;
};

TEST_F(BridgeTest, FailedBindsAttachNothingAndReleaseTheDevice)
{
    const BindFailureCase cases[] = {
        {"every high-speed port used (super-speed ones free)",
         [](FakeVhci& v, LinuxClientDriver&) {
             // Every high-speed port is taken. The super-speed ports stay free but are not
             // offered.
             for (unsigned p = 0; p < v.portCount(); ++p)
                 if (!v.isSuperSpeedPort(p))
                     v.occupyPort(p);
         },
         "There are no more available free ports on this client. Try disconnecting an existing device"},
        {"no controller",
         [](FakeVhci& v, LinuxClientDriver&) {
             v.failNext(FakeVhci::Operation::Status, VhciPlatform::Io::Outcome::OpenFailed, ENOENT);
         },
         "Error 2 determining port, make sure the usbip kernel module is loaded"},
        {"attach refused",
         [](FakeVhci& v, LinuxClientDriver&) {
             v.failNext(FakeVhci::Operation::Attach, VhciPlatform::Io::Outcome::OpenFailed, EACCES);
         },
         "Error attaching remote device 7 to vhci_hcd virtual port 0"},
        {"out of compressed addresses",
         [](FakeVhci&, LinuxClientDriver& b) {
             // 251 other addresses on hub 5 take every number, so device 7 gets none.
             for (uint32_t i = 0; i < 251; ++i)
                 b.compressAddress(1000 + i, 5);
         },
         "Internal error, out of addresses!"},
    };
    for (const BindFailureCase& c : cases) {
        TearDown();
        log.records(); // keep the log
        SetUp();
        c.arrange(vhci, *bridge);
        const auto usedBefore = vhci.usedPorts();
        const size_t attachesBefore = vhci.attachLines().size();
        bridge->driverTxPut(buildTestBindAck(7, 1), 1);
        ASSERT_TRUE(pumpUntil(bus, [&] { return events->events.size() >= 2; }, 5s)) << c.name;
        EXPECT_EQ(events->events[0].id, ThreadEventId::PerformStopUsingDevice) << c.name;
        EXPECT_EQ(events->events[0].deviceAddress, 7u) << c.name;
        // Auto-use stops asking for it, as after a refusal by the hub.
        EXPECT_EQ(events->events[1].id, ThreadEventId::BindAck) << c.name;
        EXPECT_EQ(events->events[1].resultCode, BindAckEvent::attachFailed) << c.name;
        EXPECT_EQ(events->events[1].deviceAddress, 7u) << c.name;
        EXPECT_EQ(events->events[1].hubSlot, 1) << c.name;
        EXPECT_TRUE(log.has(c.record)) << c.name << "\n" << log.dump();
        EXPECT_EQ(bridge->getBoundDeviceCount(), 0u) << c.name;
        EXPECT_FALSE(bridge->hasDeviceRecord(7, 1)) << c.name;
        EXPECT_EQ(vhci.usedPorts(), usedBefore) << c.name;
        EXPECT_EQ(vhci.attachLines().size(), attachesBefore) << c.name;
        // Clears the status override and detaches whatever the case left in use, so the next case
        // starts with an empty controller.
        vhci.setStatusOverride(nullptr);
        for (const unsigned p : vhci.usedPorts())
            vhci.writeDetach(std::to_string(p));
    }
}

TEST(LinuxClientDriverGrants, AGrantQueuedWhenItsConnectionClosesAttachesNothing)
{
    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    RecordingHubSender hubs;
    hubs.connect(1);
    FakeVhci vhci;
    // Not started yet, so the three items below are queued in order before the transmit thread
    // takes any of them. The trace pointer is null here.
    LinuxClientDriver bridge(&hubs, nullptr, &vhci);
    // The grant of connection 41 waits in the queue while that connection closes
    // and connection 42 takes the same slot and grants another device.
    bridge.driverTxPutFromConnection(buildTestBindAck(7, 1), 1, 41);
    auto lost = std::make_unique<ConnectionEvent>();
    lost->hubSlot = 1;
    lost->serial = 41;
    lost->state = ConnectionStateClosed;
    EventBus::post(ThreadEventId::ConnectionStateChange, std::move(lost));
    bus.drain();
    bridge.driverTxPutFromConnection(buildTestBindAck(8, 1), 1, 42);
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(vhci.waitUntilAttached(0)) << log.dump();
    ASSERT_TRUE(pumpUntil(bus, [&] { return bridge.getBoundDeviceCount() == 1; }, 5s));
    EXPECT_FALSE(bridge.hasDeviceRecord(7, 1));
    EXPECT_TRUE(bridge.hasDeviceRecord(8, 1));
    EXPECT_EQ(vhci.attachLines().size(), 1u);
    // Only device 8 is attached, on port 0. Port 1 stays unused.
    EXPECT_FALSE(vhci.portUsed(1));
    wxLog::FlushActive();
    EXPECT_TRUE(log.has("Bind answer for device 7 came from a closed hub connection, the device is not attached"))
        << log.dump();
    bridge.stop();
    EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
}

TEST_F(BridgeTest, FreePortIsTheFirstFreeHighSpeedPortInFileOrder)
{
    const struct {
        const char* name;
        std::vector<std::string> texts;
        int port;
    } cases[] = {
        {"across controllers",
         {"hub port sta spd dev      sockfd local_busid\n"
          "hs  0000 006 003 00000004 000009 1-1\n"
          "ss  0001 004 000 00000000 000000 0-0\n",
          "hub port sta spd dev      sockfd local_busid\n"
          "hs  0002 006 003 00000005 000009 3-1\n"
          "hs  0003 004 000 00000000 000000 0-0\n"},
         3},
        {"file order, not number order",
         {"prt sta spd bus dev socket           local_busid\n"
          "\n"
          "005 006 002 00010004 ffff888000000040 1-1\n"
          "003 004 000 000 000 0000000000000000 0-0\n"
          "001 004 000 000 000 0000000000000000 0-0\n"},
         3},
        {"a cut-off row is no port",
         {"prt sta spd bus dev socket           local_busid\n"
          "000 006 002 00010004 ffff888000000040 1-1\n"
          "001 004"},
         -1},
        {"the first line is the header", {"004 004 000 000 000 0000000000000000 0-0\n"}, -1},
    };
    for (const auto& c : cases) {
        // The port is read from these texts in place of the controller's status.
        vhci.setStatusOverride(c.texts);
        // Case by case: the high-speed rows that come first in a file are taken before any later
        // row; port 3 wins over port 1 because its row comes first. A row cut short is no port. A
        // file of one line is all header, so it has no port, and its layout is logged once.
        EXPECT_EQ(bridge->findFreeVhciPort(), c.port) << c.name;
    }
    wxLog::FlushActive();
    EXPECT_EQ(log.count("vhci_hcd status in an unknown layout: \"004 004 000 000 000 0000000000000000 0-0\""), 1u)
        << log.dump();
}

TEST_F(BridgeTest, ASecondGrantOfAnAttachedDeviceAttachesNothingMore)
{
    attach(1, 7, 0);
    // A second USE of the device, and the hub's answer repeated: the device stays on its port.
    bridge->driverTxPut(buildTestBindAck(7, 2), 1);
    bridge->driverTxPut(buildTestBindAck(7, 2), 1);
    attach(1, 8, 1);
    EXPECT_EQ(vhci.attachLines().size(), 2u);
    EXPECT_EQ(vhci.usedPorts(), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(vhci.portDevid(0), 4u);
    EXPECT_EQ(bridge->getBoundDeviceCount(), 2u);
    bus.drain();
    EXPECT_TRUE(events->events.empty()) << "the hub is not asked to release the device";
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Device 7 is already attached to vhci_hcd virtual port 0"), 2u) << log.dump();

    // The record still names port 0: STOP USING frees it, and nothing stays attached.
    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
    ASSERT_TRUE(vhci.waitUntilDetached(0));
    EXPECT_EQ(vhci.usedPorts(), std::vector<unsigned>{1});
    EXPECT_FALSE(bridge->hasDeviceRecord(7, 1));

    // The kernel let device 8's port go on its own: a new grant attaches it again.
    vhci.dropPort(1);
    bridge->driverTxPut(buildTestBindAck(8, 2), 1);
    ASSERT_TRUE(vhci.waitUntilAttached(0)) << log.dump();
    // Device 8 still holds number 5, so it is attached at port 0 with devid 5.
    EXPECT_EQ(vhci.portDevid(0), 5u);
    EXPECT_EQ(vhci.attachLines().size(), 3u);
    EXPECT_TRUE(bridge->hasDeviceRecord(8, 1));
}

TEST_F(BridgeTest, APortWhoseDeviceHasNoAddressYetIsStillTheDevices)
{
    attach(1, 7, 0);
    // Attached, not yet addressed by the kernel: the row shows no device id.
    vhci.setPortState(0, FakeVhci::statusNotAssigned);
    ASSERT_NE(vhci.statusTexts()[0].find("\nhs  0000 005 000 00000000 000000 0-0\n"), std::string::npos);
    bridge->driverTxPut(buildTestBindAck(7, 2), 1);
    attach(1, 8, 1);
    EXPECT_EQ(vhci.attachLines().size(), 2u);
    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
    ASSERT_TRUE(vhci.waitUntilDetached(0)) << log.dump();
    EXPECT_EQ(vhci.detachLines(), std::vector<std::string>{"0"});
}

TEST_F(BridgeTest, DetachLeavesAPortThatNoLongerHoldsTheDevice)
{
    const struct {
        const char* name;
        bool otherDevid;
        bool otherSocket;
        bool statusFails;
        const char* record;
    } cases[] = {
        {"another device on the port", true, false, false,
         "vhci_hcd virtual port 0 no longer holds device 7, it is left alone"},
        {"the same device id on another socket", false, true, false,
         "vhci_hcd virtual port 0 no longer holds device 7, it is left alone"},
        {"the status cannot be read", false, false, true, "Failed to detach device from vhci_hcd"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Frees ports left by the previous case by writing detach lines directly. The count is
        // taken afterwards, so these lines are not counted against the bridge.
        for (const unsigned p : vhci.usedPorts())
            vhci.writeDetach(std::to_string(p));
        const size_t detachesBefore = vhci.detachLines().size();
        attach(1, 7, 0);
        const uint32_t devid = vhci.portDevid(0);
        const uint32_t sockfd = vhci.portSockfd(0);
        if (c.statusFails) {
            vhci.failNext(FakeVhci::Operation::Status, VhciPlatform::Io::Outcome::IoFailed, EIO);
        } else {
            // The kernel dropped the device, and another program attached one on the port.
            vhci.dropPort(0);
            // Either another devid or the same devid on another socket. Both cases leave the port
            // alone.
            vhci.occupyPort(0, c.otherDevid ? 0x10003 : devid, c.otherSocket ? sockfd + 1 : sockfd);
        }
        bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
        ASSERT_TRUE(pumpUntil(bus, [&] { return bridge->getBoundDeviceCount() == 0; }, 5s)) << c.name;
        ASSERT_TRUE(pumpUntil(bus, [&] { return log.has(c.record); }, 5s)) << c.name << "\n" << log.dump();
        EXPECT_EQ(vhci.detachLines().size(), detachesBefore) << c.name;
        EXPECT_TRUE(vhci.portUsed(0)) << c.name;
        EXPECT_FALSE(bridge->hasDeviceRecord(7, 1)) << c.name;
    }
}

TEST_F(BridgeTest, DebugLevelGoesToTheController)
{
    auto on = std::make_unique<SetDebugLevelEvent>();
    on->debugOn = true;
    on->marker = "M1";
    EventBus::post(ThreadEventId::SetDriverDebugLevel, std::move(on));
    bus.drain();
    // One call, with the flag and the marker from the event.
    const auto calls = vhci.debugCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].first);
    EXPECT_EQ(calls[0].second, "M1");
}

// The controller of kernels before 4.13: one vhci_hcd, eight ports for every speed.
class OldLayoutBridgeTest : public BridgeTest {
protected:
    // Eight ports, all given by one status file with a "prt sta" header.
    OldLayoutBridgeTest() : BridgeTest(FakeVhci::Layout::old(8)) {}
};

TEST_F(OldLayoutBridgeTest, BindUnbindAndTheChecksOfTheOldLayout)
{
    vhci.occupyPort(0);
    attach(1, 7, 1, 2);
    attach(1, 8, 2, 1);
    ASSERT_TRUE(vhci.statusTexts().size() == 1 && vhci.statusTexts()[0].find("prt sta") == 0);
    const auto lines = vhci.attachLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fields(lines[0])[0], "1");
    EXPECT_EQ(fields(lines[1])[0], "2");
    EXPECT_EQ(vhci.portDevid(1), 4u);

    // A second grant attaches nothing more.
    bridge->driverTxPut(buildTestBindAck(7, 2), 1);
    attach(1, 9, 3);
    EXPECT_EQ(vhci.attachLines().size(), 3u);

    // The old status shows no socket number: the device id decides.
    vhci.dropPort(2);
    // The old status shows no socket, so only the devid is compared. Port 2 now holds another
    // devid, and the unbind of 8 leaves it alone.
    vhci.occupyPort(2, 0x10005);
    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 8), 1);
    bridge->driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, 7), 1);
    ASSERT_TRUE(vhci.waitUntilDetached(1));
    EXPECT_EQ(vhci.detachLines(), std::vector<std::string>{"1"});
    EXPECT_TRUE(vhci.portUsed(2));

    bridge->stop();
    // Stop detaches only the bridge's devices: device 9's port 3 is freed, while ports 0 and 2,
    // which the bridge does not hold, stay used.
    EXPECT_EQ(vhci.usedPorts(), (std::vector<unsigned>{0, 2}));
    EXPECT_EQ(bridge->readerCount(), 0u);
}

TEST(LinuxVhciPlatformText, DebugCommandKeepsTheMarkerInsideItsQuotes)
{
    EXPECT_EQ(LinuxVhciPlatform::debugCommand(true, "abc"),
              "logger \"tazu debug on abc, 1\";echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop");
    // Quotes, "$", backquotes and backslashes are removed from the marker, so "a\"b$(x)`c\\"
    // becomes "ab(x)c" and stays inside its quotes.
    EXPECT_EQ(LinuxVhciPlatform::debugCommand(false, "a\"b$(x)`c\\"),
              "logger \"tazu debug off ab(x)c, 0\";echo \"N\" > /sys/module/usbcore/parameters/usbfs_snoop");
}

} // namespace
