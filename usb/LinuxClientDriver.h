#pragma once

// The USB device bridge on Linux: attaches each device that a hub grants to a
// free port of the kernel's USB/IP virtual host controller, turns the kernel's
// USB/IP requests into hub messages and the hub's replies back into USB/IP.
//
// Threads:
// - main thread: construction, start, stop, handleSetDebugLevel, destruction;
// - accept thread (usbipServerThreadRoutine): accepts the local connections
//   whose other ends the kernel holds, and starts a reader for each;
// - transmit thread (driverTxThreadRoutine): takes the bridge queue, binds and
//   unbinds devices and writes every reply to the kernel;
// - one reader thread per connection (usbipRxThreadRoutine): reads the
//   kernel's requests and hands them to the hubs.
//
// Locks: deviceRecordsMutex guards deviceRecords and each record in it (the
// address table's lock may be taken inside it); pendingMutex guards
// pendingRequests; socketsMutex guards readerSockets. No two of these are held
// together otherwise, and none while a message is handed to a hub.

#include "usb/ClientDriver.h"
#include "usb/DeviceRecord.h"
#include "usb/PendingUrb.h"
#include "usb/UsbipCodec.h"
#include "usb/UsbipSocket.h"
#include "usb/VhciPlatform.h"
#include "usb/VhciStatus.h"

#include <boost/thread.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

class LinuxClientDriver : public ClientDriver {
public:
    static constexpr const char* defaultListenerName = "usbip_local";

    // vhci: the controller (the real one or a test double), which outlives the
    // bridge. listenerName: the abstract socket name of the local listener.
    LinuxClientDriver(HubSender* hubs, const std::atomic<bool>* traceMsgs, VhciPlatform* vhci,
                      const std::string& listenerName = defaultListenerName);
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    void handleSetDebugLevel(wxThreadEvent& event) override;

    // The transmit thread's work for one queued message (not consumed).
    void handleBindAckMsg(const uint8_t* message, uint16_t hubSlot);
    void handleDeviceUnbindAckMsg(const uint8_t* message, uint16_t hubSlot);
    void translateToUSBIP(const uint8_t* message, uint16_t hubSlot);

    // A free port of the controller for a low-, full- or high-speed device, or -1.
    int usbip_vhci_get_free_port();
    int usbip_vhci_attach_device(uint32_t port, int sockfd, uint32_t devid, uint32_t speed);
    int usbip_vhci_detach_device(uint32_t port);

    std::unique_ptr<DeviceRecord> takeDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot);
    uint8_t getEndpointType(uint32_t devid, uint32_t direction, uint32_t ep);
    void setConfigurationValue(uint32_t deviceAddress, uint16_t hubSlot, uint32_t value);

    // For tests and diagnostics.
    size_t pendingRequestCount();
    bool hasDeviceRecord(uint32_t deviceAddress, uint16_t hubSlot);
    size_t readerCount();

private:
    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void driverTxThreadRoutine();
    void refuseSuperSpeedDevice(const uint8_t* message, uint16_t hubSlot, const std::string& deviceName);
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

    void usbipRxThreadRoutine(std::shared_ptr<UsbipSocket> socket);
    bool receiveRequest(UsbipSocket& socket, bool* keepReading);
    bool translateCmdSubmitToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                         const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPCtrlRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPBulkIntRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                                   uint8_t pipeType, const std::shared_ptr<UsbipSocket>& socket);
    bool translateUSBIPIsoRequestToQuillbridge(const UsbipHeader& header, const UsbipSubmitPayload& payload,
                                               const std::shared_ptr<UsbipSocket>& socket);
    bool translateUnlinkSubmitToQuillbridge(const UsbipHeader& header, const std::shared_ptr<UsbipSocket>& socket);
    // Stores the request under the tag, then hands the message to the hub.
    void registerAndRelay(uint64_t tag, std::unique_ptr<PendingUrb> pending, uint8_t* message);
    bool findPendingUrb(uint64_t tag, uint32_t* direction, uint32_t* ep);
    // The request under the tag, when it went to that hub.
    std::unique_ptr<PendingUrb> takePendingUrb(uint64_t tag, uint16_t hubSlot);
    void dropPendingRequestsOf(const UsbipSocket* socket);

    bool translateBulkIntCtlToUSBIP(const PendingUrb& pending, const uint8_t* message, uint16_t hubSlot);
    bool translateClearHaltToUSBIP(const PendingUrb& pending, const uint8_t* message);
    bool translateAbortEpToUSBIP(const PendingUrb& pending);
    bool translateIsoToUSBIP(const PendingUrb& pending, const uint8_t* message);
    // One send of a reply part; false (after the record, if any) when it failed or fell short.
    // function: the operation named in the record.
    bool sendReplyPart(const char* function, UsbipSocket& socket, const void* bytes, size_t size,
                       const char* failedText, const char* partialText);
    bool sendFailedReply(const PendingUrb& pending, const uint8_t* message);

    VhciPlatform* vhci;
    const std::string listenerName;
    std::unique_ptr<boost::thread> usbipServerThread; // main thread
    std::unique_ptr<boost::thread> driverTxThread;    // main thread
    boost::thread_group readerThreads;                // its own lock
    int listenFd = -1;
    std::atomic<bool> stopped{false}; // written by the main thread

    std::mutex deviceRecordsMutex;
    std::unordered_map<uint64_t, std::unique_ptr<DeviceRecord>> deviceRecords; // deviceRecordsMutex
    std::mutex pendingMutex;
    std::unordered_map<uint64_t, std::unique_ptr<PendingUrb>> pendingRequests; // pendingMutex
    std::mutex socketsMutex;
    std::set<std::shared_ptr<UsbipSocket>> readerSockets; // socketsMutex; one per running reader
    std::atomic<uint32_t> abortCounter{1};
};
