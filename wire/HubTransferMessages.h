#pragma once

// The hub messages of the USB device bridge, as pure code over byte buffers:
// the transfer requests built from USB/IP commands, the hub's transfer replies
// and bind answer read back with every length checked before a field is used,
// and the endpoint-type walk over a device's descriptors. No I/O, no state.

#include "wire/MessageFormat.h"
#include "wire/UsbipCodec.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Linux pipe types as the bridge uses them for endpoints.
enum PipeType : uint8_t {
    PipeIsochronous = 0,
    PipeInterrupt = 1,
    PipeControl = 2,
    PipeBulk = 3,
    PipeUnknown = 4,
};

class HubTransferMessages {
public:
    static constexpr uint32_t transferTimeout = 3000;
    static constexpr size_t isoEntrySize = 12;

    // URB_SHORT_NOT_OK becomes 2, URB_ISO_ASAP 4; other bits are dropped.
    static uint8_t transferFlags(uint32_t usbipFlags) { return static_cast<uint8_t>((usbipFlags & 3) * 2); }
    static uint8_t endpointAddress(const UsbipHeader& header)
    {
        return static_cast<uint8_t>((header.direction << 7) | (header.ep & 0x0f));
    }

    // Each returns a new message (empty when no memory). The header's tag is
    // the seqnum; OUT data is taken only for direction 0.
    static HubMessage buildControlTransfer(const UsbipHeader& header, uint32_t deviceAddress, const uint8_t* outData,
                                           size_t outLength);
    static HubMessage buildClearHalt(const UsbipHeader& header, uint32_t deviceAddress);
    static HubMessage buildBulkInterruptTransfer(const UsbipHeader& header, uint32_t deviceAddress, uint8_t pipeType,
                                                 const uint8_t* outData, size_t outLength);
    // The same with room for outLength bytes of OUT data (direction 0), which
    // the caller receives at *outData: no copy on the way to the hub.
    static HubMessage startBulkInterruptTransfer(const UsbipHeader& header, uint32_t deviceAddress, uint8_t pipeType,
                                                 size_t outLength, uint8_t** outData);
    static HubMessage buildIsochronousTransfer(const UsbipHeader& header, uint32_t deviceAddress,
                                               const std::vector<UsbipIsoPacket>& packets, const uint8_t* outData,
                                               size_t outLength);
    static HubMessage buildAbortEndpoint(uint64_t tag, uint32_t deviceAddress, uint8_t endpointAddress);

    // A hub's transfer reply, read against the message's own length.
    struct TransferReply {
        int32_t status = 0;
        uint32_t actualLength = 0;
        const uint8_t* data = nullptr; // the data part of the message
        uint32_t heldBytes = 0;         // bytes the message holds from data on
        int32_t errorCount = 0;
        int32_t startFrame = 0;
        std::vector<UsbipCodec::IsoResult> packets;
    };
    // False when the message is shorter than its fixed part. Data is read only
    // for IN requests: the caller checks actualLength against heldBytes then.
    static bool readControlReply(const uint8_t* message, TransferReply* out);
    static bool readBulkInterruptReply(const uint8_t* message, TransferReply* out);
    static bool readClearHaltReply(const uint8_t* message, TransferReply* out);
    // packetCount: the request's number of packets.
    static bool readIsochronousReply(const uint8_t* message, size_t packetCount, TransferReply* out);

    // The fields of a bind answer that the bridge reads.
    struct BindAck {
        uint8_t deviceSpeed = 0;
        const uint8_t* descriptors = nullptr; // 65553 bytes inside the message
        std::string deviceName;
    };
    static constexpr size_t bindAckDescriptorOffset = 38;
    static constexpr size_t bindAckNameOffset = 65591;
    // False when the message does not hold the descriptor block.
    static bool readBindAck(const uint8_t* message, BindAck* out);

    // The pipe type of an endpoint in the configuration with that value, or
    // PipeUnknown; never reads outside the block's size bytes nor outside the
    // configuration's own descriptors. With alternateSettings, only the
    // endpoints of each interface's current setting count (0 when the map has
    // none for it); without, the first endpoint of that address does.
    static uint8_t findEndpointType(uint32_t configurationValue, const uint8_t* block, size_t size,
                                    uint8_t endpointAddress,
                                    const std::map<uint8_t, uint8_t>* alternateSettings = nullptr);
};
