#include "wire/UsbipCodec.h"

#include <cstring>

namespace {

int32_t getBeI32(const uint8_t* p) { return static_cast<int32_t>(UsbipCodec::getBe32(p)); }
void putBeI32(uint8_t* p, int32_t v) { UsbipCodec::putBe32(p, static_cast<uint32_t>(v)); }
uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

} // namespace

uint32_t UsbipCodec::getBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void UsbipCodec::putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

UsbipParseStatus UsbipCodec::parseHeader(const uint8_t* bytes, size_t size, UsbipHeader* out)
{
    if (bytes == nullptr || size < headerSize)
        return UsbipParseStatus::Truncated;
    UsbipHeader header;
    header.command = getBe32(bytes);
    header.seqnum = getBe32(bytes + 4);
    header.devid = getBe32(bytes + 8);
    header.direction = getBe32(bytes + 12);
    header.ep = getBe32(bytes + 16);

    UsbipParseStatus status = UsbipParseStatus::Ok;
    if (header.command == USBIP_CMD_SUBMIT) {
        header.transferFlags = getBe32(bytes + 20);
        header.transferBufferLength = getBeI32(bytes + 24);
        header.startFrame = getBeI32(bytes + 28);
        header.numberOfPackets = getBeI32(bytes + 32);
        header.interval = getBeI32(bytes + 36);
        std::memcpy(header.setup.data(), bytes + 40, header.setup.size());
        if (header.direction > 1 || header.ep > 15)
            status = UsbipParseStatus::BadEndpoint;
        else if (header.transferBufferLength < 0 || header.transferBufferLength > maxTransferBufferLength)
            status = UsbipParseStatus::BadTransferLength;
        else if (header.numberOfPackets < 0 || header.numberOfPackets > maxIsoPackets)
            status = UsbipParseStatus::BadPacketCount;
    } else if (header.command == USBIP_CMD_UNLINK) {
        header.unlinkSeqnum = getBe32(bytes + 20);
    } else {
        status = UsbipParseStatus::UnknownCommand;
    }
    *out = header;
    return status;
}

size_t UsbipCodec::outDataLength(const UsbipHeader& header)
{
    if (header.command != USBIP_CMD_SUBMIT || header.direction != 0 || header.transferBufferLength <= 0)
        return 0;
    return static_cast<size_t>(header.transferBufferLength);
}

size_t UsbipCodec::isoDescriptorBytes(const UsbipHeader& header)
{
    if (header.command != USBIP_CMD_SUBMIT || header.numberOfPackets <= 0)
        return 0;
    return static_cast<size_t>(header.numberOfPackets) * isoDescriptorSize;
}

UsbipIsoPacket UsbipCodec::parseIsoPacket(const uint8_t bytes[isoDescriptorSize])
{
    UsbipIsoPacket packet;
    packet.offset = getBe32(bytes);
    packet.length = getBe32(bytes + 4);
    packet.actualLength = getBe32(bytes + 8);
    packet.status = getBeI32(bytes + 12);
    return packet;
}

UsbipParseStatus UsbipCodec::parseSubmitPayload(const UsbipHeader& header, const uint8_t* bytes, size_t size,
                                                UsbipSubmitPayload* out)
{
    const size_t outLength = outDataLength(header);
    const size_t isoBytes = isoDescriptorBytes(header);
    const size_t expected = outLength + isoBytes;
    if (size < expected || (expected != 0 && bytes == nullptr))
        return UsbipParseStatus::Truncated;
    if (size > expected)
        return UsbipParseStatus::Oversized;

    UsbipSubmitPayload payload;
    if (outLength != 0) {
        payload.outData = bytes;
        payload.outLength = outLength;
    }
    if (isoBytes != 0) {
        payload.isoDescriptors = bytes + outLength;
        payload.isoDescriptorBytes = isoBytes;
        payload.isoPackets.reserve(isoBytes / isoDescriptorSize);
        const uint64_t bufferLength = static_cast<uint64_t>(header.transferBufferLength);
        for (size_t at = 0; at < isoBytes; at += isoDescriptorSize) {
            const UsbipIsoPacket packet = parseIsoPacket(payload.isoDescriptors + at);
            if (uint64_t{packet.offset} + packet.length > bufferLength)
                return UsbipParseStatus::BadIsoPacket;
            payload.isoPackets.push_back(packet);
        }
    }
    *out = std::move(payload);
    return UsbipParseStatus::Ok;
}

UsbipParseStatus UsbipCodec::parseCommand(const uint8_t* bytes, size_t size, UsbipHeader* header,
                                          UsbipSubmitPayload* payload)
{
    const UsbipParseStatus status = parseHeader(bytes, size, header);
    if (status != UsbipParseStatus::Ok)
        return status;
    if (header->command == USBIP_CMD_UNLINK) {
        *payload = UsbipSubmitPayload();
        return size == headerSize ? UsbipParseStatus::Ok : UsbipParseStatus::Oversized;
    }
    return parseSubmitPayload(*header, bytes + headerSize, size - headerSize, payload);
}

UsbipSetup UsbipCodec::parseSetup(const std::array<uint8_t, 8>& setup)
{
    UsbipSetup out;
    out.bmRequestType = setup[0];
    out.bRequest = setup[1];
    out.wValue = getLe16(&setup[2]);
    out.wIndex = getLe16(&setup[4]);
    out.wLength = getLe16(&setup[6]);
    return out;
}

std::array<uint8_t, UsbipCodec::headerSize> UsbipCodec::buildRetSubmit(const UsbipRetSubmit& reply)
{
    std::array<uint8_t, headerSize> bytes{};
    putBe32(&bytes[0], USBIP_RET_SUBMIT);
    putBe32(&bytes[4], reply.seqnum);
    putBe32(&bytes[8], reply.devid);
    putBe32(&bytes[12], reply.direction);
    putBe32(&bytes[16], reply.ep);
    putBeI32(&bytes[20], reply.status);
    putBeI32(&bytes[24], reply.actualLength);
    putBeI32(&bytes[28], reply.startFrame);
    putBeI32(&bytes[32], reply.numberOfPackets);
    putBeI32(&bytes[36], reply.errorCount);
    return bytes;
}

std::array<uint8_t, UsbipCodec::headerSize> UsbipCodec::buildRetUnlink(uint32_t seqnum, uint32_t devid,
                                                                       uint32_t direction, uint32_t ep,
                                                                       int32_t status)
{
    std::array<uint8_t, headerSize> bytes{};
    putBe32(&bytes[0], USBIP_RET_UNLINK);
    putBe32(&bytes[4], seqnum);
    putBe32(&bytes[8], devid);
    putBe32(&bytes[12], direction);
    putBe32(&bytes[16], ep);
    putBeI32(&bytes[20], status);
    return bytes;
}

void UsbipCodec::writeIsoPacket(const UsbipIsoPacket& packet, uint8_t out[isoDescriptorSize])
{
    putBe32(out, packet.offset);
    putBe32(out + 4, packet.length);
    putBe32(out + 8, packet.actualLength);
    putBeI32(out + 12, packet.status);
}

bool UsbipCodec::buildRetIsoPackets(const uint8_t* requestDescriptors, size_t requestBytes,
                                    const std::vector<IsoResult>& results, std::vector<uint8_t>* out)
{
    if (requestBytes / isoDescriptorSize != results.size() || requestBytes % isoDescriptorSize != 0 ||
        (requestBytes != 0 && requestDescriptors == nullptr))
        return false;
    std::vector<uint8_t> bytes(requestBytes);
    for (size_t i = 0; i < results.size(); ++i) {
        uint8_t* to = bytes.data() + i * isoDescriptorSize;
        std::memcpy(to, requestDescriptors + i * isoDescriptorSize, 8); // offset and length as received
        putBe32(to + 8, results[i].actualLength);
        putBeI32(to + 12, results[i].status);
    }
    *out = std::move(bytes);
    return true;
}
