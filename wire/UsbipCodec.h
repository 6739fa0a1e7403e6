#pragma once

// The USB/IP messages exchanged with the kernel's vhci_hcd, as pure functions
// over bytes: commands read (USBIP_CMD_SUBMIT, USBIP_CMD_UNLINK) and replies
// written (USBIP_RET_SUBMIT, USBIP_RET_UNLINK). Every field is a 32-bit
// big-endian integer except the 8 setup bytes, which stay as received.
// No I/O, no state, no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t USBIP_CMD_SUBMIT = 1;
constexpr uint32_t USBIP_CMD_UNLINK = 2;
constexpr uint32_t USBIP_RET_SUBMIT = 3;
constexpr uint32_t USBIP_RET_UNLINK = 4;

// A command header with every 32-bit field in host byte order.
struct UsbipHeader {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0; // 0 out, 1 in
    uint32_t ep = 0;
    // USBIP_CMD_SUBMIT
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};
    // USBIP_CMD_UNLINK: the seqnum of the request to unlink
    uint32_t unlinkSeqnum = 0;
};

// The setup bytes of a control request; the 16-bit values are little-endian on the wire.
struct UsbipSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// One isochronous packet descriptor (16 bytes on the wire), in host byte order.
struct UsbipIsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

// What follows a USBIP_CMD_SUBMIT header, as views into the caller's buffer.
struct UsbipSubmitPayload {
    const uint8_t* outData = nullptr; // OUT data, or null
    size_t outLength = 0;
    const uint8_t* isoDescriptors = nullptr; // raw descriptors as received, or null
    size_t isoDescriptorBytes = 0;
    std::vector<UsbipIsoPacket> isoPackets; // the same descriptors, decoded
};

// The fields of a USBIP_RET_SUBMIT reply, in host byte order.
struct UsbipRetSubmit {
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t errorCount = 0;
};

// The outcome of a parse; anything but Ok means no field may be used, except
// the five basic fields after UnknownCommand.
enum class UsbipParseStatus {
    Ok,
    Truncated,         // fewer bytes than the message needs
    Oversized,         // more bytes than the message holds
    UnknownCommand,    // not USBIP_CMD_SUBMIT nor USBIP_CMD_UNLINK
    BadEndpoint,       // direction not 0 or 1, or endpoint number above 15
    BadTransferLength, // negative, or above maxTransferBufferLength
    BadPacketCount,    // negative, or above maxIsoPackets
    BadIsoPacket,      // a descriptor's offset and length leave the transfer buffer
};

class UsbipCodec {
public:
    static constexpr size_t headerSize = 48;
    static constexpr size_t isoDescriptorSize = 16;
    // Larger transfers cannot travel in one hub message (9 MiB).
    static constexpr int32_t maxTransferBufferLength = 9 * 1048576;
    static constexpr int32_t maxIsoPackets = 1024;

    // Reads a command header from the first 48 of size bytes. For USBIP_CMD_SUBMIT
    // the direction, endpoint, transfer length and packet count are checked.
    static UsbipParseStatus parseHeader(const uint8_t* bytes, size_t size, UsbipHeader* out);

    // Bytes that follow a checked USBIP_CMD_SUBMIT header on the stream: the OUT
    // data (direction 0 only), then the isochronous descriptors. 0 for an unlink.
    static size_t outDataLength(const UsbipHeader& header);
    static size_t isoDescriptorBytes(const UsbipHeader& header);
    static size_t payloadSize(const UsbipHeader& header) { return outDataLength(header) + isoDescriptorBytes(header); }

    // Splits exactly payloadSize(header) bytes after a checked USBIP_CMD_SUBMIT
    // header and checks every isochronous descriptor against the transfer buffer.
    static UsbipParseStatus parseSubmitPayload(const UsbipHeader& header, const uint8_t* bytes, size_t size,
                                               UsbipSubmitPayload* out);

    // A whole command (header and payload) in exactly size bytes.
    static UsbipParseStatus parseCommand(const uint8_t* bytes, size_t size, UsbipHeader* header,
                                         UsbipSubmitPayload* payload);

    static UsbipSetup parseSetup(const std::array<uint8_t, 8>& setup);

    // Decodes one descriptor of 16 bytes.
    static UsbipIsoPacket parseIsoPacket(const uint8_t bytes[isoDescriptorSize]);

    // Replies, 48 bytes, every field in network byte order, the rest zero.
    static std::array<uint8_t, headerSize> buildRetSubmit(const UsbipRetSubmit& reply);
    static std::array<uint8_t, headerSize> buildRetUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction,
                                                          uint32_t ep, int32_t status);

    // One descriptor, 16 bytes in network byte order.
    static void writeIsoPacket(const UsbipIsoPacket& packet, uint8_t out[isoDescriptorSize]);

    // The descriptors of an isochronous RET_SUBMIT: offset and length of each
    // taken unchanged from the request's descriptors as received (requestBytes
    // must be results.size() * 16), actual length and status from results.
    // False, and nothing written, when the sizes disagree.
    struct IsoResult {
        uint32_t actualLength = 0;
        int32_t status = 0;
    };
    static bool buildRetIsoPackets(const uint8_t* requestDescriptors, size_t requestBytes,
                                   const std::vector<IsoResult>& results, std::vector<uint8_t>* out);

    // Big-endian field access; the caller has checked that the bytes exist.
    static uint32_t getBe32(const uint8_t* p);
    static void putBe32(uint8_t* p, uint32_t v);
};
