/*
 * Tests how ProtocolHandler handles messages, using fake connection and bridge objects that record
 * what the handler sends back and what it hands to the bridge. Each test builds a handler on a
 * connection in slot 9. It feeds messages through queueRxMsg, which goes through the handler's
 * queue, or through receiveMsg, the reader's path. It calls endRx before the handler is destroyed.
 * Log records from the handler's thread reach the main thread through the bus, so tests drain the
 * bus and flush wx logging before they count log lines. The last test checks how a Connection
 * matches host, port and identity.
 */
#include "hub/Connection.h"
#include "wire/MessageFormat.h"
#include "hub/ProtocolHandler.h"
#include "hub/FrameBudget.h"
#include "hub/StopSignal.h"
#include "core/Utf8Text.h"

#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A connection that keeps what is sent through it.
class RecordingConnection : public Connection {
public:
    // The fixed identity "hub-identity" is what the matching test checks, and the default host and
    // port are what the protocol tests run against.
    RecordingConnection(uint16_t slot, const wxString& host = "hub.example", int port = 17573)
        : Connection(host, port, slot, "hub-identity", false)
    {
    }
    // Each message is stored whole under the mutex, so sentTypes can copy the list while the
    // handler may still be sending.
    void sendMsg(HubMessage message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(std::move(message));
    }
    // Returns the type byte of each sent message in the order it was sent, taken as a snapshot
    // under the lock.
    std::vector<uint8_t> sentTypes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint8_t> types;
        for (const HubMessage& m : sent)
            types.push_back(messageType(m.get()));
        return types;
    }
    std::mutex mutex;
    std::vector<HubMessage> sent;
};

// Records only the type byte and hub slot of each message handed over, so tests can compare them
// with plain pairs.
class RecordingBridge : public BridgeQueue {
public:
    // The type is read from the message before the lock is taken; only the append to the list
    // needs the mutex.
    void driverTxPut(HubMessage owned, uint16_t hubSlot) override
    {
        const uint8_t* message = owned.get();
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(messageType(message), hubSlot);
    }
    std::vector<std::pair<uint8_t, uint16_t>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    std::mutex mutex;
    std::vector<std::pair<uint8_t, uint16_t>> items;
};

// Allocates a message of the given type whose payload holds payloadLength bytes; the tests never
// set the payload contents.
HubMessage message(uint8_t type, uint32_t payloadLength = 0) { return allocMessage(type, payloadLength); }

// bridgeRef starts null, so a test has no bridge until it stores one. wxInitializer is declared
// first, so wx is set up before the bus and log and torn down after them.
class ProtocolHandlerTest : public ::testing::Test {
protected:
    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    // Slot 9 is the hub slot each test expects in the bridge pairs and in log lines such as "hub
    // slot 9".
    RecordingConnection connection{9};
    RecordingBridge bridge;
    std::atomic<BridgeQueue*> bridgeRef{nullptr};
};

TEST_F(ProtocolHandlerTest, SendsClientReadyOnceAtConstruction)
{
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        EXPECT_EQ(connection.sentTypes(), std::vector<uint8_t>{toByte(MessageType::ClientReady)});
        // Besides the type, the total size of the ready message is fixed; sent[0] is read without
        // the lock because no other thread is sending at this point.
        ASSERT_EQ(messageTotalSize(connection.sent[0].get()), 33u);
        handler.endRx();
    }
    // Still one message after endRx and destruction, so ending the handler sends nothing more.
    EXPECT_EQ(connection.sentTypes().size(), 1u);
}

TEST_F(ProtocolHandlerTest, DeviceMessagesGoToTheBridgeOnlyWhenThereIsOne)
{
    // These eleven type bytes are the same ones the next test sends as transfer replies.
    const uint8_t bridgeTypes[] = {14, 19, 21, 23, 27, 29, 31, 32, 34, 37, 60};
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        for (uint8_t type : bridgeTypes)
            handler.queueRxMsg(message(type, 8)); // released without a record
        handler.endRx();
    }
    // With bridgeRef null, none of these messages reaches the bridge, and the log check below
    // shows they are dropped without a log line.
    EXPECT_TRUE(bridge.snapshot().empty());
    bus.drain(); // the handler thread's records come through the main thread
    wxLog::FlushActive();
    EXPECT_TRUE(log.records().empty()) << log.dump();

    // The handler reads the bridge through bridgeRef, so a later handler sees it once it is
    // stored.
    bridgeRef.store(&bridge);
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        for (uint8_t type : bridgeTypes)
            handler.queueRxMsg(message(type, 8));
        handler.endRx();
    }
    std::vector<std::pair<uint8_t, uint16_t>> expected;
    for (uint8_t type : bridgeTypes)
        expected.emplace_back(type, 9);
    // The pairs must match in order, and each must carry slot 9.
    EXPECT_EQ(bridge.snapshot(), expected);
}

// Records which road each message took to the bridge and on which thread.
class RoadRecordingBridge : public BridgeQueue {
public:
    // One entry per handover: the road it took, the thread it arrived on and the connection serial
    // passed with it.
    struct Item {
        uint8_t type;
        bool direct; // driverTxReplyFromConnection
        std::thread::id thread;
        long serial;
    };
    // A plain put is recorded like a connection put with serial 0, so any entry not made by
    // driverTxReplyFromConnection has direct set to false.
    void driverTxPut(HubMessage owned, uint16_t hubSlot) override { driverTxPutFromConnection(std::move(owned), hubSlot, 0); }
    void driverTxPutFromConnection(HubMessage owned, uint16_t, long serial) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back({messageType(owned.get()), false, std::this_thread::get_id(), serial});
    }
    void driverTxReplyFromConnection(HubMessage owned, uint16_t, long serial) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back({messageType(owned.get()), true, std::this_thread::get_id(), serial});
    }
    std::vector<Item> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    std::mutex mutex;
    std::vector<Item> items;
};

// receiveMsg is called on the test thread here, so this thread plays the connection's reader.
TEST_F(ProtocolHandlerTest, TransferRepliesReachTheBridgeOnTheReadersThreadAndTheRestIsQueued)
{
    const uint8_t replyTypes[] = {14, 19, 21, 23, 27, 29, 31, 32, 34, 37, 60};
    RoadRecordingBridge roads;
    bridgeRef.store(&roads);
    const std::thread::id reader = std::this_thread::get_id();
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        // sizeof replyTypes counts the elements because each one is a single byte: 11 replies.
        for (size_t i = 0; i < sizeof replyTypes; ++i) {
            handler.receiveMsg(message(replyTypes[i], 8));
            // Handed over before the call returns: no queue on the way.
            ASSERT_EQ(roads.snapshot().size(), i + 1) << static_cast<int>(replyTypes[i]);
        }
        // An unbind answer (result 0) keeps the queue and the dispatch thread.
        HubMessage unbind = message(toByte(MessageType::DeviceUnbindAck), 4);
        handler.receiveMsg(std::move(unbind));
        handler.endRx();
    }
    const auto items = roads.snapshot();
    // Expects 11 direct replies plus the one queued unbind answer, 12 entries in all.
    ASSERT_EQ(items.size(), sizeof replyTypes + 1);
    for (size_t i = 0; i < sizeof replyTypes; ++i) {
        EXPECT_EQ(items[i].type, replyTypes[i]);
        EXPECT_TRUE(items[i].direct) << static_cast<int>(replyTypes[i]);
        EXPECT_EQ(items[i].thread, reader) << static_cast<int>(replyTypes[i]);
        EXPECT_EQ(items[i].serial, connection.serial());
    }
    EXPECT_EQ(items.back().type, toByte(MessageType::DeviceUnbindAck));
    EXPECT_FALSE(items.back().direct);
    // The unbind answer arrives on a thread other than the reader's, so it went through the
    // handler's queue.
    EXPECT_NE(items.back().thread, reader);

    // Without a bridge a reply is released quietly, as a queued one is.
    bridgeRef.store(nullptr);
    {
        // With no bridge, the direct path must not hand the reply on or log anything: the count
        // stays at 12.
        ProtocolHandler handler(&connection, &bridgeRef);
        handler.receiveMsg(message(19, 8));
        handler.endRx();
    }
    EXPECT_EQ(roads.snapshot().size(), sizeof replyTypes + 1);
    bus.drain(); // the handler thread's records come through the main thread
    wxLog::FlushActive();
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ProtocolHandlerTest, UnknownTypesAndShortMessagesAreLoggedAndDropped)
{
    bridgeRef.store(&bridge);
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        handler.queueRxMsg(message(2));
        // A hello that arrives here is expected to get the same no-handler log line as the unknown
        // type 2.
        handler.queueRxMsg(message(toByte(MessageType::ServerHello), 187)); // a second hello
        handler.queueRxMsg(message(toByte(MessageType::BindAck), 3));       // result missing
        handler.queueRxMsg(message(toByte(MessageType::DeviceUpdate), 225));
        handler.queueRxMsg(message(14)); // still dispatched after all of these
        handler.endRx();
    }
    bus.drain(); // the handler thread's records come through the main thread
    wxLog::FlushActive();
    EXPECT_EQ(log.count("(QProtocolHandler) no handler function for msg 2"), 1u) << log.dump();
    EXPECT_EQ(log.count("(QProtocolHandler) no handler function for msg 1"), 1u) << log.dump();
    // Too-short messages are logged with their type byte, slot and payload length, then dropped
    // without reaching the bridge.
    EXPECT_EQ(log.count("Message 39 from hub slot 9 too short (3 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 16 from hub slot 9 too short (225 bytes of payload), dropped"), 1u) << log.dump();
    // Only type 14 reaches the bridge, so the earlier drops did not stop dispatching.
    EXPECT_EQ(bridge.snapshot(), (std::vector<std::pair<uint8_t, uint16_t>>{{14, 9}}));
}

TEST_F(ProtocolHandlerTest, DestructionDispatchesEverythingBeforeTheEndMarker)
{
    bridgeRef.store(&bridge);
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        for (int i = 0; i < 1000; ++i)
            handler.queueRxMsg(message(19, 4));
        handler.endRx();
    }
    // All 1000 messages queued before endRx are dispatched before the destructor returns.
    EXPECT_EQ(bridge.snapshot().size(), 1000u);
}

// The part of the frame budget that a long message holds goes back once the
// message has been handled, handed to the bridge or dropped by a close.
TEST_F(ProtocolHandlerTest, AMessagesShareOfTheFrameBudgetGoesBackWhenItIsDone)
{
    // A 64 MiB budget is far more than the 6000 bytes this test takes, so acquire never has to
    // wait.
    FrameBudget budget(64 * 1024 * 1024);
    const StopSignal stop;
    bridgeRef.store(&bridge);
    // Runs once ending normally and once with dropRx first; the budget must come back to zero
    // either way.
    for (const bool close : {false, true}) {
        {
            ProtocolHandler handler(&connection, &bridgeRef);
            for (int i = 0; i < 3; ++i) {
                // Each share is taken from the budget before the message is passed in, and the
                // FrameShare gives it back when that message is done.
                ASSERT_TRUE(budget.acquire(1000, stop, nullptr));
                handler.receiveMsg(message(toByte(MessageType::UseDeviceRequest)), FrameShare(budget, 1000));
                ASSERT_TRUE(budget.acquire(1000, stop, nullptr));
                handler.receiveMsg(message(19, 4), FrameShare(budget, 1000)); // a transfer reply
            }
            // Six shares of 1000 were taken, but the three direct transfer replies have already
            // returned theirs, so at most the three queued requests still hold 3000.
            EXPECT_LE(budget.taken(), 3000u) << close;
            if (close)
                handler.dropRx();
            handler.endRx();
        }
        EXPECT_EQ(budget.taken(), 0u) << close;
        // Clears events the handler posted, so the second round starts with an empty bus.
        bus.drain();
    }
}

// Counts the events that reach it after the handlers of the connections.
struct Tail {
    // Counts every event it sees, and Skip lets each event go on to any later handler.
    int seen = 0;
    void handle(wxThreadEvent& event)
    {
        ++seen;
        event.Skip();
    }
};

// The main thread handles nothing: the handler's events stop at their bound,
// then its queue fills to its own and the reader is told to wait. Neither end
// waits for the main thread: the end marker has the rest dispatched, a close
// drops it and lets the waiting reader go.
TEST_F(ProtocolHandlerTest, EventsAndQueueStopAtTheirBoundsAndNeitherEndWaitsForTheMainThread)
{
    // Sends 100 more messages than the event bound and the queue bound can hold together, so both
    // bounds fill.
    const size_t total = ProtocolHandler::kQueueMessages + ProtocolHandler::kEventsInFlight + 100;
    for (const bool close : {false, true}) {
        Tail shown;
        // A new Tail is bound on each round, so it must be unbound before it goes out of scope at
        // the end of the loop body.
        EventBus::bind(&shown, ThreadEventId::UseDevice, &Tail::handle);
        {
            ProtocolHandler handler(&connection, &bridgeRef);
            for (size_t i = 0; i < total; ++i)
                handler.queueRxMsg(message(toByte(MessageType::UseDeviceRequest)));
            const auto end = std::chrono::steady_clock::now() + 10s;
            // Waits up to 10 s for the pending events to reach their bound; the 200 ms sleep after
            // that gives any overshoot time to show.
            while (bus.pendingCount() < ProtocolHandler::kEventsInFlight && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(200ms);
            // One more: the binding that the construction queued.
            EXPECT_LE(bus.pendingCount(), ProtocolHandler::kEventsInFlight + 1) << close;
            EXPECT_TRUE(handler.queueFull()) << close;
            if (close) {
                // waitForRoom runs on another thread because it blocks while the queue is full; a
                // 100 ms timeout shows it is blocked.
                std::future<bool> reader = std::async(std::launch::async, [&] { return handler.waitForRoom(); });
                EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
                handler.dropRx();
                // dropRx empties the queue and releases the waiting reader, which is expected to
                // get false.
                EXPECT_FALSE(reader.get());
                EXPECT_FALSE(handler.queueFull());
            }
            handler.endRx();
        }
        // Without a close, every one of the total events must arrive once the bus is drained. With
        // a close, no more than the events already posted may arrive.
        bus.drain();
        if (close)
            EXPECT_LE(shown.seen, static_cast<int>(ProtocolHandler::kEventsInFlight) + 1);
        else
            EXPECT_EQ(shown.seen, static_cast<int>(total));
        EventBus::unbind(&shown, ThreadEventId::UseDevice, &Tail::handle);
    }
    wxLog::FlushActive();
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// A message of `type` whose whole payload (from `textAt`) is `fill` bytes.
HubMessage filledMessage(MessageType type, uint32_t payloadLength, char fill)
{
    // kMessageHeaderSize is the offset where the payload starts, so the memset fills exactly
    // payloadLength payload bytes.
    HubMessage m = allocMessage(type, payloadLength);
    std::memset(m.get() + kMessageHeaderSize, fill, payloadLength);
    return m;
}

// The main thread handles nothing while a hub floods long texts and large
// payloads: what waits for it is bounded by bytes, far below the count bound,
// and every event arrives once it works them off. Each text is cut on the way.
TEST_F(ProtocolHandlerTest, AFloodOfLargePayloadsStopsAtTheByteBudget)
{
    // Records the UTF-8 byte length of each text event and the data size of each
    // RemoteExecResponse, so tests can see which ones were cut.
    struct Sizes {
        std::vector<size_t> texts;
        std::vector<size_t> raw;
        void list(wxThreadEvent& event)
        {
            texts.push_back(std::string(event.GetString().utf8_str()).size());
            event.Skip();
        }
        void exec(wxThreadEvent& event)
        {
            // An event without a RemoteExecResponse payload is passed on but not counted.
            if (auto* p = EventBus::payload<RemoteExecResponse>(event))
                raw.push_back(p->data.size());
            event.Skip();
        }
    } sizes;
    EventBus::bind(&sizes, ThreadEventId::ReverseClientList, &Sizes::list);
    EventBus::bind(&sizes, ThreadEventId::RemoteExecResponse, &Sizes::exec);
    // 200 texts of 64 KiB each and 12 raw payloads of 400 KiB each.
    const size_t texts = 200, raws = 12;
    const uint32_t textBytes = 64 * 1024, rawBytes = 400 * 1024;
    {
        ProtocolHandler handler(&connection, &bridgeRef);
        for (size_t i = 0; i < texts; ++i)
            handler.queueRxMsg(filledMessage(MessageType::ReverseClientList, textBytes, 'w'));
        for (size_t i = 0; i < raws; ++i)
            handler.queueRxMsg(filledMessage(MessageType::RemoteExecResponse, rawBytes, 'r'));

        // Each text event holds some 16 KiB (4 KiB of characters): about 64 fit
        // in the sender's bytes, far fewer than its count bound.
        const auto end = std::chrono::steady_clock::now() + 10s;
        // Polls every 100 ms until the pending count stays the same across one poll and is above
        // 1, or until 10 s pass.
        size_t last = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            const size_t now = bus.pendingCount();
            if (now == last && now > 1)
                break;
            last = now;
        }
        // The count must stop somewhere between 10 and half the event bound, so the byte budget,
        // not the count bound, is what held it back.
        EXPECT_GT(bus.pendingCount(), 10u);
        EXPECT_LT(bus.pendingCount(), ProtocolHandler::kEventsInFlight / 2);
        EXPECT_LE(EventBus::Budget::processBytes(), EventBus::Budget::kSenderBytes);

        // Then the large payloads: two fit, the third waits (the bound is 1 MiB).
        ASSERT_TRUE(bus.drainUntil([&] { return sizes.texts.size() == texts; }));
        const auto twoEnd = std::chrono::steady_clock::now() + 10s;
        while (bus.pendingCount() < 2 && std::chrono::steady_clock::now() < twoEnd)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(bus.pendingCount(), 2u);
        // Two raw events hold 2 × (409600 + sizeof(RemoteExecResponse)) bytes; a third would bring
        // the payload bytes alone to 1228800, past the 1 MiB bound of 1048576.
        EXPECT_EQ(EventBus::Budget::processBytes(), 2 * (rawBytes + sizeof(RemoteExecResponse)));
        ASSERT_TRUE(bus.drainUntil([&] { return sizes.raw.size() == raws; }));
        handler.endRx();
    }
    bus.drain();
    // Once every event has been handled, no bytes are left charged to the budget.
    EXPECT_EQ(EventBus::Budget::processBytes(), 0u);
    ASSERT_EQ(sizes.texts.size(), texts);
    for (size_t size : sizes.texts)
        EXPECT_LE(size, kShownTextBytes + 30);
    EXPECT_EQ(sizes.raw, std::vector<size_t>(raws, rawBytes)); // raw payloads are kept whole
    EventBus::unbind(&sizes, ThreadEventId::ReverseClientList, &Sizes::list);
    EventBus::unbind(&sizes, ThreadEventId::RemoteExecResponse, &Sizes::exec);
}

TEST_F(ProtocolHandlerTest, EventHandlersAreBoundOnTheMainThreadAndPassEventsOn)
{
    Tail tail;
    const ThreadEventId ids[] = {ThreadEventId::PerformUseDevice, ThreadEventId::PerformStopUsingDevice,
                                 ThreadEventId::RenameServer,     ThreadEventId::SetDeviceNickname,
                                 ThreadEventId::SetCustomDeviceEventHandler, ThreadEventId::PortPowerControl,
                                 ThreadEventId::RequestServerAdmin, ThreadEventId::RemoteExecRequest,
                                 ThreadEventId::IgnoreDevice,     ThreadEventId::AddReverseClient,
                                 ThreadEventId::RemoveReverseClient, ThreadEventId::ListReverseClients,
                                 ThreadEventId::UseDeviceWithPassword};
    for (ThreadEventId id : ids)
        EventBus::bind(&tail, id, &Tail::handle);
    auto postAll = [&] {
        EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(1, 9));
        EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(1, 8));
        EventBus::post(ThreadEventId::RenameServer, std::make_unique<RenameServerEvent>());
        EventBus::post(ThreadEventId::SetDeviceNickname, std::make_unique<SetDeviceNicknameEvent>());
        EventBus::post(ThreadEventId::SetCustomDeviceEventHandler, std::make_unique<SetCustomDeviceEventHandlerEvent>());
        EventBus::post(ThreadEventId::PortPowerControl, std::make_unique<PortPowerControlEvent>());
        EventBus::postInt(ThreadEventId::RequestServerAdmin, 9);
        EventBus::post(ThreadEventId::RemoteExecRequest, std::make_unique<RemoteExecRequest>());
        EventBus::post(ThreadEventId::IgnoreDevice, std::make_unique<IgnoreDeviceEvent>());
        EventBus::post(ThreadEventId::AddReverseClient, std::make_unique<ReverseAddRemovePayload>());
        EventBus::post(ThreadEventId::RemoveReverseClient, std::make_unique<ReverseAddRemovePayload>());
        EventBus::post(ThreadEventId::ListReverseClients, std::make_unique<ListReverseClientsPayload>());
        EventBus::post(ThreadEventId::UseDeviceWithPassword, std::make_unique<DevicePasswordPayload>());
    };
    {
        // Created on another thread, the handler leaves its binding queued for the main thread,
        // and the following drain runs it.
        std::unique_ptr<ProtocolHandler> handler;
        // Constructed on another thread, as the connection's reader does.
        std::thread reader([&] { handler = std::make_unique<ProtocolHandler>(&connection, &bridgeRef); });
        reader.join();
        bus.drain(); // runs the queued binding
        postAll();
        bus.drain();
        EXPECT_EQ(tail.seen, 13); // every event passed on by the handler
        handler->endRx();
        handler.reset();
    }
    // A handler deleted before its binding ran never binds.
    {
        // This handler is destroyed before the bus runs its queued binding, so that binding must
        // never attach to it.
        ProtocolHandler handler(&connection, &bridgeRef);
        handler.endRx();
    }
    bus.drain();
    postAll();
    bus.drain();
    // The second round adds exactly 13 more, all counted by Tail alone: 13 + 13 = 26.
    EXPECT_EQ(tail.seen, 26);
    for (ThreadEventId id : ids)
        EventBus::unbind(&tail, id, &Tail::handle);
}

TEST(ConnectionMatching, HostPortAndIdentity)
{
    wxInitializer init;
    TestBus bus;
    RecordingConnection c(3, "Hub.Example", 17573);
    struct Case {
        const char* host;
        int port;
        bool matches;
    } hostCases[] = {{"hub.example", 17573, true}, {"HUB.EXAMPLE", 17573, true}, {"Hub.Example", 17574, false},
                     {"hub.example.", 17573, false}};
    // Host names are expected to match regardless of case, but a trailing dot or a different port
    // does not match.
    for (const auto& k : hostCases)
        EXPECT_EQ(c.matchesHostPort(k.host, k.port), k.matches) << k.host << ":" << k.port;
    EXPECT_TRUE(c.matchesIdentity("hub-identity"));
    // The identity comparison is case-sensitive, unlike the host comparison.
    EXPECT_FALSE(c.matchesIdentity("HUB-IDENTITY"));
    uint8_t id[16];
    // The buffer is filled with 0xFF first, so an all-zero result shows getClientId wrote all 16
    // bytes.
    std::memset(id, 0xFF, sizeof id);
    c.getClientId(id);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), std::vector<uint8_t>(16, 0));
}

} // namespace
