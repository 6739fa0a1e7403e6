#include "usb/ClientDriver.h"

#include "core/Product.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "core/ThreadLog.h"
#include "wire/MessageFormat.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The bridge's own threads log too: their records go through ThreadLog.
void logRecord(wxLogLevel level, const char* function, const wxString& text)
{
    ThreadLog::write(level, __FILE__, __LINE__, function, "ClientDriver", text);
}

} // namespace

ClientDriver::ClientDriver(HubSender* hubs_, const std::atomic<bool>* traceMsgs_) : hubs(hubs_), traceMsgs(traceMsgs_)
{
    const auto set = [this](MessageType type, Handler handler) { handlers[toByte(type)] = handler; };
    set(MessageType::HubLoginAck, &ClientDriver::handleHubLoginAck);
    set(MessageType::DriverIgnored6, &ClientDriver::releaseMessage);
    for (MessageType type : {MessageType::ControlTransfer, MessageType::BulkInterruptTransfer,
                             MessageType::RelayedRequest20, MessageType::RelayedRequest22, MessageType::ClearHalt,
                             MessageType::RelayedRequest28, MessageType::AbortEndpoint,
                             MessageType::RelayedRequest33, MessageType::StopUsingDevice,
                             MessageType::IsochronousTransfer, MessageType::RelayedRequest59})
        set(type, &ClientDriver::relayToHub);
    set(MessageType::RelayedRequest50, &ClientDriver::relayRequest50);
    set(MessageType::RelayedRequest51, &ClientDriver::relayRequest51);
    set(MessageType::DriverHook53, &ClientDriver::callDriverHookMsg);
    subscriptions_.bind();
}

ClientDriver::~ClientDriver()
{
    subscriptions_.unbind();
}

void ClientDriver::stopUsingDevice(uint32_t deviceAddress, uint16_t hubSlot)
{
    (void)deviceAddress;
    (void)hubSlot;
}

void ClientDriver::handleDriverCommand(wxThreadEvent& event) { (void)event; }

void ClientDriver::handleDriverHookMsg(HubMessage message, uint16_t hubSlot)
{
    (void)message;
    (void)hubSlot;
}

bool ClientDriver::handleDriverRxMsg(HubMessage message, uint16_t hubSlot)
{
    if (!message)
        return false;
    const uint8_t type = messageType(message.get());
    const Handler handler = type < handlers.size() ? handlers[type] : nullptr;
    if (handler == nullptr) {
        logRecord(wxLOG_Warning, "handleDriverRxMsg",
                  wxString::Format("ClientDriver no handler function for msg %d", static_cast<int>(type)));
        return false;
    }
    if (tracing())
        logRecord(wxLOG_Message, "handleDriverRxMsg",
                  wxString::Format("d->u:%02d %02d", static_cast<int>(type), static_cast<int>(messageDeviceAddress(message.get()))));
    return (this->*handler)(std::move(message), hubSlot);
}

bool ClientDriver::releaseMessage(HubMessage message, uint16_t hubSlot)
{
    ClientDriver::handleDriverHookMsg(std::move(message), hubSlot);
    return true;
}

bool ClientDriver::relayToHub(HubMessage message, uint16_t hubSlot)
{
    if (hubs == nullptr)
        return false;
    return hubs->sendToHub(hubSlot, std::move(message), nullptr);
}

void ClientDriver::rewriteRequest50(uint8_t* message, const HubSender::HubVersion& version)
{
    if (version.major <= 1 && version.minor <= 8 && version.patch <= 1)
        message[0] = toByte(MessageType::ClearHalt);
}

void ClientDriver::rewriteRequest51(uint8_t* message, const HubSender::HubVersion& version)
{
    if (version.major <= 1 && version.minor <= 8 && version.patch <= 7)
        message[0] = toByte(MessageType::RelayedRequest22);
}

bool ClientDriver::relayRequest50(HubMessage message, uint16_t hubSlot)
{
    if (hubs == nullptr)
        return false;
    return hubs->sendToHub(hubSlot, std::move(message), &ClientDriver::rewriteRequest50);
}

bool ClientDriver::relayRequest51(HubMessage message, uint16_t hubSlot)
{
    if (hubs == nullptr)
        return false;
    return hubs->sendToHub(hubSlot, std::move(message), &ClientDriver::rewriteRequest51);
}

bool ClientDriver::callDriverHookMsg(HubMessage message, uint16_t hubSlot)
{
    handleDriverHookMsg(std::move(message), hubSlot);
    return true;
}

bool ClientDriver::handleHubLoginAck(HubMessage owned, uint16_t hubSlot)
{
    const uint8_t* message = owned.get();
    (void)hubSlot;
    // The version sits at [34]; a shorter message carries none.
    if (messagePayloadLength(message) >= 2) {
        driverVersion.store(message[34]);
        if (wxLog::GetVerbose())
            logRecord(wxLOG_Info, "handleHubLoginAck",
                      wxString::Format("Connected to the %s Driver (Version %d)", kProductName,
                                       static_cast<int>(driverVersion.load())));
    }
    {
        std::lock_guard<std::mutex> lock(loginAckMutex);
        loginAckCondition.notify_all();
    }
    return true;
}

void ClientDriver::driverTxPut(HubMessage message, uint16_t hubSlot)
{
    driverTxPutFromConnection(std::move(message), hubSlot, 0);
}

void ClientDriver::driverTxPutFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial)
{
    if (!message)
        return;
    const size_t size = static_cast<size_t>(messageTotalSize(message.get()));
    auto item = std::make_unique<BridgeQueueItem>();
    item->message = std::move(message);
    item->hubSlot = hubSlot;
    item->connectionSerial = connectionSerial;
    // A message that is not queued is released after the lock (item outlives it).
    std::unique_lock<std::mutex> lock(driverTxMutex);
    if (driverTxEnded)
        return;
    if (connectionSerial != 0) {
        const auto released = [&] {
            return driverTxEnded || (!closedConnections.empty() && closedConnections.count(connectionSerial) != 0);
        };
        if (released())
            return;
        HubShare& share = hubShares[hubSlot];
        if (share.messages >= kHubQueueMessages || share.bytes >= kHubQueueBytes) {
            ++share.waiting;
            ++sendersWaiting;
            driverTxRoom.wait(lock, [&] {
                return released()
                       || (share.messages <= kHubQueueMessages / 2 && share.bytes <= kHubQueueBytes / 2);
            });
            --share.waiting;
            --sendersWaiting;
            if (driverTxEnded && sendersWaiting == 0)
                driverTxRoom.notify_all(); // endDriverTx waits for it
            if (released()) {
                if (share.messages == 0 && share.waiting == 0)
                    hubShares.erase(hubSlot);
                return;
            }
        }
        ++share.messages;
        share.bytes += size;
    }
    driverTxQueue.push_back(std::move(item));
    driverTxNotEmpty.notify_one();
}

void ClientDriver::connectionClosing(long connectionSerial)
{
    if (connectionSerial == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(driverTxMutex);
        closedConnections.emplace(connectionSerial, kClosing);
    }
    driverTxRoom.notify_all();
}

void ClientDriver::forgetOneLeft(long connectionSerial)
{
    const auto closed = closedConnections.find(connectionSerial);
    if (closed != closedConnections.end() && closed->second != kClosing && --closed->second == 0)
        closedConnections.erase(closed);
}

size_t ClientDriver::messagesLeftFrom(long connectionSerial, uint16_t hubSlot) const
{
    size_t left = serialInHand == connectionSerial ? 1 : 0;
    // Only a slot with a share has messages of a connection queued.
    const auto share = hubShares.find(hubSlot);
    if (share == hubShares.end() || share->second.messages == 0)
        return left;
    for (const std::unique_ptr<BridgeQueueItem>& item : driverTxQueue)
        left += item->connectionSerial == connectionSerial ? 1 : 0;
    return left;
}

size_t ClientDriver::closedConnectionCount()
{
    std::lock_guard<std::mutex> lock(driverTxMutex);
    return closedConnections.size();
}

size_t ClientDriver::driverTxQueuedFromHub(uint16_t hubSlot)
{
    std::lock_guard<std::mutex> lock(driverTxMutex);
    const auto it = hubShares.find(hubSlot);
    return it != hubShares.end() ? it->second.messages : 0;
}

void ClientDriver::endDriverTx()
{
    std::deque<std::unique_ptr<BridgeQueueItem>> left; // released after the lock
    std::unique_lock<std::mutex> lock(driverTxMutex);
    driverTxEnded = true;
    left.swap(driverTxQueue);
    // The transmit thread has ended: no message is in hand, none stays queued.
    serialInHand = 0;
    for (auto it = closedConnections.begin(); it != closedConnections.end();)
        it = it->second != kClosing ? closedConnections.erase(it) : std::next(it);
    for (auto it = hubShares.begin(); it != hubShares.end();) {
        it->second.messages = 0;
        it->second.bytes = 0;
        it = it->second.waiting == 0 ? hubShares.erase(it) : std::next(it);
    }
    driverTxRoom.notify_all();
    driverTxRoom.wait(lock, [this] { return sendersWaiting == 0; });
}

bool ClientDriver::connectionClosed(long connectionSerial)
{
    std::lock_guard<std::mutex> lock(driverTxMutex);
    return connectionSerial != 0 && !closedConnections.empty() && closedConnections.count(connectionSerial) != 0;
}

std::unique_ptr<BridgeQueueItem> ClientDriver::driverTxBlockingTake()
{
    std::unique_ptr<BridgeQueueItem> item;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(driverTxMutex);
        // The transmit thread is done with the item it took last. Only a
        // closed connection's messages are counted, and only once it closed.
        if (serialInHand != 0 && !closedConnections.empty())
            forgetOneLeft(serialInHand);
        serialInHand = 0;
        driverTxNotEmpty.wait(lock, [this] { return !driverTxQueue.empty(); });
        item = std::move(driverTxQueue.front());
        driverTxQueue.pop_front();
        serialInHand = item->connectionSerial;
        if (item->connectionSerial != 0) {
            const auto it = hubShares.find(item->hubSlot);
            if (it != hubShares.end()) {
                HubShare& share = it->second;
                share.messages -= share.messages != 0 ? 1 : 0;
                const size_t size = static_cast<size_t>(messageTotalSize(item->message.get()));
                share.bytes -= std::min(share.bytes, size);
                if (share.waiting != 0)
                    wake = share.messages <= kHubQueueMessages / 2 && share.bytes <= kHubQueueBytes / 2;
                else if (share.messages == 0)
                    hubShares.erase(it);
            }
        }
    }
    if (wake)
        driverTxRoom.notify_all();
    traceToDriver(item->message.get());
    return item;
}

void ClientDriver::traceToDriver(const uint8_t* message) const
{
    if (tracing())
        logRecord(wxLOG_Message, "driverTxBlockingTake",
                  wxString::Format("u->d:%02d %02d", static_cast<int>(messageType(message)),
                                   static_cast<int>(messageDeviceAddress(message))));
}

uint8_t ClientDriver::compressAddress(uint32_t deviceAddress, uint16_t hubSlot)
{
    const uint8_t compressed = compressedAddresses.compress(deviceAddress, hubSlot);
    if (compressed == 0)
        logRecord(wxLOG_Error, "compressAddress", "Internal error, out of addresses!");
    return compressed;
}

uint16_t ClientDriver::decompressAddress(uint32_t compressed, uint32_t* deviceAddress)
{
    return compressedAddresses.decompress(compressed, deviceAddress);
}

void ClientDriver::releaseHubAddresses(uint16_t hubSlot) { compressedAddresses.releaseHub(hubSlot); }

void ClientDriver::releaseAddress(uint32_t deviceAddress, uint16_t hubSlot)
{
    compressedAddresses.release(deviceAddress, hubSlot);
}

uint32_t ClientDriver::getBoundDeviceCount()
{
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    return static_cast<uint32_t>(boundDevices.size());
}

void ClientDriver::handleStopDriver(wxThreadEvent& event)
{
    (void)event;
    if (!stopHandled) {
        stopHandled = true;
        stop();
    }
    EventBus::post(ThreadEventId::Shutdown);
}

void ClientDriver::handleConnectionEvent(wxThreadEvent& event)
{
    const auto* connection = EventBus::payload<ConnectionEvent>(event);
    if (connection == nullptr || connection->state != ConnectionStateClosed) {
        event.Skip();
        return;
    }
    const uint16_t hubSlot = connection->hubSlot;
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        // What the connection granted and is still queued attaches nothing now.
        // Its close is complete: the serial is remembered only while messages of it are left.
        if (connection->serial != 0) {
            std::lock_guard<std::mutex> queueLock(driverTxMutex);
            const size_t left = messagesLeftFrom(connection->serial, hubSlot);
            if (left != 0)
                closedConnections[connection->serial] = left;
            else
                closedConnections.erase(connection->serial);
        }
        for (auto it = boundDevices.begin(); it != boundDevices.end();) {
            if (static_cast<uint16_t>(*it >> 32) == hubSlot) {
                driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, static_cast<uint32_t>(*it)), hubSlot);
                it = boundDevices.erase(it);
            } else {
                ++it;
            }
        }
    }
    releaseHubAddresses(hubSlot);
    event.Skip();
}

HubMessage ClientDriver::buildDriverRequest3Msg() { return buildHeaderOnly(MessageType::DriverRequest3); }

HubMessage ClientDriver::buildDriverQuitMsg() { return buildHeaderOnly(MessageType::DriverQuit); }

HubMessage ClientDriver::buildDriverTextMsg(const char* text)
{
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    HubMessage message = allocMessage(MessageType::DriverText52, static_cast<uint32_t>(length));
    if (message && length != 0)
        std::memcpy(message.get() + kMessageHeaderSize, text, length);
    return message;
}

HubMessage ClientDriver::buildSetDebugLevelMsg(uint8_t level, const wxString& text)
{
    return buildSetDebugLevel(level, std::string(text.utf8_str()));
}
