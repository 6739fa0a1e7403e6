#pragma once

// Direction words on the hub side: "rx" is from the hub (rxQueue), "tx" towards it.
//
// The dispatcher of one bound hub connection. The connection's reader queues
// every hub message here (queueRxMsg); the handler's own thread hands each, in
// arrival order, to the member function that a 256-entry table names for its
// type, after checking that its payload covers the type's fixed part. Device
// messages go on to the bridge queue. Thread events that ask something of a hub
// are bound on the event bus; each handler acts only on events meant for its
// own connection and passes every event on.
//
// Threads: rxThread runs every message handler and forwardToDriver, except for
// transfer replies, which the connection's reader hands to the bridge itself
// (receiveMsg); the main
// thread runs the event handlers, the binding (queued to it with CallAfter
// from the constructor, which runs on the reader thread) and the destruction.
// rxQueueMutex guards rxQueue and its counts only; no handler runs under it.
//
// Back-pressure: rxQueue holds at most kQueueMessages messages or kQueueBytes
// bytes before the reader pauses (waitForRoom) until half of it is worked off,
// so a hub that sends faster than it is handled fills its own TCP window, not
// the client's memory. The events that rxThread posts count against a Budget
// of kEventsInFlight, and of the bytes their payloads hold (per connection and
// across the process, see EventBus::Budget), until the main thread has handled
// them. dropRx, called by the close, releases the backlog unhandled and ends
// both waits.
//
// A hub's texts pass safeText (core/Utf8Text.h) before they reach an event:
// names within the width of their fields, a text for the user (ServerMessage,
// ClientNotice, the list of reverse clients) cut to kShownTextBytes, of which
// only the beginning is ever copied out of the message.
//
// What a hub makes the client log (its texts for the user, and the records of
// its messages that are refused or only logged) comes from a bucket of
// kLogBurst lines that refills one every kLogRefill, inside one of
// kAllLogBurst refilling every kAllLogRefill shared by every hub. Lines left
// out are counted in the next line of the hub that is logged, and in a last
// line when the hub's connection ends.

#include "core/EventPayloads.h"
#include "core/BridgeQueue.h"
#include "core/EventBus.h"
#include "core/LogRateLimit.h"
#include "hub/FrameBudget.h"
#include "wire/MessageFormat.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>

#include <boost/thread.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class Connection;

class ProtocolHandler : public wxObject {
public:
    // Queues ClientReady on the connection and starts the dispatch thread.
    ProtocolHandler(Connection* connection, std::atomic<BridgeQueue*>* clientDriverRef);
    // Main thread. Unbinds, then waits until every message queued before
    // endRx (and not dropped) has been dispatched; events posted meanwhile no
    // longer wait for the main thread.
    ~ProtocolHandler() override;

    // Queued and not yet dispatched: at this many messages, or bytes, the
    // reader pauses. A transfer reply never queues; what queues is small and
    // handled at tens of thousands a second, so a thousand keep the handler
    // busy across the reader's pauses.
    static constexpr size_t kQueueMessages = 1024;
    static constexpr size_t kQueueBytes = 1024 * 1024;
    // Events of this handler that the main thread has not yet handled: enough
    // to keep it busy, and little for the other hubs and the commands to wait
    // behind.
    static constexpr size_t kEventsInFlight = 256;
    // Log lines that one hub, and all hubs together, may cause (see above).
    static constexpr unsigned kLogBurst = 8;
    static constexpr std::chrono::seconds kLogRefill{10};
    static constexpr unsigned kAllLogBurst = 32;
    static constexpr std::chrono::seconds kAllLogRefill{1};
    // The limiter that every hub's lines share.
    static LogRateLimit& allHubsLog();

    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Takes ownership of a message (never null) and of the part of the frame
    // budget that it holds, given back once it has been handled. Never waits:
    // the bound is the reader's to keep (waitForRoom). Releases it once dropRx
    // has run.
    void queueRxMsg(HubMessage message, FrameShare share = FrameShare());
    // The connection's reader: a transfer reply goes to the bridge at once,
    // on the caller's thread (driverTxReplyFromConnection); everything else
    // is queued. Transfer replies keep their order among themselves, and no
    // other message of the hub affects how one is answered.
    void receiveMsg(HubMessage message, FrameShare share = FrameShare());
    // No message follows: the dispatch thread ends once it has handled the queue.
    void endRx();
    // The queue has reached its bound (the reader then calls waitForRoom).
    bool queueFull() const { return rxFull.load(std::memory_order_acquire); }
    // The connection's reader: waits while the queue is at its bound, until it
    // is half worked off. False once dropRx has run.
    bool waitForRoom();
    // The connection has closed: the queue is released unhandled, so are later
    // messages; the dispatch thread ends after the message in hand, which posts
    // without waiting for the main thread; a paused reader goes on, and so
    // does a sender waiting in the bridge queue. Any thread.
    void dropRx();
    void sendMsg(HubMessage message);
    // Hands a device message to the bridge, or releases it when there is none.
    void forwardToDriver(HubMessage message);

    static HubMessage buildClientReadyMsg();
    // Device-use requests to the hub.
    static HubMessage buildUseDeviceMsg(uint32_t deviceAddress);
    static HubMessage buildStopUsingDeviceMsg(uint32_t deviceAddress);
    // The MD5 form of the password's UTF-8 bytes.
    static HubMessage buildUseDeviceWithPasswordMsg(uint32_t deviceAddress, const wxString& password);
    // From this connection's client id to `toClient`.
    HubMessage buildClientNoticeMsg(const ClientId& toClient, const wxString& text) const;
    // Hub administration requests.
    static HubMessage buildRenameServerMsg(const wxString& name);
    static HubMessage buildSetDeviceNicknameMsg(uint16_t vendorId, uint16_t productId, uint32_t deviceAddress,
                                                const wxString& serial, const wxString& nickname);
    static HubMessage buildSetCustomDeviceEventHandlerMsg(const wxString& text);
    static HubMessage buildPortPowerControlMsg(uint32_t deviceAddress, uint8_t powerOn);
    static HubMessage buildIgnoreDeviceMsg(uint16_t vendorId, uint16_t productId);
    static HubMessage buildReverseClientMsg(bool add, const wxString& clientHost, int clientPort);
    static HubMessage buildListReverseClientsMsg();
    static HubMessage buildStartServerAdminRequestMsg();
    static HubMessage buildRemoteExecRequestMsg(const uint8_t* bytes, size_t length);

private:
    using MessageHandler = void (ProtocolHandler::*)(HubMessage message);

    void initHandlerTable();
    void rxThreadRoutine();

    // Tests of the events: the event is meant for this connection.
    bool isMySlot(int hubSlot) const;
    bool isMyHostPort(const wxString& hubHost, int hubPort) const;
    bool isMyIdentity(const wxString& identity) const;
    // The bridge as it is now, or nullptr.
    BridgeQueue* bridge() const;
    // Logs a message whose fields do not fit its payload and releases it.
    void dropShort(const uint8_t* message);
    // Whether the type's fixed part fits; logs the drop when it does not.
    bool verifyOrLog(uint8_t type, const uint8_t* message);
    // Whether a line that this hub causes may be logged now (hubLog); if so,
    // `note` gets what to append to it: the count of lines left out before.
    bool mayLog(wxString& note);
    // Logs a record that this hub causes, when hubLog lets it.
    void logFromHub(wxLogLevel level, const wxString& text);

    // Device-use messages.
    void handleDeviceUnbindAck(HubMessage message);
    void handleDeviceUpdate(HubMessage message);
    void handleServerMessage(HubMessage message);
    void handleBindAck(HubMessage message);
    void handleClientNotice(HubMessage message);
    void handleUseDeviceRequest(HubMessage message);
    // Hub administration messages.
    void handleServerConfigChanged(HubMessage message);
    void handlePowerPortAck(HubMessage message);
    void handleStartServerAdmin(HubMessage message);
    void handleRemoteExecResponse(HubMessage message);
    void handleReverseClientList(HubMessage message);

    // Event handlers.
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleSetCustomDeviceEventHandler(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleRequestServerAdmin(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleUseDeviceWithPassword(wxThreadEvent& event);
    void sendReverseClientMsg(const ReverseAddRemovePayload& payload, bool add);

    std::array<MessageHandler, 256> handlers{};
    std::condition_variable rxQueueNotEmpty;
    std::condition_variable rxQueueRoom; // the reader waits for it while rxFull
    std::mutex rxQueueMutex;
    struct Queued {
        HubMessage message;
        FrameShare share;
    };
    std::deque<Queued> rxQueue;
    size_t rxQueueBytes = 0; // rxQueueMutex
    bool rxEnded = false;    // rxQueueMutex
    bool rxDropped = false;  // rxQueueMutex
    // Set under rxQueueMutex at the bound, cleared at half of it (or by dropRx).
    std::atomic<bool> rxFull{false};
    // Counts the events that rxThread posts; outlives the handler in them.
    std::shared_ptr<EventBus::Budget> eventBudget = std::make_shared<EventBus::Budget>(kEventsInFlight);
    // The lines this hub causes in the log (any thread of the handler's).
    LogRateLimit hubLog{kLogBurst, kLogRefill, &allHubsLog()};
    std::atomic<BridgeQueue*>* clientDriverRef;
    Connection* connection;
    std::unique_ptr<boost::thread> rxThread;

    // Binding happens later on the main thread; the token tells a queued
    // binding whether this handler still exists. Main thread only.
    std::shared_ptr<ProtocolHandler*> bindToken;
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ProtocolHandler> subscriptions_{this, {
        {ThreadEventId::PerformUseDevice, &ProtocolHandler::handlePerformUseDevice},
        {ThreadEventId::PerformStopUsingDevice, &ProtocolHandler::handlePerformStopUsingDevice},
        {ThreadEventId::RenameServer, &ProtocolHandler::handleRenameServer},
        {ThreadEventId::SetDeviceNickname, &ProtocolHandler::handleSetDeviceNickname},
        {ThreadEventId::SetCustomDeviceEventHandler, &ProtocolHandler::handleSetCustomDeviceEventHandler},
        {ThreadEventId::PortPowerControl, &ProtocolHandler::handlePortPowerControl},
        {ThreadEventId::RequestServerAdmin, &ProtocolHandler::handleRequestServerAdmin},
        {ThreadEventId::RemoteExecRequest, &ProtocolHandler::handleRemoteExecRequest},
        {ThreadEventId::IgnoreDevice, &ProtocolHandler::handleIgnoreDevice},
        {ThreadEventId::AddReverseClient, &ProtocolHandler::handleAddReverseClient},
        {ThreadEventId::RemoveReverseClient, &ProtocolHandler::handleRemoveReverseClient},
        {ThreadEventId::ListReverseClients, &ProtocolHandler::handleListReverseClients},
        {ThreadEventId::UseDeviceWithPassword, &ProtocolHandler::handleUseDeviceWithPassword},
    }};
};
