#pragma once

// What the hub side needs of the USB device bridge: a queue that takes device
// messages from a hub. The bridge (ClientDriver) implements it; the application
// publishes the bridge through a ClientDriverRef once it has started (release
// order), and protocol handlers read it at every use (acquire order).

#include <atomic>
#include <cstdint>

class BridgeQueue {
public:
    // Takes ownership of the message; hubSlot names the hub it came from.
    virtual void driverTxPut(uint8_t* message, uint16_t hubSlot) = 0;
    // The same for a message that a hub connection received: connectionSerial
    // names that connection, so that what it granted dies with it.
    virtual void driverTxPutFromConnection(uint8_t* message, uint16_t hubSlot, long connectionSerial)
    {
        (void)connectionSerial;
        driverTxPut(message, hubSlot);
    }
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

using ClientDriverRef = std::atomic<BridgeQueue*>;
