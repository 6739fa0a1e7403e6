#pragma once

// Direction words here and in the bridge (usb/): "tx" is towards the platform
// driver (driverTx*: hub messages on their way to it), "rx" is from it.
//
// What the hub side needs of the USB device bridge: a queue that takes device
// messages from a hub. The bridge (ClientDriver) implements it; the application
// publishes it in Application::clientDriver, a std::atomic<BridgeQueue*>, once
// it has started (release order), and protocol handlers read it through their
// clientDriverRef at every use (acquire order).

#include <atomic>
#include <cstdint>
#include <utility>

#include "wire/MessageFormat.h"

class BridgeQueue {
public:
    // hubSlot names the hub the message came from.
    virtual void driverTxPut(HubMessage message, uint16_t hubSlot) = 0;
    // The same for a message that a hub connection received: connectionSerial
    // names that connection, so that what it granted dies with it. A bridge
    // may make the caller (the connection's reader or handler thread) wait
    // while that hub has much in its queue.
    virtual void driverTxPutFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial)
    {
        (void)connectionSerial;
        driverTxPut(std::move(message), hubSlot);
    }
    // A transfer reply (a reply to a request that the bridge relayed), from
    // the reader of the hub connection that decoded it, holding no lock. A
    // bridge that can answer the kernel from the caller's thread does so;
    // the default queues it like any other message.
    virtual void driverTxReplyFromConnection(HubMessage message, uint16_t hubSlot, long connectionSerial)
    {
        driverTxPutFromConnection(std::move(message), hubSlot, connectionSerial);
    }
    // The connection of that serial is closing: a sender of it that waits for
    // room in the queue goes on at once, and what it sends from now on is
    // released unqueued. Any thread, holding no hub lock.
    virtual void connectionClosing(long connectionSerial) { (void)connectionSerial; }
    // Main thread: the client is about to ask the hub to release the device.
    // The device stays attached until the hub's DeviceUnbindAck arrives.
    virtual void stopUsingDevice(uint32_t deviceAddress, uint16_t hubSlot)
    {
        (void)deviceAddress;
        (void)hubSlot;
    }

protected:
    ~BridgeQueue() = default;
};
