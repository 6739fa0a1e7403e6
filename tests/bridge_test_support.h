#pragma once

// Test peers of the USB device bridge: a recorder in place of the hub
// connections, bind answers with a descriptor block, and an event recorder.

#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "wire/MessageFormat.h"
#include "core/HubSender.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The hubs as the bridge sees them: slots with a connection (and its version)
// take messages, which are kept as bytes; other slots free them.
class RecordingHubSender : public HubSender {
public:
    struct Sent {
        uint16_t hubSlot = 0;
        std::vector<uint8_t> bytes;
        uint8_t type() const { return bytes[0]; }
        uint64_t tag() const { return getU64(bytes.data() + 17); }
        uint32_t deviceAddress() const { return getU32(bytes.data() + 25); }
        uint32_t payloadLength() const { return getU32(bytes.data() + 29); }
        uint32_t u32(size_t at) const { return getU32(bytes.data() + at); }
    };

    void connect(uint16_t hubSlot, HubVersion version = HubVersion{2, 0, 0})
    {
        std::lock_guard<std::mutex> lock(mutex);
        hubs[hubSlot] = version;
    }

    // The hub's connection is gone: later messages are dropped.
    void disconnect(uint16_t hubSlot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        hubs.erase(hubSlot);
    }

    bool sendToHub(uint16_t hubSlot, HubMessage message, Rewrite rewrite) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = hubs.find(hubSlot);
        if (it == hubs.end()) {
            ++dropped;
            return false;
        }
        if (rewrite != nullptr)
            rewrite(message.get(), it->second);
        sent.push_back(Sent{hubSlot, std::vector<uint8_t>(message.get(), message.get() + messageTotalSize(message.get()))});
        arrived.notify_all();
        return true;
    }

    bool waitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return sent.size() >= count; });
    }
    std::vector<Sent> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
    size_t droppedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dropped;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<uint16_t, HubVersion> hubs;
    std::vector<Sent> sent;
    size_t dropped = 0;
};

// A descriptor block: the device descriptor, then configuration 1 (interrupt
// IN 0x81, bulk OUT 0x02, isochronous IN 0x83, bulk IN 0x82),
// configuration 2 (bulk IN 0x84) and configuration 3 (interface 0: 0x85 an
// interrupt IN in setting 0, an isochronous IN in setting 1), padded with zeros
// to 65553 bytes.
inline std::vector<uint8_t> testDescriptorBlock()
{
    std::vector<uint8_t> block(65553, 0);
    const uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 2};
    std::memcpy(block.data(), device, sizeof(device));
    const uint8_t config1[] = {
        9, 2, 9 + 9 + 7 * 4, 0, 1, 1, 0, 0x80, 50, // configuration 1
        9, 4, 0, 0, 4, 0xff, 0, 0, 0,              // interface
        7, 5, 0x81, 3, 8, 0, 10,                   // interrupt IN
        7, 5, 0x02, 2, 64, 0, 0,                   // bulk OUT
        7, 5, 0x83, 1, 0, 1, 1,                    // isochronous IN
        7, 5, 0x82, 2, 64, 0, 0,                   // bulk IN
    };
    const uint8_t config2[] = {
        9, 2, 9 + 9 + 7, 0, 1, 2, 0, 0x80, 50, // configuration 2
        9, 4, 0, 0, 1, 0xff, 0, 0, 0,          // interface
        7, 5, 0x84, 2, 64, 0, 0,               // bulk IN
    };
    const uint8_t config3[] = {
        9, 2, 9 + 9 + 7 + 9 + 7, 0, 1, 3, 0, 0x80, 50, // configuration 3
        9, 4, 0, 0, 1, 0xff, 0, 0, 0,                  // interface 0, setting 0
        7, 5, 0x85, 3, 8, 0, 10,                       // interrupt IN
        9, 4, 0, 1, 1, 0xff, 0, 0, 0,                  // interface 0, setting 1
        7, 5, 0x85, 1, 0, 1, 1,                        // isochronous IN
    };
    std::memcpy(block.data() + 18, config1, sizeof(config1));
    std::memcpy(block.data() + 18 + sizeof(config1), config2, sizeof(config2));
    std::memcpy(block.data() + 18 + sizeof(config1) + sizeof(config2), config3, sizeof(config3));
    return block;
}

// A successful bind answer as the hub sends it.
inline HubMessage buildTestBindAck(uint32_t deviceAddress, uint8_t speed, const std::string& name = "Test Device")
{
    const std::vector<uint8_t> block = testDescriptorBlock();
    HubMessage message = allocMessage(
        MessageType::BindAck, static_cast<uint32_t>(4 + 1 + block.size() + name.size() + 1), deviceAddress);
    message.get()[37] = speed;
    std::memcpy(message.get() + 38, block.data(), block.size());
    std::memcpy(message.get() + 65591, name.data(), name.size());
    return message;
}

// A hub reply: header with tag and device address, then the payload bytes.
inline HubMessage buildHubReply(MessageType type, uint64_t tag, uint32_t deviceAddress,
                                const std::vector<uint8_t>& payload)
{
    HubMessage message = allocMessage(type, static_cast<uint32_t>(payload.size()), deviceAddress);
    putU64(message.get() + 17, tag);
    if (!payload.empty())
        std::memcpy(message.get() + 33, payload.data(), payload.size());
    return message;
}

inline void appendU32(std::vector<uint8_t>& bytes, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The thread events that the bridge posts, in order.
class BridgeEventRecorder : public wxEvtHandler {
public:
    struct Event {
        ThreadEventId id;
        uint32_t deviceAddress = 0;
        uint16_t hubSlot = 0;
        std::string text;
        int style = 0;
        int32_t resultCode = 0;
    };

    BridgeEventRecorder()
    {
        for (ThreadEventId id : ids)
            EventBus::target()->Bind(wxEVT_THREAD, &BridgeEventRecorder::handle, this, toInt(id));
    }
    ~BridgeEventRecorder() override
    {
        for (ThreadEventId id : ids)
            EventBus::target()->Unbind(wxEVT_THREAD, &BridgeEventRecorder::handle, this, toInt(id));
    }

    std::vector<Event> events;

private:
    static constexpr ThreadEventId ids[] = {ThreadEventId::PerformStopUsingDevice, ThreadEventId::DisplayMessageBox,
                                            ThreadEventId::Shutdown, ThreadEventId::BindAck};

    void handle(wxThreadEvent& event)
    {
        Event seen;
        seen.id = static_cast<ThreadEventId>(event.GetId());
        if (seen.id == ThreadEventId::Shutdown) { // no payload
            events.push_back(seen);
            event.Skip();
            return;
        }
        if (const auto* address = EventBus::payload<QualifiedAddressEvent>(event)) {
            seen.deviceAddress = address->deviceAddress;
            seen.hubSlot = address->hubSlot;
        }
        if (const auto* ack = EventBus::payload<BindAckEvent>(event)) {
            seen.deviceAddress = ack->deviceAddress;
            seen.hubSlot = ack->hubSlot;
            seen.resultCode = ack->resultCode;
        }
        if (const auto* box = EventBus::payload<MessageBoxEvent>(event)) {
            seen.text = std::string(box->text.utf8_str());
            seen.style = box->style;
        }
        events.push_back(seen);
        event.Skip();
    }
};
