#include "hub/ProtocolHandler.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "core/ThreadLog.h"
#include "core/Utf8Text.h"
#include "hub/Connection.h"
#include "wire/MessageFormat.h"

#include <wx/log.h>

#include <string>

ProtocolHandler::ProtocolHandler(Connection* connection_, std::atomic<BridgeQueue*>* clientDriverRef_)
    : clientDriverRef(clientDriverRef_), connection(connection_)
{
    initHandlerTable();

    // The constructor runs on the connection's reader thread; the event table of
    // the bus target belongs to the main thread, so the binding is done there.
    bindToken = std::make_shared<ProtocolHandler*>(this);
    std::weak_ptr<ProtocolHandler*> token = bindToken;
    EventBus::target()->CallAfter([token]() {
        if (auto self = token.lock())
            (*self)->subscriptions_.bind();
    });

    sendMsg(buildClientReadyMsg());
    // Dispatching reaches the bridge and the log, not deep recursion: half a
    // MiB of stack instead of the default 8 MiB for each of hundreds of hubs.
    boost::thread::attributes attributes;
    attributes.set_stack_size(512 * 1024);
    rxThread = std::make_unique<boost::thread>(attributes, [this] { rxThreadRoutine(); });
}

ProtocolHandler::~ProtocolHandler()
{
    bindToken.reset();
    subscriptions_.unbind();
    // The main thread waits here: a post must not wait for it.
    eventBudget->open();
    if (rxThread) {
        rxThread->join();
        rxThread.reset();
    }
    if (const unsigned long unlogged = hubLog.takeUnlogged(); unlogged != 0)
        THREAD_LOG_MESSAGE("%lu more messages from the hub at %s:%d not logged", unlogged, connection->host,
                           connection->port);
}

LogRateLimit& ProtocolHandler::allHubsLog()
{
    // Never destroyed: handlers may log while the process ends.
    static LogRateLimit* all = new LogRateLimit(kAllLogBurst, kAllLogRefill);
    return *all;
}

bool ProtocolHandler::mayLog(wxString& note)
{
    unsigned long unlogged = 0;
    if (!hubLog.allow(unlogged))
        return false;
    note = unlogged == 0 ? wxString()
                         : wxString::Format(" (and %lu more messages from this hub not logged)", unlogged);
    return true;
}

void ProtocolHandler::logFromHub(wxLogLevel level, const wxString& text)
{
    wxString note;
    if (mayLog(note))
        THREAD_LOG_AT(level, "%s%s", text, note);
}

void ProtocolHandler::initHandlerTable()
{
    handlers.fill(nullptr);
    auto set = [this](MessageType type, MessageHandler handler) { handlers[toByte(type)] = handler; };
    set(MessageType::DeviceUnbindAck, &ProtocolHandler::handleDeviceUnbindAck);
    set(MessageType::ControlTransferReply, &ProtocolHandler::forwardToDriver);
    set(MessageType::DeviceUpdate, &ProtocolHandler::handleDeviceUpdate);
    set(MessageType::BulkInterruptTransferReply, &ProtocolHandler::forwardToDriver);
    set(MessageType::RelayedReply21, &ProtocolHandler::forwardToDriver);
    set(MessageType::RelayedReply23, &ProtocolHandler::forwardToDriver);
    set(MessageType::ServerMessage, &ProtocolHandler::handleServerMessage);
    set(MessageType::ClearHaltReply, &ProtocolHandler::forwardToDriver);
    set(MessageType::RelayedReply29, &ProtocolHandler::forwardToDriver);
    set(MessageType::AbortEndpointReply, &ProtocolHandler::forwardToDriver);
    set(MessageType::RelayedNotice32, &ProtocolHandler::forwardToDriver);
    set(MessageType::RelayedReply34, &ProtocolHandler::forwardToDriver);
    set(MessageType::IsochronousTransferReply, &ProtocolHandler::forwardToDriver);
    set(MessageType::BindAck, &ProtocolHandler::handleBindAck);
    set(MessageType::ServerConfigChanged, &ProtocolHandler::handleServerConfigChanged);
    set(MessageType::ClientNotice, &ProtocolHandler::handleClientNotice);
    set(MessageType::PowerPortAck, &ProtocolHandler::handlePowerPortAck);
    set(MessageType::StartServerAdmin, &ProtocolHandler::handleStartServerAdmin);
    set(MessageType::RemoteExecResponse, &ProtocolHandler::handleRemoteExecResponse);
    set(MessageType::RelayedNotice60, &ProtocolHandler::forwardToDriver);
    set(MessageType::ReverseClientList, &ProtocolHandler::handleReverseClientList);
    set(MessageType::UseDeviceRequest, &ProtocolHandler::handleUseDeviceRequest);
}

void ProtocolHandler::queueRxMsg(HubMessage message, FrameShare share)
{
    if (!message)
        return;
    const size_t size = static_cast<size_t>(messageTotalSize(message.get()));
    {
        std::lock_guard<std::mutex> lock(rxQueueMutex);
        if (rxDropped)
            return; // released here, after the lock
        rxQueue.push_back(Queued{std::move(message), std::move(share)});
        rxQueueBytes += size;
        if (rxQueue.size() >= kQueueMessages || rxQueueBytes >= kQueueBytes)
            rxFull.store(true, std::memory_order_release);
    }
    rxQueueNotEmpty.notify_one();
}

bool ProtocolHandler::waitForRoom()
{
    std::unique_lock<std::mutex> lock(rxQueueMutex);
    rxQueueRoom.wait(lock, [this] { return !rxFull.load(std::memory_order_relaxed) || rxDropped; });
    return !rxDropped;
}

void ProtocolHandler::dropRx()
{
    std::deque<Queued> dropped;
    {
        std::lock_guard<std::mutex> lock(rxQueueMutex);
        rxDropped = true;
        rxEnded = true;
        dropped.swap(rxQueue);
        rxQueueBytes = 0;
        rxFull.store(false, std::memory_order_release);
    }
    eventBudget->open();
    rxQueueNotEmpty.notify_one();
    rxQueueRoom.notify_all();
    // A sender of this connection waiting for room in the bridge queue goes on.
    if (BridgeQueue* queue = bridge(); queue != nullptr)
        queue->connectionClosing(connection->serial());
}

void ProtocolHandler::receiveMsg(HubMessage message, FrameShare share)
{
    if (!message)
        return;
    const uint8_t type = messageType(message.get());
    if (handlers[type] != &ProtocolHandler::forwardToDriver) {
        queueRxMsg(std::move(message), std::move(share));
        return;
    }
    // The bridge queue bounds what waits there.
    share.reset();
    if (!verifyOrLog(type, message.get()))
        return;
    if (BridgeQueue* queue = bridge(); queue != nullptr)
        queue->driverTxReplyFromConnection(std::move(message), connection->hubSlot, connection->serial());
}

void ProtocolHandler::endRx()
{
    {
        std::lock_guard<std::mutex> lock(rxQueueMutex);
        rxEnded = true;
    }
    rxQueueNotEmpty.notify_one();
}

void ProtocolHandler::sendMsg(HubMessage message)
{
    if (message)
        connection->sendMsg(std::move(message));
}

HubMessage ProtocolHandler::buildClientReadyMsg() { return buildHeaderOnly(MessageType::ClientReady); }

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        HubMessage message;
        FrameShare share; // given back after the handler, with the message
        {
            std::unique_lock<std::mutex> lock(rxQueueMutex);
            rxQueueNotEmpty.wait(lock, [this] { return !rxQueue.empty() || rxEnded; });
            if (rxQueue.empty())
                return;
            message = std::move(rxQueue.front().message);
            share = std::move(rxQueue.front().share);
            rxQueue.pop_front();
            rxQueueBytes -= static_cast<size_t>(messageTotalSize(message.get()));
            if (rxFull.load(std::memory_order_relaxed) && rxQueue.size() <= kQueueMessages / 2
                && rxQueueBytes <= kQueueBytes / 2) {
                rxFull.store(false, std::memory_order_release);
                rxQueueRoom.notify_one();
            }
        }
        const uint8_t type = messageType(message.get());
        const MessageHandler handler = handlers[type];
        if (handler == nullptr)
            logFromHub(wxLOG_Error,
                       wxString::Format("(QProtocolHandler) no handler function for msg %d", static_cast<int>(type)));
        else if (verifyOrLog(type, message.get()))
            (this->*handler)(std::move(message));
    }
}

void ProtocolHandler::forwardToDriver(HubMessage message)
{
    if (BridgeQueue* queue = bridge(); queue != nullptr)
        queue->driverTxPutFromConnection(std::move(message), connection->hubSlot, connection->serial());
}

BridgeQueue* ProtocolHandler::bridge() const
{
    return clientDriverRef != nullptr ? clientDriverRef->load(std::memory_order_acquire) : nullptr;
}

bool ProtocolHandler::verifyOrLog(uint8_t type, const uint8_t* message)
{
    if (verify(type, message, static_cast<size_t>(messageTotalSize(message))))
        return true;
    dropShort(message);
    return false;
}

void ProtocolHandler::dropShort(const uint8_t* message)
{
    logFromHub(wxLOG_Error, wxString::Format("Message %d from hub slot %u too short (%u bytes of payload), dropped",
                                             static_cast<int>(messageType(message)),
                                             static_cast<unsigned>(connection->hubSlot),
                                             static_cast<unsigned>(messagePayloadLength(message))));
}

bool ProtocolHandler::isMySlot(int hubSlot) const { return hubSlot == static_cast<int>(connection->hubSlot); }

bool ProtocolHandler::isMyHostPort(const wxString& hubHost, int hubPort) const
{
    return hubHost.CmpNoCase(connection->host) == 0 && hubPort == connection->port;
}

bool ProtocolHandler::isMyIdentity(const wxString& identity) const { return connection->matchesIdentity(identity); }

// ---- Device-use messages ----

namespace {

// Text of a hub message: UTF-8 whatever the locale, its invalid bytes escaped.
wxString fromUtf8(const std::string& bytes, TextEnd end = TextEnd::Own)
{
    return decodeCutUtf8(bytes.data(), bytes.size(), end);
}

// The widest shown form of the hub's fixed text fields.
constexpr size_t kServerNameBytes = shownFieldBytes(128);
constexpr size_t kDeviceNameBytes = shownFieldBytes(64);
constexpr size_t kSerialBytes = shownFieldBytes(128);
constexpr size_t kUserHostBytes = shownFieldBytes(64);

// Bytes of a hub's text read for the user: enough for kShownTextBytes shown,
// and the rest of a character cut there.
constexpr size_t kTextHeadBytes = kShownTextBytes + 16;

// A hub's text for the user as it is shown, from the head of the text that was
// read: cut to kShownTextBytes (marked with the whole length when only the head
// was read), its control characters escaped. A character cut at the end of the
// head is dropped; an incomplete one that ends the hub's own text is shown.
wxString shownText(const TextHead& head)
{
    const bool cut = head.bytes.size() < head.length;
    return safeText(fromUtf8(head.bytes, cut ? TextEnd::Cut : TextEnd::Own), kShownTextBytes, LineFeeds::Escape,
                    cut ? head.length : 0);
}

// What an event's texts hold, for the event budget.
size_t eventBytes(const DeviceEvent& e)
{
    return sizeof e + EventBus::textBytes(e.vendorName) + EventBus::textBytes(e.productName) +
           EventBus::textBytes(e.serverIdentity) + EventBus::textBytes(e.serial) + EventBus::textBytes(e.inUseByHost);
}

size_t eventBytes(const MessageBoxEvent& e) { return sizeof e + EventBus::textBytes(e.text); }

void postMessageBox(const wxString& text, int32_t style, const std::shared_ptr<EventBus::Budget>& budget)
{
    auto box = std::make_unique<MessageBoxEvent>(text, style);
    const size_t bytes = eventBytes(*box);
    EventBus::post(ThreadEventId::DisplayMessageBox, std::move(box), budget, bytes);
}

std::string toUtf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

} // namespace

void ProtocolHandler::handleDeviceUpdate(HubMessage owned)
{
    const uint8_t* message = owned.get();
    DeviceUpdate update;
    if (!parseDeviceUpdate(message, static_cast<size_t>(messageTotalSize(message)), &update)) {
        dropShort(message);
        return;
    }

    auto event = std::make_unique<DeviceEvent>();
    event->vendorId = update.vendorId;
    event->productId = update.productId;
    event->vendorName = safeText(fromUtf8(update.vendorName), kDeviceNameBytes);
    event->productName = safeText(fromUtf8(update.productName), kDeviceNameBytes);
    event->deviceAddress = update.deviceAddress;
    event->hubSlot = connection->hubSlot;
    event->serverIdentity = connection->serverIdentity();
    connection->getClientId(event->clientId.data());
    event->deviceFlags = update.deviceFlags;
    event->inUseByClientId = update.inUseByClientId;
    event->inUseByIpv4 = update.inUseByIpv4;
    event->nickname = update.nickname;
    event->extraBytes = update.extraBytes;
    event->inUseByUser = update.inUseByUser;
    event->inUseByIpv6 = update.inUseByIpv6;
    event->serial = safeText(fromUtf8(update.serial), kSerialBytes);
    event->inUseByHost = safeText(fromUtf8(update.inUseByHost), kUserHostBytes);
    const size_t bytes = eventBytes(*event);
    EventBus::post(ThreadEventId::DeviceChange, std::move(event), eventBudget, bytes);
}

void ProtocolHandler::handleBindAck(HubMessage owned)
{
    const uint8_t* message = owned.get();
    const uint64_t size = messageTotalSize(message);
    int32_t result = 0;
    if (!parseResult(message, static_cast<size_t>(size), &result)) {
        dropShort(message);
        return;
    }
    const uint32_t deviceAddress = messageDeviceAddress(message);
    if (result == kBindResultDeferred) {
        EventBus::post(ThreadEventId::DeferUseDevice,
                       std::make_unique<QualifiedAddressEvent>(deviceAddress, connection->hubSlot), eventBudget);
        return;
    }

    int32_t code = bindResultCode(result);
    const bool granted = result == kBindResultSuccess;
    // The bridge reads the speed and the whole descriptor block of a grant;
    // a grant without them cannot be attached and counts as a failed bind.
    const bool complete = messagePayloadLength(message) >= kBindAckGrantedPayload;
    if (granted && !complete) {
        logFromHub(wxLOG_Error,
                   wxString::Format("Bind answer for device %u from hub slot %u lacks its descriptors (%u bytes of "
                                    "payload)",
                                    static_cast<unsigned>(deviceAddress), static_cast<unsigned>(connection->hubSlot),
                                    static_cast<unsigned>(messagePayloadLength(message))));
        code = kBindCodeError;
    }

    auto event = std::make_unique<BindAckEvent>();
    event->deviceAddress = deviceAddress;
    event->hubSlot = connection->hubSlot;
    event->resultCode = code;
    EventBus::post(ThreadEventId::BindAck, std::move(event), eventBudget);

    if (granted && complete)
        forwardToDriver(std::move(owned));
}

void ProtocolHandler::handleDeviceUnbindAck(HubMessage owned)
{
    const uint8_t* message = owned.get();
    int32_t result = 0;
    if (!parseResult(message, static_cast<size_t>(messageTotalSize(message)), &result)) {
        dropShort(message);
        return;
    }
    if (result >= 0) {
        forwardToDriver(std::move(owned));
        return;
    }
    wxString note;
    if (mayLog(note))
        postMessageBox("There was an error unsharing this device" + note, wxOK | wxICON_ERROR, eventBudget);
}

void ProtocolHandler::handleUseDeviceRequest(HubMessage owned)
{
    const uint8_t* message = owned.get();
    const uint32_t deviceAddress = messageDeviceAddress(message);
    EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(deviceAddress, connection->hubSlot),
                   eventBudget);
}

void ProtocolHandler::handleServerMessage(HubMessage owned)
{
    const uint8_t* message = owned.get();
    TextHead text;
    if (!parseServerMessage(message, static_cast<size_t>(messageTotalSize(message)), kTextHeadBytes, &text)) {
        dropShort(message);
        return;
    }
    wxString note;
    if (!mayLog(note))
        return;
    const wxString shown =
        wxString::Format("%s (%s:%d)%s", shownText(text), connection->host, connection->port, note);
    postMessageBox(shown, wxOK | wxICON_WARNING, eventBudget);
}

void ProtocolHandler::handleClientNotice(HubMessage owned)
{
    const uint8_t* message = owned.get();
    TextHead text;
    if (!parseClientNotice(message, static_cast<size_t>(messageTotalSize(message)), kTextHeadBytes, &text)) {
        dropShort(message);
        return;
    }
    wxString note;
    if (mayLog(note))
        postMessageBox(shownText(text) + note, wxOK | wxICON_INFORMATION, eventBudget);
}

HubMessage ProtocolHandler::buildUseDeviceMsg(uint32_t deviceAddress) { return buildUseDevice(deviceAddress); }

HubMessage ProtocolHandler::buildStopUsingDeviceMsg(uint32_t deviceAddress)
{
    return buildStopUsingDevice(deviceAddress);
}

HubMessage ProtocolHandler::buildUseDeviceWithPasswordMsg(uint32_t deviceAddress, const wxString& password)
{
    return buildUseDeviceWithPassword(deviceAddress, toUtf8(password));
}

HubMessage ProtocolHandler::buildClientNoticeMsg(const ClientId& toClient, const wxString& text) const
{
    ClientId own{};
    connection->getClientId(own.data());
    return buildClientNotice(toClient, own, toUtf8(text));
}

// ---- Hub administration messages ----

void ProtocolHandler::handleServerConfigChanged(HubMessage owned)
{
    const uint8_t* message = owned.get();
    ServerConfigChanged changed;
    if (!parseServerConfigChanged(message, static_cast<size_t>(messageTotalSize(message)), &changed)) {
        dropShort(message);
        return;
    }
    auto event = std::make_unique<ServerConfigChangedEvent>();
    event->hubSlot = connection->hubSlot;
    event->serverName = safeText(fromUtf8(changed.serverName), kServerNameBytes);
    event->serverIdentity = fromUtf8(changed.serverIdentity);
    const size_t bytes =
        sizeof *event + EventBus::textBytes(event->serverName) + EventBus::textBytes(event->serverIdentity);
    EventBus::post(ThreadEventId::ServerConfigChanged, std::move(event), eventBudget, bytes);
}

void ProtocolHandler::handlePowerPortAck(HubMessage owned)
{
    const uint8_t* message = owned.get();
    int32_t result = 0;
    if (!parseResult(message, static_cast<size_t>(messageTotalSize(message)), &result)) {
        dropShort(message);
        return;
    }
    logFromHub(wxLOG_Message, wxString::Format("Change port power returned %d", static_cast<int>(result)));
}

void ProtocolHandler::handleStartServerAdmin(HubMessage owned)
{
    const uint8_t* message = owned.get();
    auto payload = std::make_unique<StartServerAdminPayload>();
    if (!parsePayloadBytes(message, static_cast<size_t>(messageTotalSize(message)), &payload->data)) {
        dropShort(message);
        return;
    }
    payload->hubSlot = connection->hubSlot;
    const size_t bytes = sizeof *payload + payload->data.size();
    EventBus::post(ThreadEventId::StartServerAdmin, std::move(payload), eventBudget, bytes);
}

void ProtocolHandler::handleRemoteExecResponse(HubMessage owned)
{
    const uint8_t* message = owned.get();
    auto payload = std::make_unique<RemoteExecResponse>();
    if (!parsePayloadBytes(message, static_cast<size_t>(messageTotalSize(message)), &payload->data)) {
        dropShort(message);
        return;
    }
    const size_t bytes = sizeof *payload + payload->data.size();
    EventBus::post(ThreadEventId::RemoteExecResponse, std::move(payload), eventBudget, bytes);
}

void ProtocolHandler::handleReverseClientList(HubMessage owned)
{
    const uint8_t* message = owned.get();
    TextHead text;
    if (!parseReverseClientList(message, static_cast<size_t>(messageTotalSize(message)), kTextHeadBytes, &text)) {
        dropShort(message);
        return;
    }
    EventBus::postString(ThreadEventId::ReverseClientList, shownText(text), eventBudget);
}

HubMessage ProtocolHandler::buildRenameServerMsg(const wxString& name) { return buildRenameServer(toUtf8(name)); }

HubMessage ProtocolHandler::buildSetDeviceNicknameMsg(uint16_t vendorId, uint16_t productId, uint32_t deviceAddress,
                                                      const wxString& serial, const wxString& nickname)
{
    return buildSetDeviceNickname(vendorId, productId, deviceAddress, toUtf8(serial), toUtf8(nickname));
}

HubMessage ProtocolHandler::buildSetCustomDeviceEventHandlerMsg(const wxString& text)
{
    return buildSetCustomDeviceEventHandler(toUtf8(text));
}

HubMessage ProtocolHandler::buildPortPowerControlMsg(uint32_t deviceAddress, uint8_t powerOn)
{
    return buildPortPowerControl(deviceAddress, powerOn);
}

HubMessage ProtocolHandler::buildIgnoreDeviceMsg(uint16_t vendorId, uint16_t productId)
{
    return buildIgnoreDevice(vendorId, productId);
}

HubMessage ProtocolHandler::buildReverseClientMsg(bool add, const wxString& clientHost, int clientPort)
{
    return buildReverseClient(add, toUtf8(wxString::Format("%s:%d", clientHost, clientPort)));
}

HubMessage ProtocolHandler::buildListReverseClientsMsg() { return buildHeaderOnly(MessageType::ListReverseClients); }

HubMessage ProtocolHandler::buildStartServerAdminRequestMsg()
{
    return buildHeaderOnly(MessageType::StartServerAdminRequest);
}

HubMessage ProtocolHandler::buildRemoteExecRequestMsg(const uint8_t* bytes, size_t length)
{
    return buildRemoteExecRequest(bytes, length);
}

// ---- Event handlers ----
// Each checks that the event is meant for this connection and passes it on.

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<QualifiedAddressEvent>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildUseDeviceMsg(p->deviceAddress));
    event.Skip();
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<QualifiedAddressEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
        if (BridgeQueue* queue = bridge(); queue != nullptr)
            queue->stopUsingDevice(p->deviceAddress, p->hubSlot);
        sendMsg(buildStopUsingDeviceMsg(p->deviceAddress));
    }
    event.Skip();
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<RenameServerEvent>(event); p != nullptr && isMyIdentity(p->serverIdentity))
        sendMsg(buildRenameServerMsg(p->newName));
    event.Skip();
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<SetDeviceNicknameEvent>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildSetDeviceNicknameMsg(p->vendorId, p->productId, p->deviceAddress, p->serial, p->nickname));
    event.Skip();
}

void ProtocolHandler::handleSetCustomDeviceEventHandler(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<SetCustomDeviceEventHandlerEvent>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildSetCustomDeviceEventHandlerMsg(p->handlerText));
    event.Skip();
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<PortPowerControlEvent>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildPortPowerControlMsg(p->deviceAddress, p->powerOn));
    event.Skip();
}

void ProtocolHandler::handleRequestServerAdmin(wxThreadEvent& event)
{
    if (isMySlot(event.GetInt()))
        sendMsg(buildStartServerAdminRequestMsg());
    event.Skip();
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<RemoteExecRequest>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildRemoteExecRequestMsg(p->data.data(), p->data.size()));
    event.Skip();
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<IgnoreDeviceEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
        const unsigned major = connection->serverVersionMajor;
        const unsigned minor = connection->serverVersionMinor;
        const unsigned patch = connection->serverVersionPatch;
        const bool supported = major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && patch > 2);
        if (supported) {
            sendMsg(buildIgnoreDeviceMsg(p->vendorId, p->productId));
        } else {
            EventBus::post(ThreadEventId::DisplayMessageBox,
                           std::make_unique<MessageBoxEvent>(
                               wxString::Format("Only supported with server version 2.4.3 or later.\n\n"
                                                "This server is version %u.%u.%u",
                                                major, minor, patch),
                               wxOK | wxICON_ERROR));
        }
    }
    event.Skip();
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ReverseAddRemovePayload>(event); p != nullptr)
        sendReverseClientMsg(*p, true);
    event.Skip();
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ReverseAddRemovePayload>(event); p != nullptr)
        sendReverseClientMsg(*p, false);
    event.Skip();
}

void ProtocolHandler::sendReverseClientMsg(const ReverseAddRemovePayload& payload, bool add)
{
    if (isMyHostPort(payload.hubHost, payload.hubPort))
        sendMsg(buildReverseClientMsg(add, payload.clientHost, payload.clientPort));
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ListReverseClientsPayload>(event); p != nullptr && isMyHostPort(p->hubHost, p->hubPort))
        sendMsg(buildListReverseClientsMsg());
    event.Skip();
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<DevicePasswordPayload>(event); p != nullptr && isMySlot(p->hubSlot))
        sendMsg(buildUseDeviceWithPasswordMsg(p->deviceAddress, p->password));
    event.Skip();
}
