#pragma once

// Direction words in the bridge: "tx" is towards the platform driver
// (driverTx*), "rx" is from it (handleDriverRxMsg); the hub is the far side.
//
// The USB device bridge without its kernel side: the route from the platform
// driver to the hubs (handleDriverRxMsg and its dispatch table), the bridge
// queue from the hubs to the platform driver (driverTxPut, driverTxBlockingTake),
// the compressed addresses, the set of devices bound to the kernel, and the
// handlers of StopDriver and of lost hubs. LinuxClientDriver adds the kernel.
//
// Threads: construction, destruction and the event handlers run on the main
// thread; handleDriverRxMsg runs on the reader threads; driverTxPut on any
// thread; driverTxBlockingTake only on the transmit thread; a platform driver
// may take transfer replies on the hub connections' readers
// (driverTxReplyFromConnection).
//
// Locks: boundDevicesMutex guards boundDevices; driverTxMutex guards
// driverTxQueue and its counts; loginAckMutex belongs to loginAckCondition; the
// address table has its own lock. Order: boundDevicesMutex before
// driverTxMutex. A relay to a hub holds none of them.
//
// Back-pressure: what the connections of one hub slot have in the queue is
// bounded (kHubQueueMessages, kHubQueueBytes). A sender from a connection
// waits at the bound, holding no other lock, until the transmit thread has
// taken that hub's share down to half, the connection closes
// (connectionClosing) or the queue ends (endDriverTx). The bridge's own
// messages (connection serial 0) never wait.

#include "core/BridgeQueue.h"
#include "core/EventBus.h"
#include "usb/CompressedAddressTable.h"
#include "core/HubSender.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

// One queued message with the hub slot it came from or belongs to.
struct BridgeQueueItem {
    HubMessage message;
    uint16_t hubSlot = 0;
    long connectionSerial = 0; // the hub connection that sent it; 0 for the bridge's own
};

class ClientDriver : public wxObject, public BridgeQueue {
public:
    // hubs: the route to the hub connections; traceMsgs: the application's
    // message-trace switch, read without a lock. Both outlive the bridge.
    ClientDriver(HubSender* hubs, const std::atomic<bool>* traceMsgs);
    ~ClientDriver() override;

    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // Starts the platform driver; true when it runs.
    virtual bool start() = 0;
    // Detaches every bound device and stops the platform driver; once.
    virtual void stop() = 0;
    // Called before the client asks a hub to release a device; nothing to do here.
    void stopUsingDevice(uint32_t deviceAddress, uint16_t hubSlot) override;
    virtual void handleSetDebugLevel(wxThreadEvent& event) = 0;
    virtual void handleDriverCommand(wxThreadEvent& event);
    // Takes ownership of the message; the default frees it.
    virtual void handleDriverHookMsg(HubMessage message, uint16_t hubSlot);

    // Takes ownership of a message that the platform driver produced for a
    // device of the hub slot and routes it by its type. False when a relayed
    // message found no connection of that hub (or nothing handled it).
    bool handleDriverRxMsg(HubMessage message, uint16_t hubSlot);

    // What the connections of one hub slot may have queued before their sender
    // waits: far more than the transmit thread's pipelining needs, as what a
    // hub queues is bind and unbind answers, and transfer replies only where
    // the platform driver does not take them on the reader. The message in
    // hand goes in below the bound, so one message may pass the byte bound.
    static constexpr size_t kHubQueueMessages = 1024;
    static constexpr size_t kHubQueueBytes = 8 * 1024 * 1024;

    void driverTxPut(HubMessage message, uint16_t hubSlot) override;
    void driverTxPutFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial) override;
    void connectionClosing(long connectionSerial) override;
    // Messages of the hub slot's connections in the queue now.
    size_t driverTxQueuedFromHub(uint16_t hubSlot);
    // True when the connection of that serial has closed (0 never has).
    bool connectionClosed(long connectionSerial);
    // Closed connections still remembered (see closedConnections).
    size_t closedConnectionCount();
    // Waits until the queue holds an item and takes the first one.
    std::unique_ptr<BridgeQueueItem> driverTxBlockingTake();

    uint8_t compressAddress(uint32_t deviceAddress, uint16_t hubSlot);
    uint16_t decompressAddress(uint32_t compressed, uint32_t* deviceAddress);
    void releaseHubAddresses(uint16_t hubSlot);
    // Frees the number of one qualified address (its device is released).
    void releaseAddress(uint32_t deviceAddress, uint16_t hubSlot);

    uint32_t getBoundDeviceCount();
    uint8_t getDriverVersion() const { return driverVersion.load(); }

    void handleStopDriver(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);

    static HubMessage buildDriverRequest3Msg();
    static HubMessage buildDriverQuitMsg();
    static HubMessage buildDriverTextMsg(const char* text);
    static HubMessage buildSetDebugLevelMsg(uint8_t level, const wxString& text);

    // The first rewrite of old hubs: RelayedRequest50 becomes ClearHalt up to 1.8.1.
    static void rewriteRequest50(uint8_t* message, const HubSender::HubVersion& version);
    // The second: RelayedRequest51 becomes RelayedRequest22 up to 1.8.7.
    static void rewriteRequest51(uint8_t* message, const HubSender::HubVersion& version);

protected:
    // hub slot << 32 | device address
    static uint64_t boundKey(uint16_t hubSlot, uint32_t deviceAddress)
    {
        return CompressedAddressTable::key(hubSlot, deviceAddress);
    }
    bool tracing() const { return traceMsgs != nullptr && traceMsgs->load(std::memory_order_relaxed); }
    // The trace record of a message on its way to the platform driver.
    void traceToDriver(const uint8_t* message) const;
    // The transmit thread has ended: what is queued is released, senders that
    // wait go on, and later messages are released unqueued. Returns once no
    // sender waits any more.
    void endDriverTx();

    std::set<uint64_t> boundDevices; // boundDevicesMutex
    std::mutex boundDevicesMutex;

private:
    using Handler = bool (ClientDriver::*)(HubMessage message, uint16_t hubSlot);

    void handleSetDebugLevelEvent(wxThreadEvent& event) { handleSetDebugLevel(event); }
    void handleDriverCommandEvent(wxThreadEvent& event) { handleDriverCommand(event); }

    bool handleHubLoginAck(HubMessage message, uint16_t hubSlot);
    bool releaseMessage(HubMessage message, uint16_t hubSlot);
    bool relayToHub(HubMessage message, uint16_t hubSlot);
    bool relayRequest50(HubMessage message, uint16_t hubSlot);
    bool relayRequest51(HubMessage message, uint16_t hubSlot);
    bool callDriverHookMsg(HubMessage message, uint16_t hubSlot);

    std::array<Handler, 255> handlers{};
    std::atomic<uint8_t> driverVersion{255};
    std::mutex loginAckMutex;
    std::condition_variable loginAckCondition;
    std::mutex driverTxMutex;
    std::condition_variable driverTxNotEmpty;
    std::condition_variable driverTxRoom; // a connection's sender waits on it at its hub's bound
    std::deque<std::unique_ptr<BridgeQueueItem>> driverTxQueue; // driverTxMutex
    // The closed connections whose serial a sender or a message may still
    // carry, by serial (driverTxMutex): kClosing while one is closing; once
    // its close is complete (ConnectionStateChange with the closed state: its
    // reader and handler threads are joined, so it sends nothing more), the
    // count of its messages still queued or in the transmit thread's hands,
    // counted then. It is forgotten when that count reaches zero, as nothing
    // can name it after that; so the map holds at most the closing connections
    // and those with messages left. Messages are counted only here, never as
    // they pass: a closing connection queues nothing more.
    static constexpr size_t kClosing = SIZE_MAX;
    std::unordered_map<long, size_t> closedConnections;
    // The serial of the item the transmit thread took last: it is in hand
    // until that thread comes back for the next one (driverTxMutex).
    long serialInHand = 0;
    // driverTxMutex held: one message of the connection is no longer queued or in hand.
    void forgetOneLeft(long connectionSerial);
    // driverTxMutex held: the connection's messages queued or in hand.
    size_t messagesLeftFrom(long connectionSerial, uint16_t hubSlot) const;
    // What the connections of one hub slot have queued (driverTxMutex); a slot
    // with nothing queued and nobody waiting has no entry.
    struct HubShare {
        size_t messages = 0;
        size_t bytes = 0;
        size_t waiting = 0; // senders of that slot waiting for room
    };
    std::map<uint16_t, HubShare> hubShares; // driverTxMutex
    size_t sendersWaiting = 0;              // driverTxMutex
    bool driverTxEnded = false;             // driverTxMutex
    CompressedAddressTable compressedAddresses;
    HubSender* hubs;
    const std::atomic<bool>* traceMsgs;
    bool stopHandled = false; // main thread
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ClientDriver> subscriptions_{this, {
        {ThreadEventId::StopDriver, &ClientDriver::handleStopDriver},
        {ThreadEventId::ConnectionStateChange, &ClientDriver::handleConnectionEvent},
        {ThreadEventId::SetDriverDebugLevel, &ClientDriver::handleSetDebugLevelEvent},
        {ThreadEventId::DriverCommand, &ClientDriver::handleDriverCommandEvent},
    }};
};
