/*
 * Builds hub transfer requests from USB/IP headers and reads back the hub's transfer replies and
 * bind answer, all at fixed byte offsets, with payload fields from byte 33. Every builder starts
 * with startMessage, which checks the frame limit, allocates a zero-filled message (or one with
 * only its fixed part zeroed) and writes the timeout and tag; the builder then fills its own
 * fields and copies any OUT data. Each reader checks the payload length against the reply's fixed
 * part before it reads a field. findEndpointType walks a descriptor block, bounded by size and by
 * the chosen configuration.
 */
#include "wire/HubTransferMessages.h"

#include "wire/MessageFormat.h"

#include <cstdint>
#include <cstring>

namespace {

// zeroedPayload: how much of the payload is zero-filled (all of it by default);
// the caller writes the rest.
HubMessage startMessage(MessageType type, uint64_t payloadLength, uint32_t deviceAddress, uint32_t timeout,
                        uint64_t tag, uint64_t zeroedPayload = UINT64_MAX)
{
    // Checked in 64 bits before narrowing, so an oversized OUT buffer gives an empty message
    // rather than a wrapped length.
    if (payloadLength > kMaxFrameBytes - kMessageHeaderSize)
        return HubMessage();
    // With the default zeroedPayload the whole message is calloc-zeroed. A smaller value zeroes
    // only the header and that many payload bytes, and leaves the rest for the caller to write.
    HubMessage message =
        zeroedPayload >= payloadLength
            ? allocMessage(type, static_cast<uint32_t>(payloadLength), deviceAddress)
            : allocMessageUnfilled(type, static_cast<uint32_t>(payloadLength), deviceAddress,
                                   static_cast<uint32_t>(zeroedPayload));
    if (!message)
        return message;
    // Timeout and tag go at the offsets MessageHeader::parse reads, 1 and 17.
    putU32(message.get() + 1, timeout);
    putU64(message.get() + 17, tag);
    return message;
}

void copyOut(uint8_t* to, const uint8_t* outData, size_t outLength)
{
    // Null or empty data copies nothing, and the data room keeps whatever it already holds.
    if (outData != nullptr && outLength != 0)
        std::memcpy(to, outData, outLength);
}

size_t outLengthFor(const UsbipHeader& header, const uint8_t* outData, size_t outLength)
{
    // OUT data travels only for direction 0 and only when a buffer is given, so an IN request
    // reserves no data room.
    return header.direction == 0 && outData != nullptr ? outLength : 0;
}

} // namespace

HubMessage HubTransferMessages::buildControlTransfer(const UsbipHeader& header, uint32_t deviceAddress,
                                                     const uint8_t* outData, size_t outLength)
{
    const size_t n = outLengthFor(header, outData, outLength);
    // The fixed part is 16 bytes: bytes 33 to 36 stay zero, flags sit at 37, the setup bytes at
    // 41, and OUT data follows at 49.
    HubMessage message = startMessage(MessageType::ControlTransfer, 16 + uint64_t{n}, deviceAddress,
                                      transferTimeout, header.seqnum);
    if (!message)
        return message;
    // transferFlags maps bit 0 to 2 and bit 1 to 4, so USB/IP flags 3 become 6.
    putU32(message.get() + 37, transferFlags(header.transferFlags));
    std::memcpy(message.get() + 41, header.setup.data(), header.setup.size());
    copyOut(message.get() + 49, outData, n);
    return message;
}

HubMessage HubTransferMessages::buildClearHalt(const UsbipHeader& header, uint32_t deviceAddress)
{
    HubMessage message = startMessage(MessageType::ClearHalt, 4, deviceAddress, 0, header.seqnum);
    // The setup's wIndex goes out as a 32-bit field at 33.
    if (message)
        putU32(message.get() + 33, UsbipCodec::parseSetup(header.setup).wIndex);
    return message;
}

HubMessage HubTransferMessages::buildBulkInterruptTransfer(const UsbipHeader& header, uint32_t deviceAddress,
                                                           uint8_t pipeType, const uint8_t* outData, size_t outLength)
{
    const size_t n = outLengthFor(header, outData, outLength);
    uint8_t* at = nullptr;
    // Uses the same layout as startBulkInterruptTransfer, then copies into the data room that call
    // returns.
    HubMessage message = startBulkInterruptTransfer(header, deviceAddress, pipeType, n, &at);
    if (message)
        copyOut(at, outData, n);
    return message;
}

HubMessage HubTransferMessages::startBulkInterruptTransfer(const UsbipHeader& header, uint32_t deviceAddress,
                                                           uint8_t pipeType, size_t outLength, uint8_t** outData)
{
    // Unlike outLengthFor there is no null check here, because the caller writes the data itself.
    const size_t n = header.direction == 0 ? outLength : 0;
    // The data is the caller's to write: only the fixed part is zero-filled.
    HubMessage message = startMessage(MessageType::BulkInterruptTransfer, 13 + uint64_t{n}, deviceAddress,
                                      transferTimeout, header.seqnum, 13);
    if (!message)
        return message;
    // The fixed part is 13 bytes. The endpoint address sits at 33 (direction 1 with ep 2 gives
    // 0x82), one flags byte at 37, the pipe type at 38 and the requested buffer length at 42.
    putU32(message.get() + 33, endpointAddress(header));
    message.get()[37] = transferFlags(header.transferFlags);
    putU32(message.get() + 38, pipeType);
    putU32(message.get() + 42, static_cast<uint32_t>(header.transferBufferLength));
    *outData = message.get() + 46;
    return message;
}

HubMessage HubTransferMessages::buildIsochronousTransfer(const UsbipHeader& header, uint32_t deviceAddress,
                                                         const std::vector<UsbipIsoPacket>& packets,
                                                         const uint8_t* outData, size_t outLength)
{
    const size_t n = outLengthFor(header, outData, outLength);
    // The 64-bit product keeps a large packet count from wrapping before startMessage checks the
    // limit.
    const uint64_t entries = uint64_t{packets.size()} * isoEntrySize;
    HubMessage message =
        startMessage(MessageType::IsochronousTransfer, 17 + entries + n, deviceAddress, 0, header.seqnum);
    if (!message)
        return message;
    putU32(message.get() + 33, endpointAddress(header));
    message.get()[37] = transferFlags(header.transferFlags);
    putU32(message.get() + 38, static_cast<uint32_t>(header.transferBufferLength));
    putU32(message.get() + 42, static_cast<uint32_t>(header.startFrame));
    putU32(message.get() + 46, static_cast<uint32_t>(packets.size()));
    // Each 12-byte entry gets only the packet length in its first 4 bytes, and the other 8 stay
    // zero. With 3 packets the entries span bytes 50 to 85, and OUT data starts at 86.
    uint8_t* at = message.get() + 50;
    for (const UsbipIsoPacket& packet : packets) {
        putU32(at, packet.length);
        at += isoEntrySize;
    }
    copyOut(at, outData, n);
    return message;
}

HubMessage HubTransferMessages::buildAbortEndpoint(uint64_t tag, uint32_t deviceAddress, uint8_t endpoint)
{
    HubMessage message = startMessage(MessageType::AbortEndpoint, 4, deviceAddress, 0, tag);
    if (message)
        putU32(message.get() + 33, endpoint);
    return message;
}

namespace {

// A result of 0 or less is the status with nothing transferred; a positive one
// is the count transferred.
void readResult(const uint8_t* at, HubTransferMessages::TransferReply* out)
{
    const int32_t result = static_cast<int32_t>(getU32(at));
    // A result of -32 gives status -32 and length 0; a result of 512 gives status 0 and length
    // 512.
    out->status = result > 0 ? 0 : result;
    out->actualLength = result > 0 ? static_cast<uint32_t>(result) : 0;
}

} // namespace

bool HubTransferMessages::readControlReply(const uint8_t* message, TransferReply* out)
{
    const uint32_t payload = messagePayloadLength(message);
    // The fixed part is 16 bytes: status at 41, actual length at 45, data from 49. heldBytes
    // counts what follows, so a payload of 80 holds 64.
    if (payload < 16)
        return false;
    TransferReply reply;
    reply.status = static_cast<int32_t>(getU32(message + 41));
    reply.actualLength = getU32(message + 45);
    reply.data = message + 49;
    reply.heldBytes = payload - 16;
    *out = std::move(reply);
    return true;
}

bool HubTransferMessages::readBulkInterruptReply(const uint8_t* message, TransferReply* out)
{
    const uint32_t payload = messagePayloadLength(message);
    // The fixed part is just the 4-byte result at 33, with data from 37.
    if (payload < 4)
        return false;
    TransferReply reply;
    readResult(message + 33, &reply);
    reply.data = message + 37;
    reply.heldBytes = payload - 4;
    *out = std::move(reply);
    return true;
}

bool HubTransferMessages::readClearHaltReply(const uint8_t* message, TransferReply* out)
{
    if (messagePayloadLength(message) < 4)
        return false;
    TransferReply reply;
    reply.status = static_cast<int32_t>(getU32(message + 33));
    *out = std::move(reply);
    return true;
}

bool HubTransferMessages::readIsochronousReply(const uint8_t* message, size_t packetCount, TransferReply* out)
{
    const uint64_t payload = messagePayloadLength(message);
    // The fixed part is 12 bytes of result, error count and start frame, plus one 12-byte entry
    // per requested packet. With 2 packets it is 36 bytes. The 64-bit arithmetic keeps a large
    // count from wrapping past the check.
    const uint64_t fixed = 12 + uint64_t{packetCount} * isoEntrySize;
    if (payload < fixed)
        return false;
    TransferReply reply;
    readResult(message + 33, &reply);
    reply.heldBytes = static_cast<uint32_t>(payload - fixed);
    reply.errorCount = static_cast<int32_t>(getU32(message + 37));
    reply.startFrame = static_cast<int32_t>(getU32(message + 41));
    reply.packets.resize(packetCount);
    for (size_t i = 0; i < packetCount; ++i) {
        // Entries start at byte 45. In a reply entry the actual length sits at +4 and the status
        // at +8.
        const uint8_t* entry = message + 45 + i * isoEntrySize;
        reply.packets[i].actualLength = getU32(entry + 4);
        reply.packets[i].status = static_cast<int32_t>(getU32(entry + 8));
    }
    reply.data = message + kMessageHeaderSize + fixed;
    *out = std::move(reply);
    return true;
}

bool HubTransferMessages::readBindAck(const uint8_t* message, BindAck* out)
{
    const uint64_t total = messageTotalSize(message);
    // A message of exactly bindAckNameOffset bytes is accepted with an empty name.
    if (total < bindAckNameOffset)
        return false;
    BindAck ack;
    ack.deviceSpeed = message[37];
    ack.descriptors = message + bindAckDescriptorOffset;
    // The name field runs to the end of the message, and readFixedText treats its last byte as a
    // terminator.
    if (total > bindAckNameOffset)
        ack.deviceName = readFixedText(message, static_cast<size_t>(total), bindAckNameOffset,
                                       static_cast<size_t>(total - bindAckNameOffset));
    *out = std::move(ack);
    return true;
}

uint8_t HubTransferMessages::findEndpointType(uint32_t configurationValue, const uint8_t* block, size_t size,
                                              uint8_t endpoint, const std::map<uint8_t, uint8_t>* alternateSettings)
{
    if (block == nullptr)
        return PipeUnknown;
    // Configurations begin after the 18-byte device descriptor. The walk steps from one
    // configuration descriptor to the next by its wTotalLength, read from bytes 2 and 3.
    size_t config = 18;
    size_t configEnd = 0;
    for (;;) {
        if (config + 9 > size)
            return PipeUnknown;
        const size_t totalLength = getU16(block + config + 2);
        // A total below 9 cannot hold the configuration descriptor itself. A total of 0 would also
        // stop the walk from advancing.
        if (totalLength < 9)
            return PipeUnknown;
        // Descriptors of this configuration are read only up to its own end or the block's end,
        // whichever comes first.
        configEnd = config + totalLength < size ? config + totalLength : size;
        // bConfigurationValue sits at offset 5.
        if (block[config + 5] == configurationValue)
            break;
        config += totalLength;
    }
    size_t at = config + 9;
    bool currentSetting = true; // the endpoints that follow belong to a current setting
    // Each descriptor starts with its length and its type. A zero length would never advance the
    // walk, so it ends the search.
    while (at + 2 <= configEnd) {
        const size_t length = block[at];
        if (length == 0)
            return PipeUnknown;
        // An interface descriptor (type 4) decides whether the endpoints after it count. Its
        // alternate setting at +3 must equal the map's entry for its interface number at +2, or 0
        // when the map has no entry.
        if (block[at + 1] == 4 && alternateSettings != nullptr && at + 4 <= configEnd) {
            const auto chosen = alternateSettings->find(block[at + 2]);
            currentSetting = block[at + 3] == (chosen != alternateSettings->end() ? chosen->second : 0);
        }
        // This is an endpoint descriptor (type 5) with the wanted address. The low two bits of its
        // attributes give the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
        if (block[at + 1] == 5 && currentSetting && at + 4 <= configEnd && block[at + 2] == endpoint) {
            switch (block[at + 3] & 3) {
            case 1:
                return PipeIsochronous;
            case 2:
                return PipeBulk;
            default:
                return PipeInterrupt;
            }
        }
        at += length;
    }
    return PipeUnknown;
}
