#pragma once

// Test doubles around one protocol handler: a connection that records what is
// sent through it, a bridge queue that records what reaches it, and helpers
// that build raw hub messages.

#include "core/BridgeQueue.h"
#include "hub/Connection.h"
#include "wire/MessageFormat.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hubtest {

using Bytes = std::vector<uint8_t>;

inline Bytes header(uint8_t type, uint32_t deviceAddress, uint32_t payloadLength)
{
    Bytes b(33, 0);
    b[0] = type;
    putU32(&b[25], deviceAddress);
    putU32(&b[29], payloadLength);
    return b;
}

inline Bytes bytesOf(const uint8_t* message) { return Bytes(message, message + messageTotalSize(message)); }

// A heap message (as the connection's reader hands it over) with these bytes.
inline HubMessage heapMessage(const Bytes& bytes) { return copyMessage(bytes.data(), bytes.size()); }

// Keeps the order of what reaches the hub and the bridge.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class RecordingConnection : public Connection {
public:
    RecordingConnection(uint16_t slot, CallLog* log)
        : Connection("hub.example", 17573, slot, "hub-identity", false), log_(log)
    {
        for (size_t i = 0; i < clientId_.size(); ++i)
            clientId_[i] = static_cast<uint8_t>(0xC0 + i);
    }
    static constexpr long testSerial = 4711;
    long serial() const override { return testSerial; }
    void sendMsg(HubMessage message) override
    {
        log_->add("send " + std::to_string(messageType(message.get())) + " " + std::to_string(messageDeviceAddress(message.get())));
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(std::move(message));
    }
    // What was sent after the ClientReady of the handler's construction.
    std::vector<Bytes> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Bytes> out;
        for (const HubMessage& m : sent)
            if (messageType(m.get()) != toByte(MessageType::ClientReady))
                out.push_back(bytesOf(m.get()));
        return out;
    }
    std::mutex mutex;
    std::vector<HubMessage> sent;

private:
    CallLog* log_;
};

class RecordingBridge : public BridgeQueue {
public:
    explicit RecordingBridge(CallLog* log) : log_(log) {}
    void driverTxPut(HubMessage message, uint16_t hubSlot) override
    {
        driverTxPutFromConnection(std::move(message), hubSlot, 0);
    }
    void driverTxPutFromConnection(HubMessage owned, uint16_t hubSlot, long connectionSerial) override
    {
        const uint8_t* message = owned.get();
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(bytesOf(message), hubSlot);
        serials.push_back(connectionSerial);
    }
    void stopUsingDevice(uint32_t deviceAddress, uint16_t hubSlot) override
    {
        log_->add("stop " + std::to_string(deviceAddress) + " " + std::to_string(hubSlot));
    }
    std::vector<std::pair<Bytes, uint16_t>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
    std::mutex mutex;
    std::vector<std::pair<Bytes, uint16_t>> items;
    std::vector<long> serials; // the connection of each item

private:
    CallLog* log_;
};

} // namespace hubtest
