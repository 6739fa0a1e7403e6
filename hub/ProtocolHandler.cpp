#include "hub/ProtocolHandler.h"

#include "app/EventBus.h"
#include "app/EventPayloads.h"
#include "hub/Connection.h"
#include "hub/MessageFormat.h"

#include <wx/log.h>

ProtocolHandler::ProtocolHandler(Connection* connection_, ClientDriverRef* clientDriverRef_)
    : clientDriverRef(clientDriverRef_), connection(connection_)
{
    initHandlerTable();

    // The constructor runs on the connection's reader thread; the event table of
    // the bus target belongs to the main thread, so the binding is done there.
    bindToken = std::make_shared<ProtocolHandler*>(this);
    std::weak_ptr<ProtocolHandler*> token = bindToken;
    EventBus::target()->CallAfter([token]() {
        if (auto self = token.lock())
            (*self)->bindHandlers();
    });

    sendMsg(buildClientReadyMsg());
    rxThread = std::make_unique<boost::thread>(&ProtocolHandler::rxThreadRoutine, this);
}

ProtocolHandler::~ProtocolHandler()
{
    bindToken.reset();
    if (bound)
        unbindHandlers();
    if (rxThread) {
        rxThread->join();
        rxThread.reset();
    }
    // Only a marker-less teardown leaves messages behind.
    for (uint8_t* message : rxQueue)
        freeMessage(message);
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

void ProtocolHandler::bindHandlers()
{
    EventBus::bind(this, ThreadEventId::PerformUseDevice, &ProtocolHandler::handlePerformUseDevice);
    EventBus::bind(this, ThreadEventId::PerformStopUsingDevice, &ProtocolHandler::handlePerformStopUsingDevice);
    EventBus::bind(this, ThreadEventId::RenameServer, &ProtocolHandler::handleRenameServer);
    EventBus::bind(this, ThreadEventId::SetDeviceNickname, &ProtocolHandler::handleSetDeviceNickname);
    EventBus::bind(this, ThreadEventId::SetCustomDeviceEventHandler,
                   &ProtocolHandler::handleSetCustomDeviceEventHandler);
    EventBus::bind(this, ThreadEventId::PortPowerControl, &ProtocolHandler::handlePortPowerControl);
    EventBus::bind(this, ThreadEventId::RequestServerAdmin, &ProtocolHandler::handleRequestServerAdmin);
    EventBus::bind(this, ThreadEventId::RemoteExecRequest, &ProtocolHandler::handleRemoteExecRequest);
    EventBus::bind(this, ThreadEventId::IgnoreDevice, &ProtocolHandler::handleIgnoreDevice);
    EventBus::bind(this, ThreadEventId::AddReverseClient, &ProtocolHandler::handleAddReverseClient);
    EventBus::bind(this, ThreadEventId::RemoveReverseClient, &ProtocolHandler::handleRemoveReverseClient);
    EventBus::bind(this, ThreadEventId::ListReverseClients, &ProtocolHandler::handleListReverseClients);
    EventBus::bind(this, ThreadEventId::UseDeviceWithPassword, &ProtocolHandler::handleUseDeviceWithPassword);
    bound = true;
}

void ProtocolHandler::unbindHandlers()
{
    EventBus::unbind(this, ThreadEventId::PerformUseDevice, &ProtocolHandler::handlePerformUseDevice);
    EventBus::unbind(this, ThreadEventId::PerformStopUsingDevice, &ProtocolHandler::handlePerformStopUsingDevice);
    EventBus::unbind(this, ThreadEventId::RenameServer, &ProtocolHandler::handleRenameServer);
    EventBus::unbind(this, ThreadEventId::SetDeviceNickname, &ProtocolHandler::handleSetDeviceNickname);
    EventBus::unbind(this, ThreadEventId::SetCustomDeviceEventHandler,
                     &ProtocolHandler::handleSetCustomDeviceEventHandler);
    EventBus::unbind(this, ThreadEventId::PortPowerControl, &ProtocolHandler::handlePortPowerControl);
    EventBus::unbind(this, ThreadEventId::RequestServerAdmin, &ProtocolHandler::handleRequestServerAdmin);
    EventBus::unbind(this, ThreadEventId::RemoteExecRequest, &ProtocolHandler::handleRemoteExecRequest);
    EventBus::unbind(this, ThreadEventId::IgnoreDevice, &ProtocolHandler::handleIgnoreDevice);
    EventBus::unbind(this, ThreadEventId::AddReverseClient, &ProtocolHandler::handleAddReverseClient);
    EventBus::unbind(this, ThreadEventId::RemoveReverseClient, &ProtocolHandler::handleRemoveReverseClient);
    EventBus::unbind(this, ThreadEventId::ListReverseClients, &ProtocolHandler::handleListReverseClients);
    EventBus::unbind(this, ThreadEventId::UseDeviceWithPassword, &ProtocolHandler::handleUseDeviceWithPassword);
    bound = false;
}

void ProtocolHandler::queueRxMsg(uint8_t* message)
{
    {
        std::lock_guard<std::mutex> lock(rxQueueMutex);
        rxQueue.push_back(message);
    }
    rxQueueNotEmpty.notify_one();
}

void ProtocolHandler::sendMsg(uint8_t* message)
{
    if (message != nullptr)
        connection->sendMsg(message);
}

uint8_t* ProtocolHandler::buildClientReadyMsg() { return buildHeaderOnly(MessageType::ClientReady); }

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        uint8_t* message;
        {
            std::unique_lock<std::mutex> lock(rxQueueMutex);
            rxQueueNotEmpty.wait(lock, [this] { return !rxQueue.empty(); });
            message = rxQueue.front();
            rxQueue.pop_front();
        }
        if (message == nullptr)
            return;
        const uint8_t type = messageType(message);
        const MessageHandler handler = handlers[type];
        if (handler == nullptr) {
            wxLogError("(QProtocolHandler) no handler function for msg %d", static_cast<int>(type));
            freeMessage(message);
        } else if (!payloadCoversFixedPart(message)) {
            wxLogError("Message %d from hub slot %u too short (%u bytes of payload), dropped", static_cast<int>(type),
                       static_cast<unsigned>(connection->hubSlot), static_cast<unsigned>(messagePayloadLength(message)));
            freeMessage(message);
        } else {
            (this->*handler)(message);
        }
    }
}

void ProtocolHandler::forwardToDriver(uint8_t* message)
{
    BridgeQueue* bridge = clientDriverRef != nullptr ? clientDriverRef->load(std::memory_order_acquire) : nullptr;
    if (bridge != nullptr)
        bridge->driverTxPut(message, connection->hubSlot);
    else
        freeMessage(message);
}

bool ProtocolHandler::isMySlot(int hubSlot) const { return hubSlot == static_cast<int>(connection->hubSlot); }

bool ProtocolHandler::isMyHostPort(const wxString& hubHost, int hubPort) const
{
    return hubHost.CmpNoCase(connection->host) == 0 && hubPort == connection->port;
}

bool ProtocolHandler::isMyIdentity(const wxString& identity) const { return connection->matchesIdentity(identity); }

// ---- Device-use and hub administration messages ----
// Not handled yet: each hook takes the message and releases it.

void ProtocolHandler::handleDeviceUnbindAck(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleDeviceUpdate(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleServerMessage(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleBindAck(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleClientNotice(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleUseDeviceRequest(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleServerConfigChanged(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handlePowerPortAck(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleStartServerAdmin(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleRemoteExecResponse(uint8_t* message) { freeMessage(message); }
void ProtocolHandler::handleReverseClientList(uint8_t* message) { freeMessage(message); }

// ---- Event handlers ----
// Each checks that the event is meant for this connection and passes it on.
// The requests themselves are not built yet: the hooks act on nothing.

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<QualifiedAddressEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<QualifiedAddressEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<RenameServerEvent>(event); p != nullptr && isMyIdentity(p->serverIdentity)) {
    }
    event.Skip();
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<SetDeviceNicknameEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handleSetCustomDeviceEventHandler(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<SetCustomDeviceEventHandlerEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<PortPowerControlEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handleRequestServerAdmin(wxThreadEvent& event)
{
    if (isMySlot(event.GetInt())) {
    }
    event.Skip();
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<RemoteExecRequest>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<IgnoreDeviceEvent>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ReverseAddRemovePayload>(event); p != nullptr && isMyHostPort(p->hubHost, p->hubPort)) {
    }
    event.Skip();
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ReverseAddRemovePayload>(event); p != nullptr && isMyHostPort(p->hubHost, p->hubPort)) {
    }
    event.Skip();
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<ListReverseClientsPayload>(event); p != nullptr && isMyHostPort(p->hubHost, p->hubPort)) {
    }
    event.Skip();
}

void ProtocolHandler::handleUseDeviceWithPassword(wxThreadEvent& event)
{
    if (auto* p = EventBus::payload<DevicePasswordPayload>(event); p != nullptr && isMySlot(p->hubSlot)) {
    }
    event.Skip();
}
