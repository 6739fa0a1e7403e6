// The bridge without the kernel: compressed addresses, the dispatch of the
// platform driver's messages to the hubs, the bridge queue and lost hubs.

#include "bridge_test_support.h"
#include "support/HubTestSupport.h"
#include "support/TestBus.h"
#include "usb/ClientDriver.h"
#include "usb/CompressedAddressTable.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <thread>
#include <utility>

namespace {

// Numbers start at 4, and a pair asked for again gets its number back. Trace: (7,1) gets 4 and
// (7,2) gets 5. releaseHub(1) frees 4, so (1,3) takes 4 as the lowest free number while (7,2)
// keeps 5. decompress returns the hub and writes the address.
TEST(CompressedAddressTable, NewAddressesTakeTheLowestFreeNumberAndKeepIt)
{
    CompressedAddressTable table;
    EXPECT_EQ(table.compress(7, 1), 4);
    EXPECT_EQ(table.compress(7, 2), 5);
    EXPECT_EQ(table.compress(7, 1), 4);

    table.releaseHub(1);
    EXPECT_EQ(table.compress(1, 3), 4);
    EXPECT_EQ(table.compress(7, 2), 5);

    // Preset to 99 so the check sees decompress overwrite it.
    uint32_t address = 99;
    EXPECT_EQ(table.decompress(5, &address), 2);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(table.decompress(4, &address), 3);
    EXPECT_EQ(address, 1u);
}

TEST(CompressedAddressTable, FreeReservedAndOutOfRangeNumbersGiveNothing)
{
    CompressedAddressTable table;
    table.compress(9, 1);
    // Covers numbers below 4, numbers not in use (5 and 254 here, as only 4 is taken) and values
    // beyond the table. Each one gives hub 0, and the out-parameter is cleared to 0 even though it
    // was preset to 77.
    for (uint32_t number : {0u, 1u, 3u, 5u, 254u, 255u, 256u, 0x10004u, 0xffffffffu}) {
        uint32_t address = 77;
        EXPECT_EQ(table.decompress(number, &address), 0) << number;
        EXPECT_EQ(address, 0u) << number;
    }
}

TEST(CompressedAddressTable, ExhaustionGivesZeroAndNeverReusesATakenNumber)
{
    CompressedAddressTable table;
    // 251 pairs take numbers 4 to 254. The last one, i = 250, gets 254.
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_EQ(table.compress(100 + i, 1), 4 + i);
    EXPECT_EQ(table.compress(1000, 1), 0);
    EXPECT_EQ(table.compress(1000, 2), 0);
    // Those that hold a number still get theirs.
    EXPECT_EQ(table.compress(100, 1), 4);
    // 350 is 100 + 250, the last pair compressed in the loop, so it still holds 254.
    EXPECT_EQ(table.compress(350, 1), 254);
    for (uint32_t number = 4; number <= 254; ++number) {
        uint32_t address = 0;
        EXPECT_EQ(table.decompress(number, &address), 1);
        EXPECT_EQ(address, 100 + number - 4);
    }
    // A freed number is taken again, the lowest first.
    table.releaseHub(1);
    // Releasing hub 1 frees all 251 numbers, so the next pair gets 4.
    EXPECT_EQ(table.compress(1000, 2), 4);
}

// The bridge core with a platform driver that does nothing.
class TestDriver : public ClientDriver {
public:
    using ClientDriver::ClientDriver;
    bool start() override { return true; }
    void stop() override { ++stops; }
    void handleSetDebugLevel(wxThreadEvent&) override {}
    // Puts the pair straight into the base class's bound set under its mutex, so the test has
    // bound devices without running any platform attach.
    void bind(uint16_t hubSlot, uint32_t deviceAddress)
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        boundDevices.insert(boundKey(hubSlot, deviceAddress));
    }
    // Counts stop() calls, so a test can check the driver was stopped exactly once.
    int stops = 0;
};

class ClientDriverTest : public ::testing::Test {
protected:
    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    RecordingHubSender hubs;
    // The driver holds a pointer to this flag, so a test can turn tracing on in the middle of a
    // run.
    std::atomic<bool> trace{false};
    TestDriver driver{&hubs, &trace};

    // Queues a DriverQuit marker and takes items until the marker comes back. The queue keeps its
    // order, so the result is everything queued before the call, and the blocking take cannot wait
    // forever.
    std::vector<std::pair<uint8_t, uint32_t>> drainQueue()
    {
        std::vector<std::pair<uint8_t, uint32_t>> taken;
        driver.driverTxPut(ClientDriver::buildDriverQuitMsg(), 0);
        for (;;) {
            auto item = driver.driverTxBlockingTake();
            const uint8_t type = messageType(item->message.get());
            const uint32_t address = messageDeviceAddress(item->message.get());
            const uint16_t slot = item->hubSlot;
            if (type == toByte(MessageType::DriverQuit))
                return taken;
            // The slot goes in the high 16 bits: slot 2 with device 3 gives 0x20003.
            taken.emplace_back(type, (uint32_t{slot} << 16) | address);
        }
    }

    void postConnectionEvent(uint16_t hubSlot, int32_t state, long serial = 0)
    {
        auto event = std::make_unique<ConnectionEvent>();
        event->hubSlot = hubSlot;
        event->state = state;
        event->serial = serial;
        EventBus::post(ThreadEventId::ConnectionStateChange, std::move(event));
        // Drains after posting, so every handler for the change has run before this returns.
        bus.drain();
    }
};

TEST_F(ClientDriverTest, RelayedTypesReachTheirHubUnchanged)
{
    hubs.connect(3);
    const MessageType relayed[] = {MessageType::ControlTransfer, MessageType::BulkInterruptTransfer,
                                   MessageType::RelayedRequest20, MessageType::RelayedRequest22,
                                   MessageType::ClearHalt,       MessageType::RelayedRequest28,
                                   MessageType::AbortEndpoint,   MessageType::RelayedRequest33,
                                   MessageType::StopUsingDevice, MessageType::IsochronousTransfer,
                                   MessageType::RelayedRequest59};
    for (MessageType type : relayed)
        driver.handleDriverRxMsg(allocMessage(type, 2, 12), 3);
    const auto sent = hubs.messages();
    ASSERT_EQ(sent.size(), std::size(relayed));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type(), toByte(relayed[i]));
        EXPECT_EQ(sent[i].hubSlot, 3);
        EXPECT_EQ(sent[i].deviceAddress(), 12u);
    }
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ClientDriverTest, RelayToAHubWithoutConnectionFreesTheMessageQuietly)
{
    // Slot 9 was never connected: the sender counts the message as dropped and nothing is logged.
    driver.handleDriverRxMsg(allocMessage(MessageType::ControlTransfer, 16, 1), 9);
    EXPECT_EQ(hubs.count(), 0u);
    EXPECT_EQ(hubs.droppedCount(), 1u);
    EXPECT_TRUE(log.records().empty());
}

struct RewriteCase {
    const char* name;
    MessageType type;
    HubSender::HubVersion version;
    MessageType leaves;
};

TEST_F(ClientDriverTest, OldHubsGetRewrittenRequestTypes)
{
    const RewriteCase cases[] = {
        {"50 to 1.8.1", MessageType::RelayedRequest50, {1, 8, 1}, MessageType::ClearHalt},
        {"50 to 1.8.0", MessageType::RelayedRequest50, {1, 8, 0}, MessageType::ClearHalt},
        {"50 to 1.0.1", MessageType::RelayedRequest50, {1, 0, 1}, MessageType::ClearHalt},
        {"50 to 1.8.2", MessageType::RelayedRequest50, {1, 8, 2}, MessageType::RelayedRequest50},
        {"50 to 1.7.5", MessageType::RelayedRequest50, {1, 7, 5}, MessageType::RelayedRequest50},
        {"50 to 2.0.0", MessageType::RelayedRequest50, {2, 0, 0}, MessageType::RelayedRequest50},
        {"51 to 1.8.7", MessageType::RelayedRequest51, {1, 8, 7}, MessageType::RelayedRequest22},
        {"51 to 1.5.3", MessageType::RelayedRequest51, {1, 5, 3}, MessageType::RelayedRequest22},
        {"51 to 1.8.8", MessageType::RelayedRequest51, {1, 8, 8}, MessageType::RelayedRequest51},
        {"51 to 1.7.9", MessageType::RelayedRequest51, {1, 7, 9}, MessageType::RelayedRequest51},
        {"51 to 2.0.0", MessageType::RelayedRequest51, {2, 0, 0}, MessageType::RelayedRequest51},
    };
    uint16_t slot = 1;
    // Each case uses a new slot, so the case's message is the newest at sent.back() and the total
    // sent equals the slot number.
    for (const RewriteCase& c : cases) {
        hubs.connect(slot, c.version);
        HubMessage message = allocMessage(c.type, 3, 5);
        // Byte 33 is the first payload byte. It must come through the rewrite unchanged, and so
        // must the 3-byte payload length. Only the type may change.
        message.get()[33] = 0xaa;
        driver.handleDriverRxMsg(std::move(message), slot);
        const auto sent = hubs.messages();
        ASSERT_EQ(sent.size(), slot) << c.name;
        EXPECT_EQ(sent.back().type(), toByte(c.leaves)) << c.name;
        EXPECT_EQ(sent.back().bytes[33], 0xaa) << c.name;
        EXPECT_EQ(sent.back().payloadLength(), 3u) << c.name;
        ++slot;
    }
}

TEST_F(ClientDriverTest, TypesWithoutHandlerAreWarnedAboutAndNotTraced)
{
    trace = true;
    hubs.connect(1);
    // Types 2 and 255 have no handler. Each gives one warning and no trace record even though
    // tracing is on, and nothing reaches the hub.
    driver.handleDriverRxMsg(allocMessage(2, 0, 4), 1);
    driver.handleDriverRxMsg(allocMessage(255, 0, 4), 1);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u) << log.dump();
    EXPECT_EQ(records[0].text, "ClientDriver no handler function for msg 2");
    EXPECT_EQ(records[0].level, wxLOG_Warning);
    EXPECT_EQ(records[1].text, "ClientDriver no handler function for msg 255");
    EXPECT_EQ(hubs.count(), 0u);
}

TEST_F(ClientDriverTest, TracingLogsEachRelayedMessage)
{
    hubs.connect(1);
    // With tracing off nothing is logged. The record made once tracing is on ends with the device
    // address, 12.
    driver.handleDriverRxMsg(allocMessage(MessageType::ControlTransfer, 16, 12), 1);
    EXPECT_TRUE(log.records().empty());
    trace = true;
    driver.handleDriverRxMsg(allocMessage(MessageType::ControlTransfer, 16, 12), 1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text, "d->u:13 12");
    EXPECT_EQ(hubs.count(), 2u);
}

TEST_F(ClientDriverTest, LoginAckStoresTheDriverVersionAndIgnoredMessagesAreReleased)
{
    // 255 before any login answer.
    EXPECT_EQ(driver.getDriverVersion(), 255);
    HubMessage ack = allocMessage(MessageType::HubLoginAck, 2);
    // Byte 34 is the second payload byte, so an answer needs a payload of at least 2 bytes. The
    // 1-byte answer below leaves the version at 7.
    ack.get()[34] = 7;
    driver.handleDriverRxMsg(std::move(ack), 1);
    EXPECT_EQ(driver.getDriverVersion(), 7);
    // Too short to carry a version: nothing read beyond the message.
    driver.handleDriverRxMsg(allocMessage(MessageType::HubLoginAck, 1), 1);
    EXPECT_EQ(driver.getDriverVersion(), 7);
    // These two types are taken and released without anything being sent to a hub.
    driver.handleDriverRxMsg(allocMessage(MessageType::DriverIgnored6, 4), 1);
    driver.handleDriverRxMsg(allocMessage(MessageType::DriverHook53, 4), 1);
    EXPECT_EQ(hubs.count(), 0u);
}

TEST_F(ClientDriverTest, QueueKeepsOrderAcrossThreads)
{
    std::thread producer([&] {
        // The slot, 1 + i % 3, is derived from the address: address 5 goes with slot 3. The
        // consumer checks this pairing on every take and checks the order once the producer has
        // finished.
        for (uint32_t i = 1; i <= 200; ++i)
            driver.driverTxPut(allocMessage(MessageType::ControlTransferReply, 0, i), static_cast<uint16_t>(1 + i % 3));
    });
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 200; ++i) {
        auto item = driver.driverTxBlockingTake();
        addresses.push_back(messageDeviceAddress(item->message.get()));
        EXPECT_EQ(item->hubSlot, 1 + addresses.back() % 3);
    }
    producer.join();
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(addresses[i], i + 1);
}

TEST_F(ClientDriverTest, ClosedHubUnbindsItsDevicesInAddressOrderAndFreesItsAddresses)
{
    // Four bindings on three hubs, and three of them also get compressed numbers: 4 for (9,2), 5
    // for (5,1) and 6 for (3,2).
    driver.bind(2, 9);
    driver.bind(2, 3);
    driver.bind(1, 5);
    driver.bind(4, 1);
    EXPECT_EQ(driver.compressAddress(9, 2), 4);
    EXPECT_EQ(driver.compressAddress(5, 1), 5);
    EXPECT_EQ(driver.compressAddress(3, 2), 6);

    postConnectionEvent(2, ConnectionStateClosed);

    const auto queued = drainQueue();
    ASSERT_EQ(queued.size(), 2u);
    // Hub 2's two devices are unbound in address order, 3 before 9, although 9 was bound first.
    // Hub 1 and hub 4 keep theirs, which leaves 2 bound.
    EXPECT_EQ(queued[0], std::make_pair(toByte(MessageType::DeviceUnbindAck), (2u << 16) | 3u));
    EXPECT_EQ(queued[1], std::make_pair(toByte(MessageType::DeviceUnbindAck), (2u << 16) | 9u));
    EXPECT_EQ(driver.getBoundDeviceCount(), 2u);
    uint32_t address = 0;
    // Hub 2's numbers 4 and 6 are freed. Hub 1's number 5 still decompresses to hub 1.
    EXPECT_EQ(driver.decompressAddress(4, &address), 0);
    EXPECT_EQ(driver.decompressAddress(5, &address), 1);
    EXPECT_EQ(driver.decompressAddress(6, &address), 0);
    // A hub that comes back gets new numbers, the lowest free first.
    EXPECT_EQ(driver.compressAddress(9, 2), 4);
}

TEST_F(ClientDriverTest, ClosedConnectionsAreRememberedOnlyWhileTheirMessagesAreLeft)
{
    // Connections close one after the other, as over a long run: each is
    // closing (its senders are released) until its close completes.
    for (long serial = 1; serial <= 5000; ++serial) {
        driver.connectionClosing(serial);
        EXPECT_TRUE(driver.connectionClosed(serial));
        postConnectionEvent(static_cast<uint16_t>(1 + serial % 511), ConnectionStateClosed, serial);
    }
    EXPECT_EQ(driver.closedConnectionCount(), 0u);

    // A grant of connection 7001 waits in the queue while that connection
    // closes: it stays closed until the transmit thread is done with it.
    driver.driverTxPutFromConnection(allocMessage(MessageType::BindAck, 0, 3), 1, 7001);
    driver.connectionClosing(7001);
    postConnectionEvent(1, ConnectionStateClosed, 7001);
    driver.driverTxPut(allocMessage(MessageType::ControlTransferReply, 0, 4), 1);
    EXPECT_TRUE(driver.connectionClosed(7001));
    auto grant = driver.driverTxBlockingTake();
    EXPECT_EQ(grant->connectionSerial, 7001);
    EXPECT_TRUE(driver.connectionClosed(7001)) << "the grant in hand must still be seen as from a closed connection";
    // Taking the next item, which came from no connection (serial 0), is what finally ends 7001.
    auto next = driver.driverTxBlockingTake();
    EXPECT_EQ(next->connectionSerial, 0);
    EXPECT_FALSE(driver.connectionClosed(7001));
    EXPECT_EQ(driver.closedConnectionCount(), 0u);

    // Its messages in hand and queued among another's when the close
    // completes: it stays closed until the transmit thread is done with the
    // last of them, and nothing it sends after the close is queued.
    driver.driverTxPutFromConnection(allocMessage(MessageType::BindAck, 0, 5), 2, 7003);
    driver.driverTxPutFromConnection(allocMessage(MessageType::BindAck, 0, 6), 2, 7004);
    driver.driverTxPutFromConnection(allocMessage(MessageType::BindAck, 0, 7), 2, 7003);
    EXPECT_EQ(driver.driverTxBlockingTake()->connectionSerial, 7003);
    driver.connectionClosing(7003);
    // Sent after 7003 began closing, so it is not queued. Of the three queued earlier, 5 has been
    // taken, which leaves 6 from 7004 and 7 from 7003, the 2 counted below.
    driver.driverTxPutFromConnection(allocMessage(MessageType::BindAck, 0, 8), 2, 7003);
    postConnectionEvent(2, ConnectionStateClosed, 7003);
    EXPECT_EQ(driver.driverTxQueuedFromHub(2), 2u);
    for (const long serial : {7004L, 7003L}) {
        EXPECT_EQ(driver.driverTxBlockingTake()->connectionSerial, serial);
        EXPECT_TRUE(driver.connectionClosed(7003)) << "taken: " << serial;
    }
    driver.driverTxPut(allocMessage(MessageType::ControlTransferReply, 0, 4), 2);
    EXPECT_EQ(driver.driverTxBlockingTake()->connectionSerial, 0);
    EXPECT_FALSE(driver.connectionClosed(7003));
    EXPECT_FALSE(driver.connectionClosed(7004));
    EXPECT_EQ(driver.closedConnectionCount(), 0u);

    // A connection that is closing, not yet closed, stays remembered.
    driver.connectionClosing(7002);
    EXPECT_EQ(driver.closedConnectionCount(), 1u);
    postConnectionEvent(1, ConnectionStateClosed, 7002);
    EXPECT_EQ(driver.closedConnectionCount(), 0u);
}

TEST_F(ClientDriverTest, AReleasedAddressFreesOnlyItsOwnNumber)
{
    EXPECT_EQ(driver.compressAddress(7, 1), 4);
    EXPECT_EQ(driver.compressAddress(8, 1), 5);
    // (7,1) gives back 4 only. (7,2) never had a number, so releasing it changes nothing.
    driver.releaseAddress(7, 1);
    driver.releaseAddress(7, 2); // holds no number: nothing changes
    uint32_t address = 0;
    EXPECT_EQ(driver.decompressAddress(4, &address), 0);
    EXPECT_EQ(driver.decompressAddress(5, &address), 1);
    EXPECT_EQ(address, 8u);
    // 4 is free again and goes to the new pair, while (8,1) keeps its 5.
    EXPECT_EQ(driver.compressAddress(9, 2), 4);
    EXPECT_EQ(driver.compressAddress(8, 1), 5);
}

TEST_F(ClientDriverTest, OtherConnectionStatesChangeNothing)
{
    driver.bind(2, 9);
    driver.compressAddress(9, 2);
    // A Bound state queues no unbind, leaves the binding in place and keeps hub 2's number 4.
    postConnectionEvent(2, ConnectionStateBound);
    EXPECT_TRUE(drainQueue().empty());
    EXPECT_EQ(driver.getBoundDeviceCount(), 1u);
    uint32_t address = 0;
    EXPECT_EQ(driver.decompressAddress(4, &address), 2);
}

TEST_F(ClientDriverTest, OutOfAddressesIsOneErrorRecord)
{
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_NE(driver.compressAddress(i + 1, 1), 0);
    // The 252nd pair finds no number. It gets 0 and logs exactly one error record.
    EXPECT_EQ(driver.compressAddress(999, 1), 0);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text, "Internal error, out of addresses!");
    EXPECT_EQ(log.records()[0].level, wxLOG_Error);
}

TEST_F(ClientDriverTest, StopDriverStopsOnceAndPostsShutdown)
{
    BridgeEventRecorder events;
    EventBus::post(ThreadEventId::StopDriver);
    EventBus::post(ThreadEventId::StopDriver);
    bus.drain();
    // Two StopDriver posts stop the driver once. The recorder still sees two events, and the first
    // of them is Shutdown.
    EXPECT_EQ(driver.stops, 1);
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].id, ThreadEventId::Shutdown);
}

TEST(ClientDriverBuilders, MessagesForThePlatformDriver)
{
    const HubMessage quit = ClientDriver::buildDriverQuitMsg();
    // Byte 0 of each message is its type number, and the payload starts at byte 33.
    EXPECT_EQ(quit.get()[0], 5);
    EXPECT_EQ(messagePayloadLength(quit.get()), 0u);
    const HubMessage request = ClientDriver::buildDriverRequest3Msg();
    EXPECT_EQ(request.get()[0], 3);
    const HubMessage text = ClientDriver::buildDriverTextMsg("abc");
    EXPECT_EQ(text.get()[0], 52);
    // The text goes in without a terminator: "abc" gives a payload of 3.
    ASSERT_EQ(messagePayloadLength(text.get()), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.get() + 33), 3), "abc");
    const HubMessage level = ClientDriver::buildSetDebugLevelMsg(2, "marker");
    EXPECT_EQ(level.get()[0], 46);
    ASSERT_EQ(messagePayloadLength(level.get()), 33u);
    // The debug level payload is 33 bytes: the level byte, then the marker. EXPECT_STREQ needs the
    // marker to end in a zero byte within the payload.
    EXPECT_EQ(level.get()[33], 2);
    EXPECT_STREQ(reinterpret_cast<char*>(level.get() + 34), "marker");
}

} // namespace
