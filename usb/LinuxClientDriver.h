#pragma once

// Direction words in the bridge: "tx" is towards the kernel, "rx" from it.
//
// The USB device bridge on Linux: attaches each device that a hub grants to a
// free port of the kernel's USB/IP virtual host controller, turns the kernel's
// USB/IP requests into hub messages and the hub's replies back into USB/IP.
//
// Each attached device has one connection: a socket pair whose one end the
// kernel takes over on attach and whose other end the bridge keeps. No other
// process can reach it. Every USB/IP request gets exactly one answer, written
// whole under its connection's lock (UsbipSocket::sendWhole): the hub's reply,
// a local one, or a failure status when no hub can answer it.
//
// Threads:
// - main thread: construction, start, stop, handleSetDebugLevel, destruction;
// - transmit thread (driverTxThreadRoutine): takes the bridge queue, binds and
//   unbinds devices and writes the hubs' replies to the kernel;
// - one reader thread per connection (usbipRxThreadRoutine): reads the
//   kernel's requests, hands them to the hubs and answers those it can here;
// - the hub connections' readers (driverTxReplyFromConnection): write the
//   hubs' transfer replies to the kernel. Binds and unbinds stay on the
//   transmit thread. A reply and the detach of its device may cross: the
//   pending table decides which of them answers the request, once.
//
// Locks: deviceRecordsMutex guards deviceRecords and each record in it;
// pendingMutex guards pendingRequests; socketsMutex guards readerSockets,
// readerThreads and endedReaders. No
// two of these are held together, and none while a message is handed to a hub
// or a reply is written. A connection's write lock (UsbipSocket::writeLock) is
// held from the moment an answer is decided from the pending table until it
// is written, and across the detach of its device; it is taken before
// pendingMutex.

#include "usb/ClientDriver.h"
#include "usb/DeviceRecord.h"
#include "usb/PendingUrb.h"
#include "wire/UsbipCodec.h"
#include "usb/UsbipSocket.h"
#include "usb/VhciPlatform.h"
#include "wire/VhciStatus.h"

#include <boost/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class LinuxClientDriver : public ClientDriver {
public:
    // vhci: the controller (the real one or a test double), which outlives the bridge.
    LinuxClientDriver(HubSender* hubs, const std::atomic<bool>* traceMsgs, VhciPlatform* vhci);
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    void handleSetDebugLevel(wxThreadEvent& event) override;

    // The transmit thread's work for one queued message (not consumed).
    // connectionSerial: the hub connection that granted the device (0: none known).
    void handleBindAckMsg(const uint8_t* message, uint16_t hubSlot, long connectionSerial = 0);
    void handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t hubSlot);
    void translateToUSBIP(const uint8_t* message, uint16_t hubSlot);
    // A hub connection's reader: the transfer reply is written to the kernel
    // on that thread (translateToUSBIP), skipping the bridge queue.
    void driverTxReplyFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial) override;

    // The controller's ports through the platform; failures are logged under
    // the operation names the log has always used (usbip_vhci_*).
    // A free port of the controller for a low-, full- or high-speed device, or -1.
    int findFreeVhciPort();
    // Hands the socket to the kernel as the device on the port; 0 or -1.
    int attachToVhciPort(uint32_t port, int sockfd, uint32_t devid, uint32_t speed);
    // Takes the device off the port; 0 or -1.
    int detachFromVhciPort(uint32_t port);

    std::unique_ptr<DeviceRecord> takeDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot);
    uint8_t getEndpointType(uint32_t deviceAddress, uint16_t hubSlot, uint32_t direction, uint32_t ep);
    void setConfigurationValue(uint32_t deviceAddress, uint16_t hubSlot, uint32_t value);
    // A SET_INTERFACE that succeeded: the interface's alternate setting.
    void setAlternateSetting(uint32_t deviceAddress, uint16_t hubSlot, uint8_t interfaceNumber, uint8_t alternate);

    // For tests and diagnostics.
    size_t pendingRequestCount();
    bool hasDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot);
    size_t readerCount();
    // Reader threads not joined yet (running or ended).
    size_t readerThreadCount();

private:
    void driverTxThreadRoutine();
    void refuseSuperSpeedDevice(const uint8_t* message, uint16_t hubSlot, const std::string& deviceName);
    // A grant that is not attached: the hub is asked to release the device, and
    // the application clears its auto-use marks as for a refused request.
    void refuseGrant(uint32_t deviceAddress, uint16_t hubSlot);
    int bindDevice(const uint8_t* message, uint16_t hubSlot);
    // The port of a device that is attached already, or -1 (a record whose port
    // the kernel has let go is dropped).
    int attachedPort(uint32_t deviceAddress, uint16_t hubSlot);
    // Reads the ports of every controller; false (after the record) when the
    // status cannot be read. function: the operation named in the record.
    bool readPorts(const char* function, std::vector<VhciStatus::Port>* ports);
    enum class PortCheck { Holds, Lost, Unknown };
    // Whether the record's port still shows its device.
    PortCheck checkPort(const char* function, const DeviceRecord& record);

    void startReader(const std::shared_ptr<UsbipSocket>& socket);
    // The connection of a device whose reader still runs, or null.
    std::shared_ptr<UsbipSocket> readerSocketOf(uint16_t hubSlot, uint32_t deviceAddress);
    void usbipRxThreadRoutine(std::shared_ptr<UsbipSocket> socket);
    bool translateCmdSubmitToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                         const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPCtrlRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPBulkIntRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                   uint8_t pipeType, const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPIsoRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                               const std::shared_ptr<UsbipSocket>& socket);
    bool translateUnlinkSubmitToQuillbridge(const UsbipHeader& header, const std::shared_ptr<UsbipSocket>& socket);
    // Stores the request under the tag, then hands the message to the hub; a
    // request that cannot go (no memory, too large, no hub) is answered here.
    void registerAndRelay(uint64_t tag, std::unique_ptr<PendingUrb> pending, HubMessage message);
    bool findPendingUrb(uint64_t tag, const UsbipSocket* socket, uint32_t* direction, uint32_t* ep);
    // The request under the tag, when it went to that hub for that device (see
    // pendingEntry).
    std::unique_ptr<PendingUrb> takePendingUrb(uint64_t tag, uint16_t hubSlot, uint32_t deviceAddress);
    // The connection of that request, which stays pending.
    std::shared_ptr<UsbipSocket> socketOfPending(uint64_t tag, uint16_t hubSlot, uint32_t deviceAddress);
    using PendingTable = std::unordered_multimap<uint64_t, std::unique_ptr<PendingUrb>>;
    // Under pendingMutex: the request under the tag of that hub and device; when
    // none names the device (a reply without its address), the hub's only one.
    PendingTable::iterator pendingEntry(uint64_t tag, uint16_t hubSlot, uint32_t deviceAddress);
    // Forgets requests without answering them: the kernel has given them back.
    void dropPendingRequestsOf(const UsbipSocket* socket);
    void dropPendingRequestsOf(uint16_t hubSlot, uint32_t deviceAddress);
    // Takes the requests the predicate picks out of the table (freed by the
    // caller, after the lock).
    std::vector<std::unique_ptr<PendingUrb>> takePendingRequestsIf(const std::function<bool(const PendingUrb&)>& take);
    // Answers every request of the device with the status (unlinks as their rule says).
    void failPendingRequestsOf(uint16_t hubSlot, uint32_t deviceAddress, int32_t status);
    // The same for one connection; the caller holds its write lock.
    void failPendingRequestsOf(const UsbipSocket& socket, int32_t status);

    // The answers written here. Each is one whole write; false when it failed.
    bool answerSubmit(UsbipSocket& socket, const UsbipHeader& header, const std::vector<uint8_t>& isoDescriptors,
                      int32_t status);
    // RET_UNLINK for an unlink request: -ECONNRESET when its request was still
    // pending (the request is gone then, its late reply dropped), else 0.
    bool answerUnlink(const PendingUrb& unlink);
    bool writeReply(const char* function, UsbipSocket& socket, const struct iovec* parts, size_t count,
                    const char* failedText, const char* partialText);

    bool translateBulkIntCtlToUSBIP(const PendingUrb& pending, const uint8_t* message, uint16_t hubSlot);
    bool translateClearHaltToUSBIP(const PendingUrb& pending, const uint8_t* message);
    bool translateAbortEpToUSBIP(const PendingUrb& pending);
    bool translateIsoToUSBIP(const PendingUrb& pending, const uint8_t* message);
    bool sendFailedReply(const PendingUrb& pending, const uint8_t* message);

    VhciPlatform* vhci;
    std::unique_ptr<boost::thread> driverTxThread; // main thread
    // The reader threads until they are joined: an ended reader leaves its id
    // in endedReaders, and its thread is joined by the next attach or the stop.
    std::map<boost::thread::id, std::unique_ptr<boost::thread>> readerThreads; // socketsMutex
    std::vector<boost::thread::id> endedReaders;                               // socketsMutex
    std::atomic<bool> stopped{false}; // written by the main thread, under repliesMutex
    // The hub readers' calls of driverTxReplyFromConnection under way: the stop
    // waits for them. repliesMutex is a leaf.
    std::mutex repliesMutex;
    std::condition_variable repliesDone;
    unsigned repliesInFlight = 0; // repliesMutex

    std::mutex deviceRecordsMutex;
    std::unordered_map<uint64_t, std::unique_ptr<DeviceRecord>> deviceRecords; // deviceRecordsMutex
    std::mutex pendingMutex;
    // Each controller numbers its requests on its own: one tag may stand for a
    // request of each device.
    PendingTable pendingRequests; // pendingMutex
    std::mutex socketsMutex;
    std::set<std::shared_ptr<UsbipSocket>> readerSockets; // socketsMutex; one per running reader
    std::atomic<uint32_t> abortCounter{1};
};
