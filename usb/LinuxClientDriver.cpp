#include "usb/LinuxClientDriver.h"

#include "app/EventBus.h"
#include "app/EventPayloads.h"
#include "app/Utf8Text.h"
#include "hub/MessageFormat.h"
#include "usb/HubTransferMessages.h"

#include <wx/log.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void logRecord(wxLogLevel level, const char* function, const wxString& text)
{
    wxLogger(level, __FILE__, __LINE__, function, "LinuxClientDriver").Log("%s", text);
}

void logError(const char* function, const wxString& text) { logRecord(wxLOG_Error, function, text); }

// A text of ours with "error %lu (%s)" filled from the error number.
wxString withError(const char* format, int error)
{
    return wxString::Format(format, static_cast<unsigned long>(error), strerror(error));
}

// The abstract address of the local listener: the family, a zero byte, the name.
socklen_t listenerAddress(const std::string& name, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    const size_t length = name.size() < sizeof(address->sun_path) - 1 ? name.size() : sizeof(address->sun_path) - 1;
    std::memcpy(address->sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// One receive of exactly size bytes; the count received, or -1 with errno.
long receiveAll(int fd, void* bytes, size_t size)
{
    errno = 0;
    return ::recv(fd, bytes, size, MSG_WAITALL);
}

constexpr int32_t malformedReplyStatus = -EPROTO;

} // namespace

LinuxClientDriver::LinuxClientDriver(HubSender* hubs, const std::atomic<bool>* traceMsgs, VhciPlatform* vhci_,
                                     const std::string& listenerName_)
    : ClientDriver(hubs, traceMsgs), vhci(vhci_), listenerName(listenerName_)
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    // The application stops the bridge first; this covers any other owner.
    stop();
}

// ---- lifecycle ----

bool LinuxClientDriver::start()
{
    if (usbipServerThread || stopped)
        return false;
    if (!startUSBIPServer())
        return false;
    driverTxThread = std::make_unique<boost::thread>([this] { driverTxThreadRoutine(); });
    return true;
}

bool LinuxClientDriver::startUSBIPServer()
{
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        logError("startUSBIPServer", withError("Creating socket for unix domain server, error %lu (%s)", errno));
        return false;
    }
    // A file system entry of the name would only confuse; the address is abstract.
    ::unlink(listenerName.c_str());
    sockaddr_un address;
    const socklen_t length = listenerAddress(listenerName, &address);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        logError("startUSBIPServer", withError("bind unix domain socket server, error %lu (%s)", errno));
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    if (::listen(listenFd, 5) != 0) {
        logError("startUSBIPServer", withError("listen unix domain socket server, error %lu (%s)", errno));
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    usbipServerThread = std::make_unique<boost::thread>([this] { usbipServerThreadRoutine(); });
    return true;
}

void LinuxClientDriver::usbipServerThreadRoutine()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            // Stop shuts the listener down to end this thread: no record then.
            if (!stopped)
                logError("usbipServerThreadRoutine",
                         withError("accept unix domain socket server failed, error %lu (%s)", errno));
            return;
        }
        auto socket = std::make_shared<UsbipSocket>(fd);
        {
            std::lock_guard<std::mutex> lock(socketsMutex);
            readerSockets.insert(socket);
        }
        readerThreads.create_thread([this, socket] { usbipRxThreadRoutine(socket); });
    }
}

void LinuxClientDriver::stop()
{
    if (stopped)
        return;
    stopped = true;
    if (!driverTxThread && !usbipServerThread)
        return; // never started: no thread, no listener
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex);
        for (const uint64_t key : boundDevices)
            driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, static_cast<uint32_t>(key)),
                        static_cast<uint16_t>(key >> 32));
        boundDevices.clear();
    }
    driverTxPut(buildDriverQuitMsg(), 0);

    // On Linux closing a listener does not end a waiting accept; shutting it down does.
    if (listenFd >= 0)
        ::shutdown(listenFd, SHUT_RDWR);
    if (usbipServerThread)
        usbipServerThread->join();
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    if (driverTxThread)
        driverTxThread->join();
    // Every device is detached now; a connection the controller still holds
    // (a failed detach) would keep its reader waiting, so end them all.
    {
        std::lock_guard<std::mutex> lock(socketsMutex);
        for (const auto& socket : readerSockets)
            socket->shutdown();
    }
    readerThreads.join_all();
}

void LinuxClientDriver::handleSetDebugLevel(wxThreadEvent& event)
{
    if (const auto* request = EventBus::payload<SetDebugLevelEvent>(event))
        vhci->setDebugLevel(request->debugOn, request->marker);
}

// ---- the transmit thread ----

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        std::unique_ptr<BridgeQueueItem> item = driverTxBlockingTake();
        uint8_t* message = item->message;
        const auto type = static_cast<MessageType>(messageType(message));
        if (type == MessageType::DriverQuit) {
            freeMessage(message);
            return;
        }
        if (type == MessageType::BindAck) {
            HubTransferMessages::BindAck ack;
            if (!HubTransferMessages::readBindAck(message, &ack)) {
                logError("driverTxThreadRoutine",
                         wxString::Format("Bind answer for device %u is too short, the device is not attached",
                                          messageDeviceAddress(message)));
                EventBus::post(ThreadEventId::PerformStopUsingDevice,
                               std::make_unique<QualifiedAddressEvent>(messageDeviceAddress(message), item->hubSlot));
            } else if (ack.deviceSpeed == 3) {
                refuseSuperSpeedDevice(message, item->hubSlot, ack.deviceName);
            } else {
                handleBindAckMsg(message, item->hubSlot);
            }
        } else if (type == MessageType::DeviceUnbindAck) {
            handleDeviceUnbindAckMsg(message, item->hubSlot);
        } else {
            translateToUSBIP(message, item->hubSlot);
        }
        freeMessage(message);
    }
}

void LinuxClientDriver::refuseSuperSpeedDevice(const uint8_t* message, uint16_t hubSlot, const std::string& deviceName)
{
    const wxString name = decodeCutUtf8(deviceName.data(), deviceName.size());
    logRecord(wxLOG_Message, "driverTxThreadRoutine",
              wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port", name));
    EventBus::post(ThreadEventId::PerformStopUsingDevice,
                   std::make_unique<QualifiedAddressEvent>(messageDeviceAddress(message), hubSlot));
    EventBus::post(
        ThreadEventId::DisplayMessageBox,
        std::make_unique<MessageBoxEvent>(
            wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before using.", name),
            260));
}

void LinuxClientDriver::handleBindAckMsg(const uint8_t* message, uint16_t hubSlot)
{
    const uint32_t deviceAddress = messageDeviceAddress(message);
    if (bindDevice(message, hubSlot) < 0) {
        EventBus::post(ThreadEventId::PerformStopUsingDevice,
                       std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
        return;
    }
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    boundDevices.insert(boundKey(hubSlot, deviceAddress));
}

int LinuxClientDriver::bindDevice(const uint8_t* message, uint16_t hubSlot)
{
    HubTransferMessages::BindAck ack;
    if (!HubTransferMessages::readBindAck(message, &ack))
        return -1;
    const uint32_t deviceAddress = messageDeviceAddress(message);
    const int port = usbip_vhci_get_free_port();
    if (port < 0)
        return port;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logError("bindDevice", withError("socket create failed, error %lu (%s)", errno));
        return -1;
    }
    sockaddr_un address;
    const socklen_t length = listenerAddress(listenerName, &address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        logError("bindDevice", withError("connect failed, error %lu (%s)", errno));
        ::close(fd);
        return -1;
    }
    const uint32_t speed = ack.deviceSpeed == 0 ? 1 : ack.deviceSpeed == 1 ? 2 : 3;
    // Without a free compressed address the kernel would name the device by a
    // number that leads nowhere (or to another device): no attach.
    const uint8_t devid = compressAddress(deviceAddress, hubSlot);
    if (devid == 0) {
        ::close(fd);
        return -1;
    }

    // The record exists before the kernel can send the device's first request.
    const uint64_t key = boundKey(hubSlot, deviceAddress);
    {
        auto record = std::make_unique<DeviceRecord>();
        record->port = static_cast<uint32_t>(port);
        record->descriptors.assign(ack.descriptors, ack.descriptors + DeviceRecord::descriptorBytes);
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        deviceRecords[key] = std::move(record);
    }
    if (usbip_vhci_attach_device(static_cast<uint8_t>(port), fd, devid, speed) < 0) {
        logError("bindDevice", wxString::Format("Error attaching remote device %u to vhci_hcd virtual port %d",
                                                deviceAddress, port));
        takeDeviceRecord(deviceAddress, hubSlot);
        ::close(fd);
        return -1;
    }
    // The controller holds its own reference to the socket.
    ::close(fd);
    return port;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t hubSlot)
{
    const uint32_t deviceAddress = messageDeviceAddress(message);
    if (std::unique_ptr<DeviceRecord> record = takeDeviceRecord(deviceAddress, hubSlot)) {
        if (usbip_vhci_detach_device(record->port) < 0)
            logError("handleDeviceUnbindAckMsg", "Failed to detach device from vhci_hcd");
    }
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    boundDevices.erase(boundKey(hubSlot, deviceAddress));
}

std::unique_ptr<DeviceRecord> LinuxClientDriver::takeDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (it == deviceRecords.end())
        return nullptr;
    std::unique_ptr<DeviceRecord> record = std::move(it->second);
    deviceRecords.erase(it);
    return record;
}

void LinuxClientDriver::setConfigurationValue(uint32_t deviceAddress, uint16_t hubSlot, uint32_t value)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (it != deviceRecords.end())
        it->second->configurationValue = value;
}

bool LinuxClientDriver::hasDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    return deviceRecords.count(boundKey(hubSlot, deviceAddress)) != 0;
}

size_t LinuxClientDriver::pendingRequestCount()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingRequests.size();
}

size_t LinuxClientDriver::readerCount()
{
    std::lock_guard<std::mutex> lock(socketsMutex);
    return readerSockets.size();
}

// ---- the controller's files ----

int LinuxClientDriver::usbip_vhci_get_free_port()
{
    std::string text;
    const VhciPlatform::Io io = vhci->readStatus(&text, 2048);
    if (io.outcome == VhciPlatform::Io::Outcome::OpenFailed) {
        logError("usbip_vhci_get_free_port",
                 wxString::Format("Error %lu determining port, make sure the usbip kernel module is loaded",
                                  static_cast<unsigned long>(io.error)));
        return -1;
    }
    if (!io.ok() || text.empty()) {
        logError("usbip_vhci_get_free_port",
                 wxString::Format("Error %lu reading free virtual port", static_cast<unsigned long>(io.error)));
        return -1;
    }
    const auto column = [](const std::string& line, size_t from) {
        return from < line.size() ? std::atoi(line.substr(from, 3).c_str()) : 0;
    };
    bool header = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        if (header) {
            header = false;
            continue;
        }
        if (column(line, 4) != 4)
            continue;
        const int port = column(line, 0);
        if (port == -1)
            break;
        // The attach line takes ports 0 to 255 only.
        if (port >= 0 && port <= 255)
            return port;
    }
    logError("usbip_vhci_get_free_port",
             "There are no more available free ports on this client. Try disconnecting an existing device");
    return -1;
}

int LinuxClientDriver::usbip_vhci_attach_device(uint8_t port, int sockfd, uint32_t devid, uint32_t speed)
{
    const std::string line(wxString::Format("%u %d %u %u", static_cast<unsigned>(port), sockfd, devid, speed).utf8_str());
    const VhciPlatform::Io io = vhci->writeAttach(line);
    if (io.outcome == VhciPlatform::Io::Outcome::OpenFailed) {
        logError("usbip_vhci_attach_device",
                 wxString::Format("Open error %lu while attaching device to the virtual host controller",
                                  static_cast<unsigned long>(io.error)));
        return -1;
    }
    if (!io.ok()) {
        logError("usbip_vhci_attach_device",
                 wxString::Format("Write error %lu while attaching device to the virtual host controller",
                                  static_cast<unsigned long>(io.error)));
        return -1;
    }
    return 0;
}

int LinuxClientDriver::usbip_vhci_detach_device(uint32_t port)
{
    const std::string line(wxString::Format("%u", port).utf8_str());
    const VhciPlatform::Io io = vhci->writeDetach(line);
    if (io.outcome == VhciPlatform::Io::Outcome::OpenFailed) {
        logError("usbip_vhci_detach_device",
                 wxString::Format("Open error %lu when detaching device from virtual host controller",
                                  static_cast<unsigned long>(io.error)));
        return -1;
    }
    if (!io.ok()) {
        logError("usbip_vhci_detach_device",
                 wxString::Format("Write error %lu when detaching device from virtual host controller",
                                  static_cast<unsigned long>(io.error)));
        return -1;
    }
    return 0;
}

// ---- the readers: USB/IP requests to hub messages ----

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<UsbipSocket> socket)
{
    bool keepReading = true;
    while (keepReading) {
        uint8_t raw[UsbipCodec::headerSize];
        const long got = receiveAll(socket->fd(), raw, sizeof(raw));
        if (got < 0) {
            logError("usbipRxThreadRoutine", withError("Receive usbip header failed, error %lu (%s)", errno));
            break;
        }
        if (static_cast<size_t>(got) < sizeof(raw)) {
            if (errno != 0)
                logError("usbipRxThreadRoutine", withError("Received partial usbip header, error %lu (%s)", errno));
            break;
        }
        UsbipHeader header;
        const UsbipParseStatus status = UsbipCodec::parseHeader(raw, sizeof(raw), &header);
        if (status == UsbipParseStatus::UnknownCommand) {
            logError("usbipRxThreadRoutine", wxString::Format("Unknown usbip header.base.command %u ", header.command));
            continue;
        }
        if (status != UsbipParseStatus::Ok) {
            // The bytes that follow cannot be known: the stream is lost.
            logError("usbipRxThreadRoutine",
                     wxString::Format("Invalid usbip request %u, ending the connection", header.seqnum));
            break;
        }
        if (header.command == USBIP_CMD_UNLINK) {
            translateUnlinkSubmitToQuillbridge(header, socket);
            continue;
        }

        const size_t outLength = UsbipCodec::outDataLength(header);
        const size_t isoBytes = UsbipCodec::isoDescriptorBytes(header);
        std::vector<uint8_t> data(outLength + isoBytes);
        const bool iso = header.numberOfPackets != 0;
        if (outLength != 0) {
            const long n = receiveAll(socket->fd(), data.data(), outLength);
            if (n < 0) {
                logError("usbipRxThreadRoutine",
                         withError(iso ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                                       : "Receive submit usbip out data failed, error %lu (%s)",
                                   errno));
                break;
            }
            if (static_cast<size_t>(n) < outLength) {
                logError("usbipRxThreadRoutine",
                         withError(iso ? "Received partial usbip (iso out) data, error %lu (%s)"
                                       : "Received partial usbip out data, error %lu (%s)",
                                   errno));
                break;
            }
        }
        if (isoBytes != 0) {
            const long n = receiveAll(socket->fd(), data.data() + outLength, isoBytes);
            if (n < 0) {
                logError("usbipRxThreadRoutine",
                         withError("Receive submit usbip (iso in packet setup) data failed, error %lu (%s)", errno));
                break;
            }
            if (static_cast<size_t>(n) < isoBytes) {
                logError("usbipRxThreadRoutine",
                         withError("Received partial usbip (iso packet setup) data, error %lu (%s)", errno));
                break;
            }
        }
        UsbipSubmitPayload payload;
        if (UsbipCodec::parseSubmitPayload(header, data.data(), data.size(), &payload) != UsbipParseStatus::Ok) {
            logError("usbipRxThreadRoutine",
                     wxString::Format("Invalid isochronous packets in usbip request %u", header.seqnum));
            continue;
        }
        keepReading = translateCmdSubmitToQuillbridge(header, payload, socket);
    }
    {
        std::lock_guard<std::mutex> lock(socketsMutex);
        readerSockets.erase(socket);
    }
    // Nothing can be answered on this connection any more; the descriptor is
    // closed when the last request that holds it is gone.
    dropPendingRequestsOf(socket.get());
}

bool LinuxClientDriver::translateCmdSubmitToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                        const std::shared_ptr<UsbipSocket>& socket)
{
    const uint8_t pipeType = getEndpointType(header.devid, header.direction, header.ep);
    switch (pipeType) {
    case PipeControl:
        return translateUSBIPCtrlRequestToQuillbridge(header, payload, socket);
    case PipeIsochronous:
        return translateUSBIPIsoRequestToQuillbridge(header, payload, socket);
    case PipeInterrupt:
    case PipeBulk:
        return translateUSBIPBulkIntRequestToQuillbridge(header, payload, pipeType, socket);
    default:
        if (wxLog::GetVerbose())
            logRecord(wxLOG_Info, "translateCmdSubmitToQuillbridge",
                      wxString::Format("Unknown endpoint type for device %u, ep %u", header.devid, header.ep));
        return true;
    }
}

uint8_t LinuxClientDriver::getEndpointType(uint32_t devid, uint32_t direction, uint32_t ep)
{
    if (ep == 0)
        return PipeControl;
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    uint32_t deviceAddress = 0;
    const uint16_t hubSlot = decompressAddress(devid, &deviceAddress);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (hubSlot == 0 || it == deviceRecords.end())
        return PipeUnknown;
    DeviceRecord& record = *it->second;
    const auto endpoint = static_cast<uint8_t>((direction << 7) | (ep & 0x0f));
    const auto cached = record.endpointTypes.find(endpoint);
    if (cached != record.endpointTypes.end())
        return cached->second;
    const uint8_t type = HubTransferMessages::findEndpointType(record.configurationValue, record.descriptors.data(),
                                                              record.descriptors.size(), endpoint);
    if (type != PipeUnknown)
        record.endpointTypes[endpoint] = type;
    return type;
}

void LinuxClientDriver::registerAndRelay(uint64_t tag, std::unique_ptr<PendingUrb> pending, uint8_t* message)
{
    if (message == nullptr)
        return;
    const uint16_t hubSlot = pending->hubSlot;
    if (hubSlot == 0) {
        // A device id without a qualified address: no hub would ever answer.
        freeMessage(message);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingRequests[tag] = std::move(pending);
    }
    handleDriverRxMsg(message, hubSlot);
}

namespace {

std::unique_ptr<PendingUrb> makePending(const UsbipHeader& header, const std::shared_ptr<UsbipSocket>& socket,
                                        uint16_t hubSlot, uint32_t deviceAddress)
{
    auto pending = std::make_unique<PendingUrb>();
    pending->header = header;
    pending->replySocket = socket;
    pending->hubSlot = hubSlot;
    pending->deviceAddress = deviceAddress;
    return pending;
}

} // namespace

bool LinuxClientDriver::translateUSBIPCtrlRequestToQuillbridge(const UsbipHeader& header,
                                                               const UsbipSubmitPayload& payload,
                                                               const std::shared_ptr<UsbipSocket>& socket)
{
    const UsbipSetup setup = UsbipCodec::parseSetup(header.setup);
    if (setup.bmRequestType == 0x00 && setup.bRequest == 5) {
        // SET_ADDRESS: the hub's device has its address already.
        UsbipRetSubmit reply;
        reply.seqnum = header.seqnum;
        reply.devid = header.devid;
        reply.direction = header.direction;
        reply.ep = header.ep;
        const auto bytes = UsbipCodec::buildRetSubmit(reply);
        errno = 0;
        const long sent = socket->send(bytes.data(), bytes.size());
        if (sent < 0) {
            logError("translateUSBIPCtrlRequestToQuillbridge",
                     withError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)", errno));
            return false;
        }
        if (static_cast<size_t>(sent) < bytes.size()) {
            logError("translateUSBIPCtrlRequestToQuillbridge",
                     withError("Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)", errno));
            return false;
        }
        return true;
    }
    uint32_t deviceAddress = 0;
    const uint16_t hubSlot = decompressAddress(header.devid, &deviceAddress);
    uint8_t* message = nullptr;
    if (setup.bmRequestType == 0x02 && setup.bRequest == 1 && setup.wValue == 0)
        message = HubTransferMessages::buildClearHalt(header, deviceAddress);
    else
        message = HubTransferMessages::buildControlTransfer(header, deviceAddress, payload.outData, payload.outLength);
    registerAndRelay(header.seqnum, makePending(header, socket, hubSlot, deviceAddress), message);
    return true;
}

bool LinuxClientDriver::translateUSBIPBulkIntRequestToQuillbridge(const UsbipHeader& header,
                                                                  const UsbipSubmitPayload& payload, uint8_t pipeType,
                                                                  const std::shared_ptr<UsbipSocket>& socket)
{
    uint32_t deviceAddress = 0;
    const uint16_t hubSlot = decompressAddress(header.devid, &deviceAddress);
    uint8_t* message = HubTransferMessages::buildBulkInterruptTransfer(header, deviceAddress, pipeType,
                                                                      payload.outData, payload.outLength);
    registerAndRelay(header.seqnum, makePending(header, socket, hubSlot, deviceAddress), message);
    return true;
}

bool LinuxClientDriver::translateUSBIPIsoRequestToQuillbridge(const UsbipHeader& header,
                                                              const UsbipSubmitPayload& payload,
                                                              const std::shared_ptr<UsbipSocket>& socket)
{
    uint32_t deviceAddress = 0;
    const uint16_t hubSlot = decompressAddress(header.devid, &deviceAddress);
    uint8_t* message = HubTransferMessages::buildIsochronousTransfer(header, deviceAddress, payload.isoPackets,
                                                                    payload.outData, payload.outLength);
    auto pending = makePending(header, socket, hubSlot, deviceAddress);
    if (payload.isoDescriptors != nullptr)
        pending->isoDescriptors.assign(payload.isoDescriptors, payload.isoDescriptors + payload.isoDescriptorBytes);
    registerAndRelay(header.seqnum, std::move(pending), message);
    return true;
}

bool LinuxClientDriver::translateUnlinkSubmitToQuillbridge(const UsbipHeader& header,
                                                           const std::shared_ptr<UsbipSocket>& socket)
{
    uint32_t direction = 0;
    uint32_t ep = 0;
    if (findPendingUrb(header.unlinkSeqnum, &direction, &ep)) {
        const uint64_t tag = uint64_t{abortCounter.fetch_add(1)} << 32;
        uint32_t deviceAddress = 0;
        const uint16_t hubSlot = decompressAddress(header.devid, &deviceAddress);
        uint8_t* message = HubTransferMessages::buildAbortEndpoint(
            tag, deviceAddress, static_cast<uint8_t>((direction << 7) | (ep & 0x0f)));
        registerAndRelay(tag, makePending(header, socket, hubSlot, deviceAddress), message);
        return true;
    }
    const auto bytes = UsbipCodec::buildRetUnlink(header.seqnum, header.devid, header.direction, header.ep, 0);
    errno = 0;
    const long sent = socket->send(bytes.data(), bytes.size());
    if (sent < 0) {
        if (errno != EBADF)
            logError("translateUnlinkSubmitToQuillbridge",
                     withError("Send manual RET_UNLINK to vhci_hcd failed, error %lu (%s)", errno));
    } else if (static_cast<size_t>(sent) < bytes.size() && errno != 0) {
        logError("translateUnlinkSubmitToQuillbridge",
                 withError("Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)", errno));
    }
    logError("translateUnlinkSubmitToQuillbridge",
             wxString::Format("No pending packet for unlink seqnum %d", static_cast<int>(header.unlinkSeqnum)));
    return true;
}

bool LinuxClientDriver::findPendingUrb(uint64_t tag, uint32_t* direction, uint32_t* ep)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto it = pendingRequests.find(tag);
    if (it == pendingRequests.end())
        return false;
    *direction = it->second->header.direction;
    *ep = it->second->header.ep;
    return true;
}

std::unique_ptr<PendingUrb> LinuxClientDriver::takePendingUrb(uint64_t tag, uint16_t hubSlot)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto it = pendingRequests.find(tag);
    // A hub answers only its own requests.
    if (it == pendingRequests.end() || it->second->hubSlot != hubSlot)
        return nullptr;
    std::unique_ptr<PendingUrb> pending = std::move(it->second);
    pendingRequests.erase(it);
    return pending;
}

void LinuxClientDriver::dropPendingRequestsOf(const UsbipSocket* socket)
{
    std::vector<std::unique_ptr<PendingUrb>> dropped; // destroyed after the lock
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
        if (it->second->replySocket.get() == socket) {
            dropped.push_back(std::move(it->second));
            it = pendingRequests.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- the transmit thread: hub replies to USB/IP ----

void LinuxClientDriver::translateToUSBIP(const uint8_t* message, uint16_t hubSlot)
{
    const std::unique_ptr<PendingUrb> pending = takePendingUrb(getU64(message + 17), hubSlot);
    if (!pending)
        return;
    const auto type = static_cast<MessageType>(messageType(message));
    const bool isUnlink = pending->header.command == USBIP_CMD_UNLINK;
    switch (type) {
    case MessageType::ControlTransferReply:
    case MessageType::BulkInterruptTransferReply:
        if (!isUnlink) {
            translateBulkIntCtlToUSBIP(*pending, message, hubSlot);
            return;
        }
        break;
    case MessageType::ClearHaltReply:
        if (!isUnlink) {
            translateClearHaltToUSBIP(*pending, message);
            return;
        }
        break;
    case MessageType::AbortEndpointReply:
        if (isUnlink) {
            translateAbortEpToUSBIP(*pending);
            return;
        }
        break;
    case MessageType::IsochronousTransferReply:
        if (!isUnlink) {
            translateIsoToUSBIP(*pending, message);
            return;
        }
        break;
    default:
        break;
    }
    logError("translateToUSBIP", wxString::Format("Unexpected msg->type %u response to usbip request",
                                                  static_cast<unsigned>(messageType(message))));
}

bool LinuxClientDriver::sendReplyPart(const char* function, UsbipSocket& socket, const void* bytes, size_t size,
                                      const char* failedText, const char* partialText)
{
    errno = 0;
    const long sent = socket.send(bytes, size);
    if (sent < 0) {
        if (errno != EBADF)
            logError(function, withError(failedText, errno));
        return false;
    }
    if (static_cast<size_t>(sent) < size) {
        if (errno != 0)
            logError(function, withError(partialText, errno));
        return false;
    }
    return true;
}

namespace {

// The devid is the request's own: the number the kernel gave the device. Taking
// it again from the address table could hand a lost hub's device a new number.
UsbipRetSubmit retSubmitFor(const PendingUrb& pending)
{
    UsbipRetSubmit reply;
    reply.seqnum = pending.header.seqnum;
    reply.devid = pending.header.devid;
    reply.direction = pending.header.direction;
    reply.ep = pending.header.ep;
    return reply;
}

// The reply's length fits the kernel's buffer for the request, and an IN
// reply holds the data it announces.
bool fitsRequest(const PendingUrb& pending, const HubTransferMessages::TransferReply& result)
{
    const uint32_t buffer =
        pending.header.transferBufferLength > 0 ? static_cast<uint32_t>(pending.header.transferBufferLength) : 0;
    if (result.actualLength > buffer)
        return false;
    return pending.header.direction != 1 || result.actualLength <= result.heldBytes;
}

} // namespace

bool LinuxClientDriver::sendFailedReply(const PendingUrb& pending, const uint8_t* message)
{
    logError("translateToUSBIP", wxString::Format("Malformed reply %u from the hub to usbip request %u",
                                                  static_cast<unsigned>(messageType(message)), pending.header.seqnum));
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = malformedReplyStatus;
    const size_t packets = pending.isoDescriptors.size() / UsbipCodec::isoDescriptorSize;
    reply.numberOfPackets = static_cast<int32_t>(packets);
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    if (!sendReplyPart("sendFailedReply", *pending.replySocket, bytes.data(), bytes.size(),
                       "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                       "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)"))
        return false;
    if (packets == 0)
        return true;
    std::vector<UsbipCodec::IsoResult> results(packets, UsbipCodec::IsoResult{0, malformedReplyStatus});
    std::vector<uint8_t> descriptors;
    UsbipCodec::buildRetIsoPackets(pending.isoDescriptors.data(), pending.isoDescriptors.size(), results,
                                   &descriptors);
    return sendReplyPart("sendFailedReply", *pending.replySocket, descriptors.data(), descriptors.size(),
                         "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)",
                         "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)");
}

bool LinuxClientDriver::translateBulkIntCtlToUSBIP(const PendingUrb& pending, const uint8_t* message,
                                                   uint16_t hubSlot)
{
    const bool control = messageType(message) == toByte(MessageType::ControlTransferReply);
    HubTransferMessages::TransferReply result;
    const bool read = control ? HubTransferMessages::readControlReply(message, &result)
                              : HubTransferMessages::readBulkInterruptReply(message, &result);
    if (!read || !fitsRequest(pending, result))
        return sendFailedReply(pending, message);
    if (control && result.status == 0) {
        const UsbipSetup setup = UsbipCodec::parseSetup(pending.header.setup);
        if (setup.bmRequestType == 0x00 && setup.bRequest == 9 && setup.wIndex == 0 && setup.wLength == 0)
            setConfigurationValue(pending.deviceAddress, hubSlot, setup.wValue);
    }
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    reply.actualLength = static_cast<int32_t>(result.actualLength);
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    if (!sendReplyPart("translateBulkIntCtlToUSBIP", *pending.replySocket, bytes.data(), bytes.size(),
                       "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                       "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)"))
        return false;
    if (pending.header.direction == 1 && result.actualLength != 0)
        return sendReplyPart("translateBulkIntCtlToUSBIP", *pending.replySocket, result.data, result.actualLength,
                             "Failed to send retSubmit IN data, error %lu (%s)",
                             "Failed to send entire retSubmit IN data, error %lu (%s)");
    return true;
}

bool LinuxClientDriver::translateClearHaltToUSBIP(const PendingUrb& pending, const uint8_t* message)
{
    HubTransferMessages::TransferReply result;
    if (!HubTransferMessages::readClearHaltReply(message, &result))
        return sendFailedReply(pending, message);
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    return sendReplyPart("translateClearHaltToUSBIP", *pending.replySocket, bytes.data(), bytes.size(),
                         "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
                         "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)");
}

bool LinuxClientDriver::translateAbortEpToUSBIP(const PendingUrb& pending)
{
    const auto bytes = UsbipCodec::buildRetUnlink(pending.header.seqnum, pending.header.devid,
                                                  pending.header.direction, pending.header.ep, 0);
    return sendReplyPart("translateAbortEpToUSBIP", *pending.replySocket, bytes.data(), bytes.size(),
                         "Send RET_UNLINK (ABORT EP ACK) to vhci_hcd failed, error %lu (%s)",
                         "Partial RET_UNLINK (ABORT EP ACK) sent to vhci_hcd, error %lu (%s)");
}

bool LinuxClientDriver::translateIsoToUSBIP(const PendingUrb& pending, const uint8_t* message)
{
    const size_t packets = pending.isoDescriptors.size() / UsbipCodec::isoDescriptorSize;
    HubTransferMessages::TransferReply result;
    if (!HubTransferMessages::readIsochronousReply(message, packets, &result)
        || !fitsRequest(pending, result))
        return sendFailedReply(pending, message);
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    reply.actualLength = static_cast<int32_t>(result.actualLength);
    reply.startFrame = result.startFrame;
    reply.numberOfPackets = static_cast<int32_t>(packets);
    reply.errorCount = result.errorCount;
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    if (!sendReplyPart("translateIsoToUSBIP", *pending.replySocket, bytes.data(), bytes.size(),
                       "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)",
                       "Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)"))
        return false;
    if (result.actualLength > 0 && pending.header.direction == 1
        && !sendReplyPart("translateIsoToUSBIP", *pending.replySocket, result.data, result.actualLength,
                          "Send RET_SUBMIT (ISO_ACK data) to vhci_hcd failed, error %lu (%s)",
                          "Partial RET_SUBMIT (ISO_ACK data) sent to vhci_hcd, error %lu (%s)"))
        return false;
    if (packets == 0)
        return true;
    std::vector<uint8_t> descriptors;
    if (!UsbipCodec::buildRetIsoPackets(pending.isoDescriptors.data(), pending.isoDescriptors.size(), result.packets,
                                        &descriptors))
        return false;
    return sendReplyPart("translateIsoToUSBIP", *pending.replySocket, descriptors.data(), descriptors.size(),
                         "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)",
                         "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)");
}
