#pragma once

// Device models: USB devices that the fake hub serves itself, so that a real
// host (the kernel behind the client's bridge) can drive them.
//
//   auto disk = std::make_shared<fakehub::MassStorageDevice>(16, "0123456789AB");
//   fakehub::Device d;  d.address = 1;  d.model = disk;  options.devices.push_back(d);
//
// FakeHub hands every transfer message for that address to the model on the
// session's I/O thread and sends the reply it returns. A bulk or interrupt
// transfer may instead be held: the model keeps the HeldTransfer and completes
// it later, from any thread (a typed key, an abort).
//
// StandardUsbDevice answers the standard requests from a descriptor set and
// keeps the configuration and the halt state; subclasses add their class
// requests and endpoints. Threads: every entry point takes m_mutex, which
// guards all state of the model and its subclass; completions of held
// transfers are sent while it is held, so that they keep their order against
// an abort's reply.

#include "fakehub/HubWire.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakehub {

// Linux status values carried in replies.
namespace usbstatus {
constexpr int32_t Stall = -32;     // -EPIPE
constexpr int32_t Unlinked = -104; // -ECONNRESET
} // namespace usbstatus

struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static SetupPacket parse(const uint8_t* bytes);
    bool in() const { return (requestType & 0x80) != 0; }
};

// How a transfer ends: for IN the data, for OUT the count taken. A model
// may put the IN data after `headroom` bytes of room that the hub fills with
// the reply's headers (see HeldTransfer::replyHeadroom).
struct TransferResult {
    int32_t status = 0;
    uint32_t actualLength = 0;
    Bytes data;
    size_t headroom = 0;

    const uint8_t* inData() const { return data.data() + headroom; }
    size_t inSize() const { return data.size() - headroom; }

    static TransferResult stall();
    static TransferResult in(Bytes data);
    static TransferResult out(uint32_t taken);
};

class HeldTransfer;

// Takes the results of held transfers (FakeHub sends them as replies).
class TransferSink {
public:
    virtual ~TransferSink() = default;
    virtual void transferDone(const HeldTransfer& transfer, const TransferResult& result) = 0;
};

// One bulk or interrupt request and where its reply goes.
class HeldTransfer {
public:
    HeldTransfer() = default;
    HeldTransfer(std::shared_ptr<TransferSink> sink, int connection, uint64_t tag, uint32_t deviceAddress,
                 uint8_t endpoint, uint32_t length)
        : m_sink(std::move(sink)), m_connection(connection), m_tag(tag), m_deviceAddress(deviceAddress),
          m_endpoint(endpoint), m_length(length)
    {
    }
    void complete(const TransferResult& result) const
    {
        if (m_sink)
            m_sink->transferDone(*this, result);
    }
    int connection() const { return m_connection; }
    uint64_t tag() const { return m_tag; }
    uint32_t deviceAddress() const { return m_deviceAddress; }
    uint8_t endpoint() const { return m_endpoint; }
    uint32_t length() const { return m_length; }
    // Room that IN data may leave before it in TransferResult::data (0: none).
    size_t replyHeadroom() const { return m_replyHeadroom; }
    void setReplyHeadroom(size_t bytes) { m_replyHeadroom = bytes; }

private:
    std::shared_ptr<TransferSink> m_sink;
    int m_connection = -1;
    uint64_t m_tag = 0;
    uint32_t m_deviceAddress = 0;
    uint8_t m_endpoint = 0;
    uint32_t m_length = 0;
    size_t m_replyHeadroom = 0;
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // What a granted bind carries: 0 low, 1 full, 2 high speed; the device
    // descriptor followed by every configuration in full.
    virtual uint8_t speed() const = 0;
    virtual Bytes descriptorBlock() const = 0;
    // Ids, names and serial for the device list.
    virtual void describe(Device& device) const = 0;

    virtual TransferResult control(const SetupPacket& setup, const uint8_t* out, size_t outLength) = 0;
    // A bulk or interrupt transfer; nothing: held, completed later exactly once.
    virtual std::optional<TransferResult> transfer(const HeldTransfer& request, const uint8_t* out,
                                                   size_t outLength) = 0;
    // Returns the status of the clear.
    virtual int32_t clearHalt(uint8_t endpoint) = 0;
    // Completes every request held on the endpoint (status Unlinked) before it returns.
    virtual void abort(uint8_t endpoint) = 0;
    // As after plug-in; held requests are dropped unanswered.
    virtual void reset() = 0;
};

class StandardUsbDevice : public UsbDeviceModel {
public:
    struct Identity {
        uint16_t vendorId = 0x1234;
        uint16_t productId = 0x5678;
        uint16_t bcdUsb = 0x0200;
        uint8_t speed = 2;
        uint8_t maxPacket0 = 64;
        std::string manufacturer;
        std::string product;
        std::string serial;
    };
    // configuration: the full configuration descriptor (wTotalLength is set here).
    StandardUsbDevice(Identity identity, Bytes configuration);

    uint8_t speed() const override { return m_identity.speed; }
    Bytes descriptorBlock() const override;
    void describe(Device& device) const override;
    TransferResult control(const SetupPacket& setup, const uint8_t* out, size_t outLength) override;
    int32_t clearHalt(uint8_t endpoint) override;
    void reset() override;

    const Bytes& deviceDescriptor() const { return m_deviceDescriptor; }
    const Bytes& configurationDescriptor() const { return m_configuration; }
    uint8_t configuration() const;
    bool halted(uint8_t endpoint) const;

    // A string descriptor's bytes (UTF-16LE of ASCII text).
    static Bytes stringDescriptor(const std::string& text);

protected:
    // Requests that are not standard ones (class, vendor) and standard ones
    // addressed to an interface that this class does not know. Called with
    // m_mutex held. Default: stall.
    virtual TransferResult otherRequest(const SetupPacket& setup, const uint8_t* out, size_t outLength);
    // After the halt of an endpoint was cleared (m_mutex held).
    virtual void onHaltCleared(uint8_t /*endpoint*/) {}
    // Subclass state back to plug-in (m_mutex held).
    virtual void onReset() {}
    // After a SET_CONFIGURATION (m_mutex held).
    virtual void onConfigured() {}

    // m_mutex held by the callers of these.
    bool isHalted(uint8_t endpoint) const;
    void setHalt(uint8_t endpoint, bool halted);
    // Clearing a halt is refused while this is set (mass storage reset recovery).
    bool m_haltsLocked = false;

    mutable std::mutex m_mutex;

private:
    TransferResult standardRequest(const SetupPacket& setup);
    static unsigned haltBit(uint8_t endpoint);

    const Identity m_identity;
    Bytes m_deviceDescriptor;
    Bytes m_configuration;
    uint8_t m_configurationValue = 0; // guarded by m_mutex
    uint32_t m_halted = 0;            // guarded by m_mutex; bit per endpoint
};

// IN data cut to what the host asked for.
TransferResult inReply(const uint8_t* data, size_t size, uint16_t wanted);

} // namespace fakehub
