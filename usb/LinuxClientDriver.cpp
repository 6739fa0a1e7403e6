/*
 * Bridges the kernel's USB/IP virtual host controller (vhci_hcd) and the hub connections, in both
 * directions. A transmit thread takes hub messages from the queue. Bind answers attach a device by
 * handing one end of a socket pair to the controller, unbind answers detach it, and the rest are
 * transfer replies. Each attached device gets a reader thread that turns USB/IP requests on the
 * bridge's end into hub messages, records them as pending under their tag, and relays them.
 * Replies, from the transmit thread or a hub connection's reader, take their pending entry and
 * write RET_SUBMIT or RET_UNLINK under the socket's write lock. Device records, pending requests,
 * reader sockets and threads, bound devices, and the stop flag with its reply count each have
 * their own mutex; stop unbinds, quits the transmit thread, ends the readers, then waits for
 * replies in flight.
 */
#include "usb/LinuxClientDriver.h"

#include "usb/UsbipStreamReader.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "core/ThreadLog.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"
#include "wire/MessageFormat.h"
#include "wire/HubTransferMessages.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The bridge's own threads log too: their records go through ThreadLog.
void logRecord(wxLogLevel level, const char* function, const wxString& text)
{
    // __FILE__ and __LINE__ here always name this helper, not its caller; the function argument is
    // what tells the records of different callers apart.
    ThreadLog::write(level, __FILE__, __LINE__, function, "LinuxClientDriver", text);
}

// Every error record of this file goes through here at wxLOG_Error, tagged with the caller's
// function name.
void logError(const char* function, const wxString& text) { logRecord(wxLOG_Error, function, text); }

// A text of ours with "error %lu (%s)" filled from the error number.
wxString withError(const char* format, int error)
{
    // The format must hold %lu before %s, in that order. For example, error 32 with "socket create
    // failed, error %lu (%s)" gives "socket create failed, error 32 (" followed by strerror's text
    // and ")".
    return wxString::Format(format, static_cast<unsigned long>(error), strerror(error));
}

// The status a request gets when the hub's reply cannot be read, does not fit the request, or is
// of a type that does not answer it; like the other statuses, it is a negated errno value.
constexpr int32_t malformedReplyStatus = -EPROTO;
// A request for an endpoint the device's descriptors do not have.
constexpr int32_t noEndpointStatus = -EPIPE;
// A request for no device of this connection, or whose hub is gone.
constexpr int32_t noDeviceStatus = -ENODEV;
// A request that cannot travel in one hub message.
constexpr int32_t tooLargeStatus = -EOVERFLOW;
// A request still waiting when its device goes.
constexpr int32_t shutdownStatus = -ESHUTDOWN;

// The base pointer of an iovec is not const, so the const is cast away; the parts built here are
// only ever passed to writeReply.
iovec part(const void* bytes, size_t size) { return iovec{const_cast<void*>(bytes), size}; }

} // namespace

// hubs and traceMsgs go to ClientDriver; vhci is used for the controller's status, attach, detach
// and debug level, and is kept as given.
LinuxClientDriver::LinuxClientDriver(HubSender* hubs, const std::atomic<bool>* traceMsgs, VhciPlatform* vhci_)
    : ClientDriver(hubs, traceMsgs), vhci(vhci_)
{
}

// stop returns at once when it has run already, so calling it here after the application's own
// stop does nothing more.
LinuxClientDriver::~LinuxClientDriver()
{
    // The application stops the bridge first; this covers any other owner.
    stop();
}

// ---- lifecycle ----

bool LinuxClientDriver::start()
{
    // Nothing in this file clears stopped, so a stopped bridge cannot be started again, and a
    // second start while the thread exists is refused.
    if (driverTxThread || stopped)
        return false;
    // The thread runs until it takes the DriverQuit message that stop queues.
    driverTxThread = std::make_unique<boost::thread>([this] { driverTxThreadRoutine(); });
    return true;
}

// Each attached device has one reader thread, keyed by its id in readerThreads. A reader that ends
// pushes its own id to endedReaders as its last step, so the next call here, or stop, joins it.
void LinuxClientDriver::startReader(const std::shared_ptr<UsbipSocket>& socket)
{
    // The threads of readers that have ended are joined first: an ended
    // thread that nobody joins keeps its stack.
    std::vector<std::unique_ptr<boost::thread>> ended;
    {
        std::lock_guard<std::mutex> lock(socketsMutex);
        // An id whose thread is no longer in the table is skipped; either way the id list is
        // emptied.
        for (const boost::thread::id& id : endedReaders) {
            const auto it = readerThreads.find(id);
            if (it != readerThreads.end()) {
                ended.push_back(std::move(it->second));
                readerThreads.erase(it);
            }
        }
        endedReaders.clear();
    }
    // These threads have already pushed their ids and are finishing. The joins run outside
    // socketsMutex, so other readers can register or end meanwhile.
    for (const auto& thread : ended)
        thread->join();

    // Under the lock, so that the thread is in the table before it can end.
    std::lock_guard<std::mutex> lock(socketsMutex);
    // readerSockets lets stop shut every connection and lets readerSocketOf find a device's
    // socket; the reader erases its own entry when it ends.
    readerSockets.insert(socket);
    // The routine holds the only reference of the thread: the connection can
    // close as soon as it ends.
    auto thread = std::make_unique<boost::thread>([this, socket]() mutable { usbipRxThreadRoutine(std::move(socket)); });
    // The id is read before the thread is moved into the table. The new thread cannot push this id
    // to endedReaders until the lock below is released.
    const boost::thread::id id = thread->get_id();
    // Keyed by thread id, the same value the reader pushes to endedReaders, so the entry can be
    // found and joined.
    readerThreads[id] = std::move(thread);
}

// The order matters. First the stop flag is set, then the bound devices are unbound through the
// queue, the transmit thread quits and is joined, the queue is ended, the readers are shut and
// joined, and finally the hub replies still being written are waited for.
void LinuxClientDriver::stop()
{
    {
        std::lock_guard<std::mutex> lock(repliesMutex);
        // Read and set under repliesMutex, the same lock driverTxReplyFromConnection uses. A hub
        // reply either counts itself in repliesInFlight before this point or sees stopped and
        // gives up, so the final wait covers every reply that got in.
        if (stopped)
            return;
        stopped = true;
    }
    if (driverTxThread) {
        {
            std::lock_guard<std::mutex> lock(boundDevicesMutex);
            // Each bound device gets a DeviceUnbindAck queued ahead of the quit, so the transmit
            // thread detaches them all before it returns. The key is read back as hub slot in the
            // high 32 bits and address in the low: slot 2, address 7 is 0x0000000200000007.
            for (const uint64_t key : boundDevices)
                driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, static_cast<uint32_t>(key)),
                            static_cast<uint16_t>(key >> 32));
            // Cleared under the same lock that handleBindAckMsg holds to insert. A bind that
            // finishes later sees stopped and detaches its device itself.
            boundDevices.clear();
        }
        // The quit goes last in the queue, behind every unbind, on slot 0.
        driverTxPut(buildDriverQuitMsg(), 0);
        // After this join, the transmit thread no longer answers or detaches anything.
        driverTxThread->join();
    }
    // Nothing takes from the queue any more: a hub's sender waiting there goes on.
    endDriverTx();
    // Every device is detached now; a connection the controller still holds
    // (a failed detach) would keep its reader waiting, so end them all.
    std::map<boost::thread::id, std::unique_ptr<boost::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(socketsMutex);
        for (const auto& socket : readerSockets)
            socket->shutdown();
        // The threads are taken out under the lock but joined outside it: each ending reader takes
        // socketsMutex itself to erase its socket and push its id, so joining under the lock would
        // never return.
        threads.swap(readerThreads);
        // Every ended reader's thread is in the swapped map and is joined below, so the id list is
        // no longer needed.
        endedReaders.clear();
    }
    for (const auto& entry : threads)
        entry.second->join();
    // A hub reader that was writing a reply is done with the bridge.
    std::unique_lock<std::mutex> lock(repliesMutex);
    // Returns once every hub reply that passed the stopped check in driverTxReplyFromConnection
    // has finished writing; the Done guard there signals repliesDone.
    repliesDone.wait(lock, [this] { return repliesInFlight == 0; });
}

void LinuxClientDriver::handleSetDebugLevel(wxThreadEvent& event)
{
    // An event without a SetDebugLevelEvent payload does nothing.
    if (const auto* request = EventBus::payload<SetDebugLevelEvent>(event))
        vhci->setDebugLevel(request->debugOn, request->marker);
}

// ---- the transmit thread ----

void LinuxClientDriver::driverTxThreadRoutine()
{
    // The only way out of this loop is the DriverQuit message.
    for (;;) {
        // Blocks until an item is queued. The item owns the message, so message stays valid for
        // this iteration only.
        std::unique_ptr<BridgeQueueItem> item = driverTxBlockingTake();
        const uint8_t* message = item->message.get();
        const auto type = static_cast<MessageType>(messageType(message));
        // Returns without taking what is queued after the quit; stop queues the quit last.
        if (type == MessageType::DriverQuit)
            return;
        if (type == MessageType::BindAck) {
            HubTransferMessages::BindAck ack;
            if (stopped) {
                // The stop has detached the bound devices already: nothing more is attached.
                continue;
            }
            if (connectionClosed(item->connectionSerial)) {
                // Its hub is gone (the slot may have a new hub already): nothing to attach or release.
                logError("driverTxThreadRoutine",
                         wxString::Format("Bind answer for device %u came from a closed hub connection, the device "
                                          "is not attached",
                                          messageDeviceAddress(message)));
            } else if (!HubTransferMessages::readBindAck(message, &ack)) {
                logError("driverTxThreadRoutine",
                         wxString::Format("Bind answer for device %u is too short, the device is not attached",
                                          messageDeviceAddress(message)));
                // A bind answer that cannot be read is refused on its hub slot, so the hub stops
                // using the device and the attach is reported as failed.
                refuseGrant(messageDeviceAddress(message), item->hubSlot);
            } else if (ack.deviceSpeed == 3) {
                // A speed of 3 is reported as a USB 3.0 device and refused; bindDevice never
                // attaches it.
                refuseSuperSpeedDevice(message, item->hubSlot, ack.deviceName);
            } else {
                // The connection serial goes along so that the bind can be checked again after the
                // attach, which takes time.
                handleBindAckMsg(message, item->hubSlot, item->connectionSerial);
            }
        } else if (type == MessageType::DeviceUnbindAck) {
            // Detaches the device and forgets it as bound.
            handleDeviceUnbindAckMsg(message, item->hubSlot);
        } else {
            // Every other message is taken as a reply to a pending USB/IP request; one that
            // matches none is dropped in translateToUSBIP.
            translateToUSBIP(message, item->hubSlot);
        }
    }
}

void LinuxClientDriver::refuseSuperSpeedDevice(const uint8_t* message, uint16_t hubSlot, const std::string& deviceName)
{
    // The device's name comes from the hub and is decoded as UTF-8, then limited by safeText to
    // 256 before it is used in the log and the message box.
    const wxString name = safeText(decodeCutUtf8(deviceName.data(), deviceName.size(), TextEnd::Own), 256);
    logRecord(wxLOG_Message, "driverTxThreadRoutine",
              wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port", name));
    // The grant is refused before the message box is posted, so the hub is told at once.
    refuseGrant(messageDeviceAddress(message), hubSlot);
    EventBus::post(
        ThreadEventId::DisplayMessageBox,
        std::make_unique<MessageBoxEvent>(
            wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before using.", name),
            260));
}

// Posts two events: stop using the device at this address on this hub slot, and a BindAck with
// resultCode attachFailed for whoever handles ThreadEventId::BindAck.
void LinuxClientDriver::refuseGrant(uint32_t deviceAddress, uint16_t hubSlot)
{
    EventBus::post(ThreadEventId::PerformStopUsingDevice,
                   std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
    auto failed = std::make_unique<BindAckEvent>();
    failed->deviceAddress = deviceAddress;
    failed->hubSlot = hubSlot;
    failed->resultCode = BindAckEvent::attachFailed;
    EventBus::post(ThreadEventId::BindAck, std::move(failed));
}

void LinuxClientDriver::handleBindAckMsg(const uint8_t* message, uint16_t hubSlot, long connectionSerial)
{
    const uint32_t deviceAddress = messageDeviceAddress(message);
    // Any failure to attach, whether no port, no socket pair, no compressed address or a rejected
    // attach line, ends in a refused grant.
    if (bindDevice(message, hubSlot) < 0) {
        refuseGrant(deviceAddress, hubSlot);
        return;
    }
    // The closed and stopped checks and the insert all happen under boundDevicesMutex, the lock
    // stop holds while it empties boundDevices, so a device is either unbound by stop or handled
    // here, never both or neither.
    std::unique_lock<std::mutex> lock(boundDevicesMutex);
    // The connection closed while the device was being attached: its release
    // has passed this device by, so it goes now.
    if (connectionClosed(connectionSerial)) {
        // Queued, not handled here: the unbind is handled on this same thread after the items
        // already queued.
        driverTxPut(buildHeaderOnly(MessageType::DeviceUnbindAck, deviceAddress), hubSlot);
        return;
    }
    // The stop has taken the bound devices already (stopped is set before
    // that, and read here under the same lock): this one is detached here.
    if (stopped) {
        // Unlocked first, because handleDeviceUnbindAckMsg takes boundDevicesMutex at its end and
        // std::mutex cannot be locked twice by one thread.
        lock.unlock();
        const HubMessage unbind = buildHeaderOnly(MessageType::DeviceUnbindAck, deviceAddress);
        // If the header cannot be built, nothing is detached here.
        if (unbind)
            handleDeviceUnbindAckMsg(unbind.get(), hubSlot);
        return;
    }
    // Only from here can stop or an unbind answer find the device to detach it.
    boundDevices.insert(boundKey(hubSlot, deviceAddress));
}

// Returns the vhci port the device is on, or a negative value. On every failure path, the UniqueFd
// owners close whichever socket ends are still open.
int LinuxClientDriver::bindDevice(const uint8_t* message, uint16_t hubSlot)
{
    HubTransferMessages::BindAck ack;
    if (!HubTransferMessages::readBindAck(message, &ack))
        return -1;
    const uint32_t deviceAddress = messageDeviceAddress(message);
    // A second grant of an attached device (a second USE, a repeated answer)
    // keeps it on its port.
    const int attached = attachedPort(deviceAddress, hubSlot);
    if (attached >= 0)
        return attached;
    // Negative when the status cannot be read or no port is free.
    const int port = findFreeVhciPort();
    if (port < 0)
        return port;

    // The kernel's end (fd) and the bridge's (ours): a pair no other process can reach.
    int ends[2] = {-1, -1};
    // SOCK_CLOEXEC keeps both ends out of any process this one starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        logError("bindDevice", withError("socket create failed, error %lu (%s)", errno));
        return -1;
    }
    UniqueFd kernelEnd(ends[0]);
    UniqueFd ours(ends[1]);
    const int fd = kernelEnd.get();
    // The hub's speed is mapped for the attach line: 0 gives 1, 1 gives 2, and any other value
    // gives 3.
    const uint32_t speed = ack.deviceSpeed == 0 ? 1 : ack.deviceSpeed == 1 ? 2 : 3;
    // Without a free compressed address the kernel would name the device by a
    // number that leads nowhere (or to another device): no attach.
    const bool numberHeld = hasDeviceRecord(deviceAddress, hubSlot); // by an attached device
    const uint8_t devid = compressAddress(deviceAddress, hubSlot);
    // A devid of 0 means no compressed address was free.
    if (devid == 0)
        return -1;

    // The record exists before the kernel can send the device's first request.
    const uint64_t key = boundKey(hubSlot, deviceAddress);
    {
        auto record = std::make_unique<DeviceRecord>();
        record->port = static_cast<uint32_t>(port);
        record->devid = devid;
        // sockfd is the kernel end's descriptor number in this process; checkPort later compares
        // it with what the controller's status shows for the port.
        record->sockfd = static_cast<uint32_t>(fd);
        // Exactly descriptorBytes are copied from the bind answer; getEndpointType later reads
        // endpoint types from them.
        record->descriptors.assign(ack.descriptors, ack.descriptors + DeviceRecord::descriptorBytes);
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        deviceRecords[key] = std::move(record);
    }
    // The attach writes "port fd devid speed" to the controller, which takes its own reference to
    // the kernel end.
    if (attachToVhciPort(static_cast<uint32_t>(port), fd, devid, speed) < 0) {
        logError("bindDevice", wxString::Format("Error attaching remote device %u to vhci_hcd virtual port %d",
                                                deviceAddress, port));
        // The record made above goes with the failed attach.
        takeDeviceRecord(deviceAddress, hubSlot);
        if (!numberHeld)
            releaseAddress(deviceAddress, hubSlot);
        return -1;
    }
    // The controller holds its own reference to the socket.
    kernelEnd.reset();
    // The bridge's end passes to the UsbipSocket, which the reader thread and every pending
    // request of this device share.
    startReader(std::make_shared<UsbipSocket>(ours.release(), hubSlot, deviceAddress, devid));
    return port;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t hubSlot)
{
    const uint32_t deviceAddress = messageDeviceAddress(message);
    // Without a record there is nothing to detach, but the device still leaves boundDevices below.
    if (std::unique_ptr<DeviceRecord> record = takeDeviceRecord(deviceAddress, hubSlot)) {
        // A port the kernel has let go may hold another device by now.
        switch (checkPort("handleDeviceUnbindAckMsg", *record)) {
        case PortCheck::Holds: {
            // The kernel gives back every request of a port it lets go. An
            // answer before the detach would start a reset of the port that
            // is about to go, so the requests are answered here only when
            // the port stays. A hub's reply that crosses the detach is either
            // written whole before it or finds its request gone after it.
            const std::shared_ptr<UsbipSocket> socket = readerSocketOf(hubSlot, deviceAddress);
            std::unique_lock<std::recursive_mutex> hold;
            if (socket)
                hold = std::unique_lock<std::recursive_mutex>(socket->writeLock());
            // On a failed detach the port keeps the device, so its waiting requests are answered
            // with ESHUTDOWN here, still under the write lock.
            if (detachFromVhciPort(record->port) < 0) {
                logError("handleDeviceUnbindAckMsg", "Failed to detach device from vhci_hcd");
                failPendingRequestsOf(hubSlot, deviceAddress, shutdownStatus);
            } else {
                // A successful detach makes the kernel give the requests back itself, so they are
                // dropped without an answer.
                dropPendingRequestsOf(hubSlot, deviceAddress);
            }
            break;
        }
        case PortCheck::Lost:
            // The kernel has closed the device's connection; its reader drops what is left.
            logRecord(wxLOG_Message, "handleDeviceUnbindAckMsg",
                      wxString::Format("vhci_hcd virtual port %u no longer holds device %u, it is left alone",
                                       record->port, deviceAddress));
            break;
        // The status file could not be read: no detach is tried, and the waiting requests are
        // answered with ESHUTDOWN.
        case PortCheck::Unknown:
            failPendingRequestsOf(hubSlot, deviceAddress, shutdownStatus);
            logError("handleDeviceUnbindAckMsg", "Failed to detach device from vhci_hcd");
            break;
        }
        // The compressed address is released whatever the port check found.
        releaseAddress(deviceAddress, hubSlot);
    }
    // Erased even when there was no record, so stop does not unbind the device again.
    std::lock_guard<std::mutex> lock(boundDevicesMutex);
    boundDevices.erase(boundKey(hubSlot, deviceAddress));
}

// Returns the port from an existing record unless the status shows the port lost it; -1 when there
// is no record or it was lost.
int LinuxClientDriver::attachedPort(uint32_t deviceAddress, uint16_t hubSlot)
{
    // Only port, devid and sockfd are copied, under the lock, so checkPort reads the status file
    // without deviceRecordsMutex held.
    DeviceRecord copy;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex);
        const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
        if (it == deviceRecords.end())
            return -1;
        copy.port = it->second->port;
        copy.devid = it->second->devid;
        copy.sockfd = it->second->sockfd;
    }
    switch (checkPort("bindDevice", copy)) {
    case PortCheck::Lost:
        // The kernel let the port go on its own: the device is attached anew.
        takeDeviceRecord(deviceAddress, hubSlot);
        return -1;
    case PortCheck::Holds:
    case PortCheck::Unknown: // attaching would fail as well
        break;
    }
    logRecord(wxLOG_Message, "bindDevice",
              wxString::Format("Device %u is already attached to vhci_hcd virtual port %u", deviceAddress, copy.port));
    return static_cast<int>(copy.port);
}

// Moves the owned record out of the table; nullptr when the device has none.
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

// Called after a successful SET_CONFIGURATION. Endpoint types depend on the configuration and the
// alternate settings, so both the settings and the type cache are cleared, and getEndpointType
// works them out again.
void LinuxClientDriver::setConfigurationValue(uint32_t deviceAddress, uint16_t hubSlot, uint32_t value)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (it != deviceRecords.end()) {
        it->second->configurationValue = value;
        it->second->alternateSettings.clear();
        it->second->endpointTypes.clear();
    }
}

// Called after a successful SET_INTERFACE; the cache is cleared because an alternate setting can
// change the endpoints' types.
void LinuxClientDriver::setAlternateSetting(uint32_t deviceAddress, uint16_t hubSlot, uint8_t interfaceNumber,
                                            uint8_t alternate)
{
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (it != deviceRecords.end()) {
        it->second->alternateSettings[interfaceNumber] = alternate;
        it->second->endpointTypes.clear();
    }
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

// Linear search over the live readers; nullptr once the device's reader has ended and erased its
// socket.
std::shared_ptr<UsbipSocket> LinuxClientDriver::readerSocketOf(uint16_t hubSlot, uint32_t deviceAddress)
{
    std::lock_guard<std::mutex> lock(socketsMutex);
    for (const auto& socket : readerSockets)
        if (socket->hubSlot() == hubSlot && socket->deviceAddress() == deviceAddress)
            return socket;
    return nullptr;
}

size_t LinuxClientDriver::readerCount()
{
    std::lock_guard<std::mutex> lock(socketsMutex);
    return readerSockets.size();
}

size_t LinuxClientDriver::readerThreadCount()
{
    std::lock_guard<std::mutex> lock(socketsMutex);
    return readerThreads.size();
}

// ---- the controller's files ----

bool LinuxClientDriver::readPorts(const char* function, std::vector<VhciStatus::Port>* ports)
{
    std::vector<std::string> texts;
    // The status can come as several texts; each is parsed, and their ports are joined into one
    // list.
    const VhciPlatform::Io io = vhci->readStatus(&texts);
    // An open failure gets its own record, because the module may not be loaded.
    if (io.outcome == VhciPlatform::Io::Outcome::OpenFailed) {
        logError(function, wxString::Format("Error %lu determining port, make sure the usbip kernel module is loaded",
                                            static_cast<unsigned long>(io.error)));
        return false;
    }
    // A read that gives no text counts as a failure as well.
    if (!io.ok() || texts.empty()) {
        logError(function,
                 wxString::Format("Error %lu reading free virtual port", static_cast<unsigned long>(io.error)));
        return false;
    }
    // The caller's list is cleared only once the read has succeeded, so on failure it is left as
    // it was.
    ports->clear();
    for (const std::string& text : texts) {
        VhciStatus::Table table = VhciStatus::parse(text);
        // A layout this code does not know shows no port at all: say which.
        if (!table.headerFound) {
            // The sample ends at the first newline, at the end of the text, or at 80 bytes,
            // whichever comes first. For "abc\ndef" it is 3 bytes ending on '\n', so Own; for one
            // 200-byte line it is 80 bytes with more after, so Cut.
            const std::size_t firstLine = std::min({text.find('\n'), text.size(), std::size_t{80}});
            logRecord(wxLOG_Warning, function,
                      wxString::Format("vhci_hcd status in an unknown layout: \"%s\"",
                                       decodeCutUtf8(text.data(), firstLine,
                                                     firstLine < text.size() && text[firstLine] != '\n'
                                                         ? TextEnd::Cut
                                                         : TextEnd::Own)));
        }
        for (VhciStatus::Port& port : table.ports)
            ports->push_back(std::move(port));
    }
    return true;
}

// Unknown when the status cannot be read; otherwise Holds when holdsDevice finds the record's port
// with its devid and sockfd, and Lost when it does not.
LinuxClientDriver::PortCheck LinuxClientDriver::checkPort(const char* function, const DeviceRecord& record)
{
    std::vector<VhciStatus::Port> ports;
    if (!readPorts(function, &ports))
        return PortCheck::Unknown;
    return VhciStatus::holdsDevice(ports, record.port, record.devid, record.sockfd) ? PortCheck::Holds
                                                                                     : PortCheck::Lost;
}

int LinuxClientDriver::findFreeVhciPort()
{
    std::vector<VhciStatus::Port> ports;
    // The log name is the one every port-reading record of this search uses.
    if (!readPorts("usbip_vhci_get_free_port", &ports))
        return -1;
    // Super-speed ports are never taken: super-speed devices are refused.
    const long port = VhciStatus::firstFreePort(ports);
    // A long port is used only if it fits an int; a negative value, or one beyond int, falls
    // through to the no-free-port record.
    if (port >= 0 && port <= std::numeric_limits<int>::max())
        return static_cast<int>(port);
    logError("usbip_vhci_get_free_port",
             "There are no more available free ports on this client. Try disconnecting an existing device");
    return -1;
}

// Returns 0 when the attach line was written and -1 otherwise. For example, port 3, fd 17, devid 5
// and speed 2 give the line "3 17 5 2".
int LinuxClientDriver::attachToVhciPort(uint32_t port, int sockfd, uint32_t devid, uint32_t speed)
{
    const std::string line(wxString::Format("%u %d %u %u", port, sockfd, devid, speed).utf8_str());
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

// The detach line is the port number alone, for example "3". Returns 0 when it was written and -1
// otherwise.
int LinuxClientDriver::detachFromVhciPort(uint32_t port)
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

namespace {

// The header is copied whole, for the reply. The socket is shared, so the answer can be written on
// it later. hubSlot and deviceAddress come from the socket, and pendingEntry matches hub replies
// against them.
std::unique_ptr<PendingUrb> makePending(const UsbipHeader& header, const std::shared_ptr<UsbipSocket>& socket)
{
    auto pending = std::make_unique<PendingUrb>();
    pending->header = header;
    pending->replySocket = socket;
    pending->hubSlot = socket->hubSlot();
    pending->deviceAddress = socket->deviceAddress();
    return pending;
}

// Receives exactly size bytes; false (after the record) when the stream ended or failed.
bool receivePart(UsbipStreamReader& stream, uint8_t* bytes, size_t size, const char* failedText,
                 const char* partialText)
{
    // Nothing to read: true without touching the stream.
    if (size == 0)
        return true;
    // A negative count is a failed read, recorded with its errno.
    const long n = stream.read(bytes, size);
    if (n < 0) {
        logError("usbipRxThreadRoutine", withError(failedText, errno));
        return false;
    }
    // A short read ends the connection. It is recorded unless nothing came and errno is 0, the
    // quiet end of the stream.
    if (static_cast<size_t>(n) < size) {
        if (errno != 0 || n != 0)
            logError("usbipRxThreadRoutine", withError(partialText, errno));
        return false;
    }
    return true;
}

// Reads and drops size bytes; false (after the record) when the stream ended or failed.
bool discardPart(UsbipStreamReader& stream, size_t size)
{
    // At most 64 KiB is held at a time. For example, 150000 bytes are read as 65536, 65536 and
    // 18928; for 0 bytes the buffer is empty and the loop does not run.
    std::vector<uint8_t> chunk(size < 65536 ? size : 65536);
    while (size != 0) {
        const size_t part = size < chunk.size() ? size : chunk.size();
        if (!receivePart(stream, chunk.data(), part, "Receive submit usbip out data failed, error %lu (%s)",
                         "Received partial usbip out data, error %lu (%s)"))
            return false;
        size -= part;
    }
    return true;
}

} // namespace

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<UsbipSocket> socket)
{
    // One stream per connection; the routine owns it until the connection ends.
    UsbipStreamReader stream(socket->fd());
    bool keepReading = true;
    while (keepReading) {
        uint8_t raw[UsbipCodec::headerSize];
        // Every pass starts on a header boundary, and any path that cannot keep the stream in step
        // leaves the loop.
        const long got = stream.read(raw, sizeof(raw));
        if (got < 0) {
            logError("usbipRxThreadRoutine", withError("Receive usbip header failed, error %lu (%s)", errno));
            break;
        }
        // A short header ends the connection; it is recorded only when errno is set.
        if (static_cast<size_t>(got) < sizeof(raw)) {
            if (errno != 0)
                logError("usbipRxThreadRoutine", withError("Received partial usbip header, error %lu (%s)", errno));
            break;
        }
        UsbipHeader header;
        UsbipParseStatus status = UsbipCodec::parseHeader(raw, sizeof(raw), &header);
        if (status == UsbipParseStatus::UnknownCommand) {
            // What follows it cannot be known: the stream is lost.
            logError("usbipRxThreadRoutine", wxString::Format("Unknown usbip header.base.command %u ", header.command));
            break;
        }
        // A transfer larger than one hub message can carry: its bytes are read
        // past (the stream stays in step) and it is refused.
        const bool oversized = header.command == USBIP_CMD_SUBMIT && status == UsbipParseStatus::BadTransferLength
                               && header.transferBufferLength > 0 && header.numberOfPackets >= 0
                               && header.numberOfPackets <= UsbipCodec::maxIsoPackets;
        // A submit with a bad packet count goes on for now, because the count matters only for
        // isochronous endpoints.
        const bool submit = header.command == USBIP_CMD_SUBMIT
                            && (status == UsbipParseStatus::Ok || status == UsbipParseStatus::BadPacketCount
                                || oversized);
        // The endpoint type is looked up only for submits; unlinks and refused headers keep
        // PipeUnknown.
        const uint8_t pipeType = submit ? getEndpointType(socket->deviceAddress(), socket->hubSlot(), header.direction,
                                                       header.ep)
                                     : static_cast<uint8_t>(PipeUnknown);
        // The kernel sends packet descriptors for isochronous endpoints only,
        // whatever count a request of another kind carries.
        if (submit && pipeType != PipeIsochronous && pipeType != PipeUnknown) {
            // With the count at 0, no descriptor bytes are expected, which matches what the kernel
            // sends for these endpoints.
            header.numberOfPackets = 0;
            if (status == UsbipParseStatus::BadPacketCount)
                status = UsbipParseStatus::Ok;
        }
        if (oversized)
            status = UsbipParseStatus::Ok;
        // What is left here is a bad packet count on an isochronous or unknown endpoint, or any
        // other parse failure, and each of these ends the connection.
        if (status != UsbipParseStatus::Ok) {
            logError("usbipRxThreadRoutine",
                     wxString::Format("Invalid usbip request %u, ending the connection", header.seqnum));
            break;
        }
        // An unlink has no payload, so the next header follows at once.
        if (header.command == USBIP_CMD_UNLINK) {
            translateUnlinkSubmitToQuillbridge(header, socket);
            continue;
        }

        const size_t outLength = UsbipCodec::outDataLength(header);
        const size_t isoBytes = UsbipCodec::isoDescriptorBytes(header);
        // The out data is dropped, but the packet descriptors are kept, so the answer can report a
        // failed result for each packet.
        if (oversized) {
            std::vector<uint8_t> descriptors(isoBytes);
            if (!discardPart(stream, outLength)
                || !receivePart(stream, descriptors.data(), isoBytes,
                                "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                                "Received partial usbip (iso packet setup) data, error %lu (%s)"))
                break;
            logError("usbipRxThreadRoutine",
                     wxString::Format("usbip request %u of %d bytes is too large for the hub", header.seqnum,
                                      header.transferBufferLength));
            // keepReading turns false when the answer cannot be written, and that ends the
            // connection.
            keepReading = answerSubmit(*socket, header, descriptors, tooLargeStatus);
            continue;
        }
        // Bulk and interrupt OUT data is received straight into its hub message.
        if (outLength != 0 && isoBytes == 0 && header.devid == socket->devid()
            && (pipeType == PipeBulk || pipeType == PipeInterrupt)) {
            uint8_t* at = nullptr;
            HubMessage message(HubTransferMessages::startBulkInterruptTransfer(header, socket->deviceAddress(),
                                                                               pipeType, outLength, &at));
            // When no message could be started, the request falls through to the copying path
            // below, where it is read and answered like any other.
            if (message) {
                if (!receivePart(stream, at, outLength, "Receive submit usbip out data failed, error %lu (%s)",
                                 "Received partial usbip out data, error %lu (%s)"))
                    break;
                // The USB/IP seqnum is the tag the hub's reply is matched by.
                registerAndRelay(header.seqnum, makePending(header, socket), std::move(message));
                continue;
            }
        }
        // Out data and packet descriptors are read back to back into one buffer, the layout
        // parseSubmitPayload expects.
        std::vector<uint8_t> data(outLength + isoBytes);
        const bool iso = header.numberOfPackets != 0;
        if (!receivePart(stream, data.data(), outLength,
                         iso ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                             : "Receive submit usbip out data failed, error %lu (%s)",
                         iso ? "Received partial usbip (iso out) data, error %lu (%s)"
                             : "Received partial usbip out data, error %lu (%s)")
            || !receivePart(stream, data.data() + outLength, isoBytes,
                            "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                            "Received partial usbip (iso packet setup) data, error %lu (%s)"))
            break;
        // A copy of the descriptors, so that the failure answers below can report each packet.
        const std::vector<uint8_t> descriptors(data.begin() + static_cast<long>(outLength), data.end());
        // The bytes were read first, so the stream stays in step before the request is refused.
        if (header.devid != socket->devid()) {
            logError("usbipRxThreadRoutine",
                     wxString::Format("usbip request %u names device %u, not this connection's", header.seqnum,
                                      header.devid));
            keepReading = answerSubmit(*socket, header, descriptors, noDeviceStatus);
            continue;
        }
        UsbipSubmitPayload payload;
        if (UsbipCodec::parseSubmitPayload(header, data.data(), data.size(), &payload) != UsbipParseStatus::Ok) {
            logError("usbipRxThreadRoutine",
                     wxString::Format("Invalid isochronous packets in usbip request %u", header.seqnum));
            keepReading = answerSubmit(*socket, header, descriptors, malformedReplyStatus);
            continue;
        }
        // The endpoint is not in the device's descriptors for its configuration and settings; the
        // request is answered with EPIPE.
        if (pipeType == PipeUnknown) {
            if (wxLog::GetVerbose())
                logRecord(wxLOG_Info, "translateCmdSubmitToQuillbridge",
                          wxString::Format("Unknown endpoint type for device %u, ep %u", header.devid, header.ep));
            keepReading = answerSubmit(*socket, header, descriptors, noEndpointStatus);
            continue;
        }
        keepReading = translateCmdSubmitToQuillbridge(header, payload, socket);
    }
    {
        // Erased first, so stop and readerSocketOf no longer reach this connection.
        std::lock_guard<std::mutex> lock(socketsMutex);
        readerSockets.erase(socket);
    }
    // Nothing can be answered on this connection any more: the kernel sees it
    // end, and the descriptor is closed when the last holder is gone.
    socket->shutdown();
    // The requests still waiting on this connection are dropped unanswered, because their answers
    // could no longer be written.
    dropPendingRequestsOf(socket.get());
    std::lock_guard<std::mutex> lock(socketsMutex);
    // The id goes in last: from here on, startReader or stop may join this thread.
    endedReaders.push_back(boost::this_thread::get_id());
}

bool LinuxClientDriver::translateCmdSubmitToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                        const std::shared_ptr<UsbipSocket>& socket)
{
    // Looked up again, because a SET_CONFIGURATION or SET_INTERFACE answered meanwhile may have
    // changed the type since the reader's lookup.
    const uint8_t pipeType =
        getEndpointType(socket->deviceAddress(), socket->hubSlot(), header.direction, header.ep);
    switch (pipeType) {
    case PipeControl:
        return translateUSBIPCtrlRequestToQuillbridge(header, payload, socket);
    case PipeIsochronous:
        return translateUSBIPIsoRequestToQuillbridge(header, payload, socket);
    case PipeInterrupt:
    case PipeBulk:
        return translateUSBIPBulkIntRequestToQuillbridge(header, payload, pipeType, socket);
    default:
        // The configuration changed meanwhile.
        return answerSubmit(*socket, header, std::vector<uint8_t>(payload.isoDescriptors,
                                                                  payload.isoDescriptors + payload.isoDescriptorBytes),
                            noEndpointStatus);
    }
}

// Endpoint 0 is always control. Otherwise the type comes from the record's descriptors and is
// cached per endpoint address; PipeUnknown means no record, hub slot 0, or no such endpoint.
uint8_t LinuxClientDriver::getEndpointType(uint32_t deviceAddress, uint16_t hubSlot, uint32_t direction, uint32_t ep)
{
    if (ep == 0)
        return PipeControl;
    std::lock_guard<std::mutex> lock(deviceRecordsMutex);
    const auto it = deviceRecords.find(boundKey(hubSlot, deviceAddress));
    if (hubSlot == 0 || it == deviceRecords.end())
        return PipeUnknown;
    DeviceRecord& record = *it->second;
    // The endpoint address takes the direction in bit 7 and the endpoint number in the low four
    // bits: direction 1, endpoint 2 gives 0x82.
    const auto endpoint = static_cast<uint8_t>((direction << 7) | (ep & 0x0f));
    const auto cached = record.endpointTypes.find(endpoint);
    if (cached != record.endpointTypes.end())
        return cached->second;
    const uint8_t type = HubTransferMessages::findEndpointType(record.configurationValue, record.descriptors.data(),
                                                              record.descriptors.size(), endpoint,
                                                              &record.alternateSettings);
    // Only a found type is cached, so an unknown endpoint is looked up again next time.
    if (type != PipeUnknown)
        record.endpointTypes[endpoint] = type;
    return type;
}

// Either answers the request locally or records it under tag and hands the message to its hub. A
// request whose hub does not take it is answered with ENODEV.
void LinuxClientDriver::registerAndRelay(uint64_t tag, std::unique_ptr<PendingUrb> pending, HubMessage message)
{
    const std::shared_ptr<UsbipSocket> socket = pending->replySocket;
    int32_t failure = 0;
    // A message the size of the data and its fixed part cannot be made.
    if (!message)
        failure = UsbipCodec::outDataLength(pending->header) + kMessageHeaderSize + 64 > kMaxFrameBytes
                      ? tooLargeStatus
                      : -ENOMEM;
    else if (messageTotalSize(message.get()) > kMaxFrameBytes)
        failure = tooLargeStatus;
    else if (pending->hubSlot == 0)
        failure = noDeviceStatus;
    if (failure != 0) {
        // A refused unlink is answered as an unlink, which also takes and ends the request it
        // names, if that request is still waiting.
        if (pending->header.command == USBIP_CMD_UNLINK)
            answerUnlink(*pending);
        else
            answerSubmit(*socket, pending->header, pending->isoDescriptors, failure);
        return;
    }
    const uint16_t hubSlot = pending->hubSlot;
    const uint32_t deviceAddress = pending->deviceAddress;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        // Recorded before the message is sent, so a reply that comes back at once finds its entry.
        pendingRequests.emplace(tag, std::move(pending));
    }
    if (handleDriverRxMsg(std::move(message), hubSlot))
        return;
    // No connection of that hub took it: nobody will answer.
    std::lock_guard<std::recursive_mutex> hold(socket->writeLock());
    if (std::unique_ptr<PendingUrb> lost = takePendingUrb(tag, hubSlot, deviceAddress)) {
        if (lost->header.command == USBIP_CMD_UNLINK)
            answerUnlink(*lost);
        else
            answerSubmit(*socket, lost->header, lost->isoDescriptors, noDeviceStatus);
    }
}

bool LinuxClientDriver::translateUSBIPCtrlRequestToQuillbridge(const UsbipHeader& header,
                                                               const UsbipSubmitPayload& payload,
                                                               const std::shared_ptr<UsbipSocket>& socket)
{
    const UsbipSetup setup = UsbipCodec::parseSetup(header.setup);
    // SET_ADDRESS is answered here with a zero status and no data; the hub never sees it.
    if (setup.bmRequestType == 0x00 && setup.bRequest == 5) {
        // SET_ADDRESS: the hub's device has its address already.
        UsbipRetSubmit reply;
        reply.seqnum = header.seqnum;
        reply.devid = header.devid;
        reply.direction = header.direction;
        reply.ep = header.ep;
        const auto bytes = UsbipCodec::buildRetSubmit(reply);
        const iovec parts[] = {part(bytes.data(), bytes.size())};
        // A failed write returns false and ends the reader.
        return writeReply("translateUSBIPCtrlRequestToQuillbridge", *socket, parts, 1,
                          "Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                          "Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)");
    }
    HubMessage message;
    // A standard CLEAR_FEATURE to an endpoint with feature ENDPOINT_HALT goes to the hub as its
    // own message.
    if (setup.bmRequestType == 0x02 && setup.bRequest == 1 && setup.wValue == 0)
        message = HubTransferMessages::buildClearHalt(header, socket->deviceAddress());
    else
        message = HubTransferMessages::buildControlTransfer(header, socket->deviceAddress(), payload.outData,
                                                            payload.outLength);
    // Returns true even when the message could not be built, because registerAndRelay then answers
    // the request itself.
    registerAndRelay(header.seqnum, makePending(header, socket), std::move(message));
    return true;
}

bool LinuxClientDriver::translateUSBIPBulkIntRequestToQuillbridge(const UsbipHeader& header,
                                                                  const UsbipSubmitPayload& payload, uint8_t pipeType,
                                                                  const std::shared_ptr<UsbipSocket>& socket)
{
    HubMessage message = HubTransferMessages::buildBulkInterruptTransfer(header, socket->deviceAddress(), pipeType,
                                                                         payload.outData, payload.outLength);
    registerAndRelay(header.seqnum, makePending(header, socket), std::move(message));
    return true;
}

bool LinuxClientDriver::translateUSBIPIsoRequestToQuillbridge(const UsbipHeader& header,
                                                              const UsbipSubmitPayload& payload,
                                                              const std::shared_ptr<UsbipSocket>& socket)
{
    // On failure the message is empty; registerAndRelay answers that case.
    HubMessage message = HubTransferMessages::buildIsochronousTransfer(header, socket->deviceAddress(),
                                                                       payload.isoPackets, payload.outData,
                                                                       payload.outLength);
    auto pending = makePending(header, socket);
    // The request's packet descriptors are kept on the pending entry, so the reply, or a failure
    // answer, can report each packet.
    if (payload.isoDescriptors != nullptr)
        pending->isoDescriptors.assign(payload.isoDescriptors, payload.isoDescriptors + payload.isoDescriptorBytes);
    registerAndRelay(header.seqnum, std::move(pending), std::move(message));
    return true;
}

bool LinuxClientDriver::translateUnlinkSubmitToQuillbridge(const UsbipHeader& header,
                                                           const std::shared_ptr<UsbipSocket>& socket)
{
    uint32_t direction = 0;
    uint32_t ep = 0;
    // Held until the local answer is written: a reply to the request that the
    // transmit thread has taken already goes out first.
    std::unique_lock<std::recursive_mutex> hold(socket->writeLock());
    // findPendingUrb only looks; the named request stays pending until the abort's reply, or a
    // failure, makes answerUnlink take it.
    if (findPendingUrb(header.unlinkSeqnum, socket.get(), &direction, &ep)) {
        // Released before relaying: registerAndRelay may itself need the write lock to answer.
        hold.unlock();
        // The abort's tag puts the counter in the high 32 bits with the low bits 0; a counter
        // value of 2 gives the tag 0x200000000.
        const uint64_t tag = uint64_t{abortCounter.fetch_add(1)} << 32;
        HubMessage message = HubTransferMessages::buildAbortEndpoint(
            tag, socket->deviceAddress(), static_cast<uint8_t>((direction << 7) | (ep & 0x0f)));
        // The pending entry is the unlink itself. Its header names the request to end, and
        // answerUnlink uses it when the AbortEndpointReply arrives.
        registerAndRelay(tag, makePending(header, socket), std::move(message));
        return true;
    }
    // With nothing waiting under that seqnum on this socket, the unlink is answered with status 0
    // at once.
    const auto bytes = UsbipCodec::buildRetUnlink(header.seqnum, header.devid, header.direction, header.ep, 0);
    const iovec parts[] = {part(bytes.data(), bytes.size())};
    writeReply("translateUnlinkSubmitToQuillbridge", *socket, parts, 1,
               "Send manual RET_UNLINK to vhci_hcd failed, error %lu (%s)",
               "Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)");
    logError("translateUnlinkSubmitToQuillbridge",
             wxString::Format("No pending packet for unlink seqnum %d", static_cast<int>(header.unlinkSeqnum)));
    return true;
}

// Returns the direction and endpoint of the entry under tag that waits on this socket, without
// taking it.
bool LinuxClientDriver::findPendingUrb(uint64_t tag, const UsbipSocket* socket, uint32_t* direction, uint32_t* ep)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto range = pendingRequests.equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->replySocket.get() == socket) {
            *direction = it->second->header.direction;
            *ep = it->second->header.ep;
            return true;
        }
    }
    return false;
}

// The caller holds pendingMutex. An entry with the same hub slot and address wins; otherwise the
// single entry of that slot under the tag is used. For example, for tag 5 with entries (slot 1,
// address 3) and (slot 2, address 4), a reply from slot 2 naming address 9 gets the slot-2 entry;
// with two slot-2 entries at other addresses it gets none.
LinuxClientDriver::PendingTable::iterator LinuxClientDriver::pendingEntry(uint64_t tag, uint16_t hubSlot,
                                                                          uint32_t deviceAddress)
{
    // A hub answers only its own requests.
    const auto range = pendingRequests.equal_range(tag);
    auto only = pendingRequests.end();
    size_t ofHub = 0;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->hubSlot != hubSlot)
            continue;
        if (it->second->deviceAddress == deviceAddress)
            return it;
        only = it;
        ++ofHub;
    }
    return ofHub == 1 ? only : pendingRequests.end();
}

std::shared_ptr<UsbipSocket> LinuxClientDriver::socketOfPending(uint64_t tag, uint16_t hubSlot, uint32_t deviceAddress)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto it = pendingEntry(tag, hubSlot, deviceAddress);
    return it == pendingRequests.end() ? nullptr : it->second->replySocket;
}

std::unique_ptr<PendingUrb> LinuxClientDriver::takePendingUrb(uint64_t tag, uint16_t hubSlot, uint32_t deviceAddress)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto it = pendingEntry(tag, hubSlot, deviceAddress);
    if (it == pendingRequests.end())
        return nullptr;
    std::unique_ptr<PendingUrb> pending = std::move(it->second);
    pendingRequests.erase(it);
    return pending;
}

void LinuxClientDriver::dropPendingRequestsOf(const UsbipSocket* socket)
{
    // The taken entries go out of scope here, so these requests are never answered.
    takePendingRequestsIf([socket](const PendingUrb& pending) { return pending.replySocket.get() == socket; });
}

void LinuxClientDriver::dropPendingRequestsOf(uint16_t hubSlot, uint32_t deviceAddress)
{
    takePendingRequestsIf([hubSlot, deviceAddress](const PendingUrb& pending) {
        return pending.hubSlot == hubSlot && pending.deviceAddress == deviceAddress;
    });
}

// Takes every entry that passes the test, in table order, and hands them to the caller with
// ownership.
std::vector<std::unique_ptr<PendingUrb>>
LinuxClientDriver::takePendingRequestsIf(const std::function<bool(const PendingUrb&)>& take)
{
    std::vector<std::unique_ptr<PendingUrb>> taken;
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
        if (take(*it->second)) {
            taken.push_back(std::move(it->second));
            it = pendingRequests.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void LinuxClientDriver::failPendingRequestsOf(uint16_t hubSlot, uint32_t deviceAddress, int32_t status)
{
    // The sockets are collected first, so that each write lock is taken without pendingMutex held.
    std::set<std::shared_ptr<UsbipSocket>> sockets;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (const auto& entry : pendingRequests)
            if (entry.second->hubSlot == hubSlot && entry.second->deviceAddress == deviceAddress)
                sockets.insert(entry.second->replySocket);
    }
    for (const auto& socket : sockets) {
        std::lock_guard<std::recursive_mutex> hold(socket->writeLock());
        // Every pending entry copies its slot and address from its socket, so failing all of the
        // socket's requests fails just this device's requests.
        failPendingRequestsOf(*socket, status);
    }
}

void LinuxClientDriver::failPendingRequestsOf(const UsbipSocket& socket, int32_t status)
{
    std::vector<std::unique_ptr<PendingUrb>> failed =
        takePendingRequestsIf([&socket](const PendingUrb& pending) { return pending.replySocket.get() == &socket; });
    // In the kernel's order: a request before the unlink that names it.
    std::sort(failed.begin(), failed.end(),
              [](const std::unique_ptr<PendingUrb>& a, const std::unique_ptr<PendingUrb>& b) {
                  // Sorted by seqnum, so that a request is answered before any unlink that names
                  // it.
                  return a->header.seqnum < b->header.seqnum;
              });
    for (const auto& pending : failed) {
        if (pending->header.command == USBIP_CMD_UNLINK)
            answerUnlink(*pending);
        else
            answerSubmit(*pending->replySocket, pending->header, pending->isoDescriptors, status);
    }
}

// ---- the answers ----

bool LinuxClientDriver::writeReply(const char* function, UsbipSocket& socket, const iovec* parts, size_t count,
                                   const char* failedText, const char* partialText)
{
    // The full length of all parts, to tell a short send from a whole one.
    size_t size = 0;
    for (size_t i = 0; i < count; ++i)
        size += parts[i].iov_len;
    // Cleared so that a short send without an error is not recorded with a stale errno.
    errno = 0;
    const long sent = socket.sendWhole(parts, count);
    if (sent < 0) {
        // EBADF is returned without a record.
        if (errno != EBADF)
            logError(function, withError(failedText, errno));
        return false;
    }
    if (static_cast<size_t>(sent) < size) {
        if (errno != 0)
            logError(function, withError(partialText, errno));
        // Half a reply leaves the stream out of step: end it.
        socket.shutdown();
        return false;
    }
    return true;
}

// Answers a request with a failure status and no data. An isochronous request gets one result per
// packet, each carrying that status, and counts all of its packets as errors.
bool LinuxClientDriver::answerSubmit(UsbipSocket& socket, const UsbipHeader& header,
                                     const std::vector<uint8_t>& isoDescriptors, int32_t status)
{
    UsbipRetSubmit reply;
    reply.seqnum = header.seqnum;
    reply.devid = header.devid;
    reply.direction = header.direction;
    reply.ep = header.ep;
    reply.status = status;
    // The packet count comes from the kept descriptor bytes: none gives a plain header-only
    // answer.
    const size_t packets = isoDescriptors.size() / UsbipCodec::isoDescriptorSize;
    reply.numberOfPackets = static_cast<int32_t>(packets);
    reply.errorCount = static_cast<int32_t>(packets);
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    std::vector<uint8_t> descriptors;
    if (packets != 0) {
        const std::vector<UsbipCodec::IsoResult> results(packets, UsbipCodec::IsoResult{0, status});
        UsbipCodec::buildRetIsoPackets(isoDescriptors.data(), packets * UsbipCodec::isoDescriptorSize, results,
                                       &descriptors);
    }
    const iovec parts[] = {part(bytes.data(), bytes.size()), part(descriptors.data(), descriptors.size())};
    return writeReply("answerSubmit", socket, parts, 2, "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                      "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
}

// Answers an unlink on its socket. The request it names is taken from the table first, so that
// request is never answered on its own.
bool LinuxClientDriver::answerUnlink(const PendingUrb& unlink)
{
    // The unlinked request is gone once this answer is written: take it first.
    std::lock_guard<std::recursive_mutex> hold(unlink.replySocket->writeLock());
    std::unique_ptr<PendingUrb> target;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        const auto range = pendingRequests.equal_range(unlink.header.unlinkSeqnum);
        for (auto it = range.first; it != range.second; ++it) {
            // Only an entry on the unlink's own socket is taken, because another connection may
            // use the same seqnum.
            if (it->second->replySocket == unlink.replySocket) {
                target = std::move(it->second);
                pendingRequests.erase(it);
                break;
            }
        }
    }
    // ECONNRESET when the named request was still waiting and has now ended, 0 when it had already
    // been answered.
    const int32_t status = target ? -ECONNRESET : 0;
    const auto bytes = UsbipCodec::buildRetUnlink(unlink.header.seqnum, unlink.header.devid, unlink.header.direction,
                                                  unlink.header.ep, status);
    const iovec parts[] = {part(bytes.data(), bytes.size())};
    // The record's function name is fixed, whichever path answers the unlink.
    return writeReply("translateAbortEpToUSBIP", *unlink.replySocket, parts, 1,
                      "Send RET_UNLINK (ABORT EP ACK) to vhci_hcd failed, error %lu (%s)",
                      "Partial RET_UNLINK (ABORT EP ACK) sent to vhci_hcd, error %lu (%s)");
}

// ---- hub replies to USB/IP (the transmit thread, or a hub connection's reader) ----

void LinuxClientDriver::driverTxReplyFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial)
{
    (void)connectionSerial;
    // An empty message is ignored and not counted.
    if (!message)
        return;
    {
        // After a stop nothing is answered any more, as nothing queued is.
        std::lock_guard<std::mutex> lock(repliesMutex);
        if (stopped)
            return;
        // Counted under the lock that stop's flag uses, so stop waits for this reply.
        ++repliesInFlight;
    }
    // The guard lowers the count on every way out, and wakes stop when it reaches 0.
    struct Done {
        LinuxClientDriver& bridge;
        ~Done()
        {
            std::lock_guard<std::mutex> lock(bridge.repliesMutex);
            if (--bridge.repliesInFlight == 0)
                bridge.repliesDone.notify_all();
        }
    } done{*this};
    traceToDriver(message.get());
    translateToUSBIP(message.get(), hubSlot);
}

void LinuxClientDriver::translateToUSBIP(const uint8_t* message, uint16_t hubSlot)
{
    // The tag is the one the request was recorded under in registerAndRelay: the USB/IP seqnum, or
    // an abort's counter tag.
    const uint64_t tag = getU64(message + 17);
    const uint32_t deviceAddress = messageDeviceAddress(message);
    // The socket is found first without its write lock, so the lock can be taken before the take.
    const std::shared_ptr<UsbipSocket> socket = socketOfPending(tag, hubSlot, deviceAddress);
    if (!socket)
        return;
    // From the take to the written answer: nothing decided later overtakes it.
    std::lock_guard<std::recursive_mutex> hold(socket->writeLock());
    // Taken again under the write lock, because a failure answer or the reader's end may have
    // taken it meanwhile; then nothing is written.
    const std::unique_ptr<PendingUrb> pending = takePendingUrb(tag, hubSlot, deviceAddress);
    if (!pending)
        return;
    const auto type = static_cast<MessageType>(messageType(message));
    const bool isUnlink = pending->header.command == USBIP_CMD_UNLINK;
    // The reply type must match the request: transfer replies answer submits, and only
    // AbortEndpointReply answers an unlink.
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
    // The request is answered all the same.
    if (isUnlink)
        answerUnlink(*pending);
    else
        answerSubmit(*pending->replySocket, pending->header, pending->isoDescriptors, malformedReplyStatus);
}

namespace {

// The devid is the request's own: the number the kernel gave the device. Taking
// it again from the address table could hand a lost hub's device a new number.
UsbipRetSubmit retSubmitFor(const PendingUrb& pending)
{
    // The devid, direction and endpoint are copied from the request; status, length and packet
    // fields are filled in by each caller.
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
    // A negative buffer length counts as 0, so any data in the reply fails the check.
    const uint32_t buffer =
        pending.header.transferBufferLength > 0 ? static_cast<uint32_t>(pending.header.transferBufferLength) : 0;
    if (result.actualLength > buffer)
        return false;
    // Direction 1 is IN. For example, a 64-byte buffer with actualLength 70 fails, and so does an
    // IN reply announcing 40 bytes that holds 30.
    return pending.header.direction != 1 || result.actualLength <= result.heldBytes;
}

// Each packet's actual length fits its requested length, and together they
// make the reply's actual length, as the kernel checks.
bool isoPacketsAddUp(const PendingUrb& pending, const HubTransferMessages::TransferReply& result)
{
    // Checked against the request's own descriptors. For example, requested 16, 16, 16 with actual
    // 10, 20, 0 fails on the second packet; actual 10, 6, 0 passes only if the reply's
    // actualLength is 16.
    uint64_t sum = 0;
    for (size_t i = 0; i < result.packets.size(); ++i) {
        const UsbipIsoPacket requested =
            UsbipCodec::parseIsoPacket(pending.isoDescriptors.data() + i * UsbipCodec::isoDescriptorSize);
        if (result.packets[i].actualLength > requested.length)
            return false;
        sum += result.packets[i].actualLength;
    }
    return sum == result.actualLength;
}

} // namespace

// Records the bad reply and answers the request with EPROTO on its socket.
bool LinuxClientDriver::sendFailedReply(const PendingUrb& pending, const uint8_t* message)
{
    logError("translateToUSBIP", wxString::Format("Malformed reply %u from the hub to usbip request %u",
                                                  static_cast<unsigned>(messageType(message)), pending.header.seqnum));
    return answerSubmit(*pending.replySocket, pending.header, pending.isoDescriptors, malformedReplyStatus);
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
    // Only a successful control transfer on endpoint 0 changes the record.
    if (control && result.status == 0 && pending.header.ep == 0) {
        const UsbipSetup setup = UsbipCodec::parseSetup(pending.header.setup);
        // SET_CONFIGURATION (request type 0x00, request 9) and SET_INTERFACE (request type 0x01,
        // request 11) update the record, so later endpoint lookups follow the device's new state.
        if (setup.bmRequestType == 0x00 && setup.bRequest == 9 && setup.wIndex == 0 && setup.wLength == 0)
            setConfigurationValue(pending.deviceAddress, hubSlot, setup.wValue);
        else if (setup.bmRequestType == 0x01 && setup.bRequest == 11 && setup.wLength == 0)
            setAlternateSetting(pending.deviceAddress, hubSlot, static_cast<uint8_t>(setup.wIndex),
                                static_cast<uint8_t>(setup.wValue));
    }
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    reply.actualLength = static_cast<int32_t>(result.actualLength);
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    // Data goes back to the kernel only for IN requests, and exactly actualLength bytes of it.
    const size_t dataBytes = pending.header.direction == 1 ? result.actualLength : 0;
    const iovec parts[] = {part(bytes.data(), bytes.size()), part(result.data, dataBytes)};
    return writeReply("translateBulkIntCtlToUSBIP", *pending.replySocket, parts, 2,
                      "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)",
                      "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)");
}

bool LinuxClientDriver::translateClearHaltToUSBIP(const PendingUrb& pending, const uint8_t* message)
{
    HubTransferMessages::TransferReply result;
    if (!HubTransferMessages::readClearHaltReply(message, &result))
        return sendFailedReply(pending, message);
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    const iovec parts[] = {part(bytes.data(), bytes.size())};
    return writeReply("translateClearHaltToUSBIP", *pending.replySocket, parts, 1,
                      "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)",
                      "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)");
}

bool LinuxClientDriver::translateAbortEpToUSBIP(const PendingUrb& pending) { return answerUnlink(pending); }

bool LinuxClientDriver::translateIsoToUSBIP(const PendingUrb& pending, const uint8_t* message)
{
    // The packet count comes from the request's descriptors; the reply must carry that many
    // packets.
    const size_t packets = pending.isoDescriptors.size() / UsbipCodec::isoDescriptorSize;
    HubTransferMessages::TransferReply result;
    if (!HubTransferMessages::readIsochronousReply(message, packets, &result) || !fitsRequest(pending, result)
        || !isoPacketsAddUp(pending, result))
        return sendFailedReply(pending, message);
    UsbipRetSubmit reply = retSubmitFor(pending);
    reply.status = result.status;
    reply.actualLength = static_cast<int32_t>(result.actualLength);
    reply.startFrame = result.startFrame;
    reply.numberOfPackets = static_cast<int32_t>(packets);
    reply.errorCount = result.errorCount;
    const auto bytes = UsbipCodec::buildRetSubmit(reply);
    std::vector<uint8_t> descriptors;
    // If the per-packet results cannot be built, the request is answered as a malformed reply.
    if (packets != 0
        && !UsbipCodec::buildRetIsoPackets(pending.isoDescriptors.data(), pending.isoDescriptors.size(),
                                           result.packets, &descriptors))
        return sendFailedReply(pending, message);
    const size_t dataBytes = pending.header.direction == 1 ? result.actualLength : 0;
    // The parts go out in order: the header, the IN data, then the packet descriptors.
    const iovec parts[] = {part(bytes.data(), bytes.size()), part(result.data, dataBytes),
                           part(descriptors.data(), descriptors.size())};
    return writeReply("translateIsoToUSBIP", *pending.replySocket, parts, 3,
                      "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)",
                      "Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)");
}
