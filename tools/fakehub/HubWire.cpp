#include "fakehub/HubWire.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace fakehub {

void putU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t getU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t getU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void putText(uint8_t* field, size_t fieldSize, const std::string& text)
{
    if (fieldSize == 0)
        return;
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

std::string getText(const uint8_t* field, size_t fieldSize)
{
    const void* nul = std::memchr(field, 0, fieldSize);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : fieldSize;
    return std::string(reinterpret_cast<const char*>(field), n);
}

Message makeMessage(uint8_t type, uint32_t deviceAddress, Bytes payload)
{
    Message m;
    m.type = type;
    m.deviceAddress = deviceAddress;
    m.payloadLength = static_cast<uint32_t>(payload.size());
    m.payload = std::move(payload);
    return m;
}

namespace {

void putHeader(uint8_t* out, const Message& m, uint32_t length)
{
    out[0] = m.type;
    putU32(&out[1], m.timeout);
    std::memcpy(&out[5], m.reserved.data(), m.reserved.size());
    putU64(&out[17], m.tag);
    putU32(&out[25], m.deviceAddress);
    putU32(&out[29], length);
}

Bytes encodeWithLength(const Message& m, uint32_t length)
{
    Bytes out(kHeaderSize + m.payload.size(), 0);
    putHeader(out.data(), m, length);
    if (!m.payload.empty())
        std::memcpy(&out[kHeaderSize], m.payload.data(), m.payload.size());
    return out;
}

} // namespace

Bytes encodeMessage(const Message& m)
{
    return encodeWithLength(m, static_cast<uint32_t>(m.payload.size()));
}

Bytes encodeMessageRaw(const Message& m)
{
    return encodeWithLength(m, m.payloadLength);
}

std::optional<Message> decodeMessage(const uint8_t* data, size_t size, std::string* error)
{
    if (size < kHeaderSize) {
        if (error)
            *error = "frame of " + std::to_string(size) + " bytes is shorter than a message header";
        return std::nullopt;
    }
    uint32_t length = getU32(data + 29);
    if (length > size - kHeaderSize) {
        if (error)
            *error = "message claims " + std::to_string(length) + " payload bytes, frame holds " +
                     std::to_string(size - kHeaderSize);
        return std::nullopt;
    }
    Message m;
    decodeHeader(data, m);
    m.payload.assign(data + kHeaderSize, data + kHeaderSize + length);
    return m;
}

void decodeHeader(const uint8_t* data, Message& m)
{
    m.type = data[0];
    m.timeout = getU32(data + 1);
    std::memcpy(m.reserved.data(), data + 5, m.reserved.size());
    m.tag = getU64(data + 17);
    m.deviceAddress = getU32(data + 25);
    m.payloadLength = getU32(data + 29);
}

Bytes encodeFrameHeader(uint32_t compressedSize, uint32_t uncompressedSize)
{
    Bytes out(kFrameHeaderSize);
    putU32(&out[0], compressedSize);
    putU32(&out[4], uncompressedSize);
    return out;
}

Bytes lz4Compress(const Bytes& data)
{
    int bound = LZ4_compressBound(static_cast<int>(data.size()));
    if (bound <= 0)
        return {};
    Bytes out(static_cast<size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(data.size()), bound);
    if (n <= 0)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes encodeFrame(const Bytes& message, Compression compression, uint32_t autoLimit)
{
    const uint32_t total = static_cast<uint32_t>(message.size());
    Bytes block;
    if (compression == Compression::Always) {
        block = lz4Compress(message);
    } else if (compression == Compression::Auto && total > autoLimit) {
        block.resize(total);
        int n = LZ4_compress_default(reinterpret_cast<const char*>(message.data()),
                                     reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(total), static_cast<int>(total));
        block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    Bytes out = encodeFrameHeader(static_cast<uint32_t>(block.size()), total);
    const Bytes& body = block.empty() ? message : block;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes encodeMessageFrame(const Message& m, Compression compression, uint32_t autoLimit, const uint8_t* tail,
                         size_t tailSize)
{
    const size_t payloadSize = m.payload.size() + tailSize;
    const size_t total = kHeaderSize + payloadSize;
    if (compression == Compression::Always || (compression == Compression::Auto && total > autoLimit)) {
        Bytes message = encodeWithLength(m, static_cast<uint32_t>(payloadSize));
        if (tailSize)
            message.insert(message.end(), tail, tail + tailSize);
        return encodeFrame(message, compression, autoLimit);
    }
    Bytes out;
    out.reserve(kFrameHeaderSize + total);
    out.resize(kFrameHeaderSize + kHeaderSize);
    putU32(&out[0], 0);
    putU32(&out[4], static_cast<uint32_t>(total));
    putHeader(&out[kFrameHeaderSize], m, static_cast<uint32_t>(payloadSize));
    out.insert(out.end(), m.payload.begin(), m.payload.end());
    if (tailSize)
        out.insert(out.end(), tail, tail + tailSize);
    return out;
}

Message buildServerHello(const ServerHelloConfig& c)
{
    Bytes p(std::max<size_t>(kServerHelloFullPayload, c.payloadLength), 0);
    // Offsets below are payload offsets: message position minus 33.
    p[0] = c.protocolVersion;
    putText(&p[1], 128, c.serverName);
    putText(&p[129], 37, c.serverIdentity);
    std::memcpy(&p[166], c.unused.data(), 2);
    std::memcpy(&p[168], c.clientId.data(), 16);
    p[184] = c.versionMajor;
    p[185] = c.versionMinor;
    p[186] = c.versionPatch;
    p[187] = c.extraByte;
    putText(&p[188], 256, c.serverHost);
    p.resize(c.payloadLength);
    return makeMessage(msg::ServerHello, 0, std::move(p));
}

std::optional<ClientHello> parseClientHello(const Message& m)
{
    if (m.type != msg::ClientHello || m.payload.size() < kClientHelloPayload)
        return std::nullopt;
    ClientHello h;
    h.userText = getText(&m.payload[0], 64);
    h.hostName = getText(&m.payload[64], 64);
    return h;
}

Message buildDeviceUpdate(const Device& d)
{
    Bytes p(std::max<size_t>(kDeviceUpdateFullPayload, d.updatePayloadLength), 0);
    putU16(&p[0], d.vendorId);
    putU16(&p[2], d.productId);
    putText(&p[4], 64, d.vendorName);
    putText(&p[68], 64, d.productName);
    putU32(&p[132], d.address);
    p[136] = d.flags;
    std::memcpy(&p[137], d.inUseByClientId.data(), 16);
    std::memcpy(&p[153], d.inUseByIpv4.data(), 4);
    putText(&p[157], 64, d.nickname);
    std::memcpy(&p[221], d.extraBytes.data(), 5);
    putText(&p[226], 64, d.inUseByUser);
    std::memcpy(&p[290], d.inUseByIpv6.data(), 16);
    putText(&p[306], 128, d.serial);
    putText(&p[434], 64, d.inUseByHost);
    p.resize(d.updatePayloadLength);
    return makeMessage(msg::DeviceUpdate, d.address, std::move(p));
}

Bytes defaultDescriptors(uint16_t vendorId, uint16_t productId)
{
    Bytes d = {
        // device: USB 2.0, vendor class, 64-byte EP0, one configuration
        18, 1, 0x00, 0x02, 0xff, 0x00, 0x00, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1,
        // configuration 1: one interface, bus powered, 100 mA; total 32 bytes
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        // interface 0: two endpoints, vendor class
        9, 4, 0, 0, 2, 0xff, 0x00, 0x00, 0,
        // bulk IN 0x81 and bulk OUT 0x02, 512 bytes
        7, 5, 0x81, 2, 0x00, 0x02, 0,
        7, 5, 0x02, 2, 0x00, 0x02, 0,
    };
    putU16(&d[8], vendorId);
    putU16(&d[10], productId);
    return d;
}

Message buildBindAck(uint32_t deviceAddress, int32_t result, const Device* granted)
{
    Bytes p(4, 0);
    putU32(&p[0], static_cast<uint32_t>(result));
    if (result == bind::Success && granted) {
        p.resize(4 + 1 + kDescriptorBlobSize, 0);
        p[4] = granted->speed;
        Bytes desc = granted->descriptors.empty()
                         ? defaultDescriptors(granted->vendorId, granted->productId)
                         : granted->descriptors;
        std::memcpy(&p[5], desc.data(), std::min(desc.size(), kDescriptorBlobSize));
        p.insert(p.end(), granted->deviceName.begin(), granted->deviceName.end());
        p.push_back(0);
    }
    return makeMessage(msg::BindAck, deviceAddress, std::move(p));
}

Message buildDeviceUnbindAck(uint32_t deviceAddress, int32_t result)
{
    Bytes p(4, 0);
    putU32(&p[0], static_cast<uint32_t>(result));
    return makeMessage(msg::DeviceUnbindAck, deviceAddress, std::move(p));
}

Message buildServerMessage(const std::string& text)
{
    Bytes p(text.begin(), text.end());
    p.push_back(0);
    return makeMessage(msg::ServerMessage, 0, std::move(p));
}

Message buildClientNotice(const std::array<uint8_t, 16>& toClient, const std::array<uint8_t, 16>& fromClient,
                          const std::string& text)
{
    Bytes p(toClient.begin(), toClient.end());
    p.insert(p.end(), fromClient.begin(), fromClient.end());
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    return makeMessage(msg::ClientNotice, 0, std::move(p));
}

Message buildUseDeviceRequest(uint32_t deviceAddress)
{
    return makeMessage(msg::UseDeviceRequest, deviceAddress);
}

Message buildServerPing()
{
    return makeMessage(msg::ServerPing);
}

Message buildPingReply()
{
    return makeMessage(msg::PingReply);
}

std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::optional<TransferRequest> parseTransferRequest(const Message& m)
{
    const Bytes& p = m.payload;
    TransferRequest r;
    r.type = m.type;
    switch (m.type) {
    case msg::ControlTransfer:
        if (p.size() < 16)
            return std::nullopt;
        r.transferFlags = static_cast<uint8_t>(getU32(&p[4]));
        std::memcpy(r.setup.data(), &p[8], 8);
        r.length = getU16(&p[14]);
        r.outLength = p.size() - 16;
        r.out = r.outLength ? &p[16] : nullptr;
        return r;
    case msg::BulkInterruptTransfer:
        if (p.size() < 13)
            return std::nullopt;
        r.endpoint = static_cast<uint8_t>(getU32(&p[0]));
        r.transferFlags = p[4];
        r.pipeType = getU32(&p[5]);
        r.length = getU32(&p[9]);
        r.outLength = p.size() - 13;
        r.out = r.outLength ? &p[13] : nullptr;
        return r;
    case msg::ClearHalt:
    case msg::AbortEndpoint:
        if (p.size() < 4)
            return std::nullopt;
        r.endpoint = static_cast<uint8_t>(getU32(&p[0]));
        return r;
    default:
        return std::nullopt;
    }
}

namespace {

Message taggedReply(uint8_t type, uint64_t tag, uint32_t deviceAddress, Bytes payload)
{
    Message m = makeMessage(type, deviceAddress, std::move(payload));
    m.tag = tag;
    return m;
}

} // namespace

Message buildControlTransferReply(uint64_t tag, uint32_t deviceAddress, int32_t status, uint32_t actualLength,
                                  const uint8_t* inData)
{
    Bytes p(16 + (inData ? actualLength : 0), 0);
    putU32(&p[8], static_cast<uint32_t>(status));
    putU32(&p[12], actualLength);
    if (inData && actualLength)
        std::memcpy(&p[16], inData, actualLength);
    return taggedReply(msg::ControlTransferReply, tag, deviceAddress, std::move(p));
}

Message buildBulkInterruptTransferReply(uint64_t tag, uint32_t deviceAddress, int32_t result, const uint8_t* inData,
                                        size_t inLength)
{
    Bytes p(4 + (inData ? inLength : 0), 0);
    putU32(&p[0], static_cast<uint32_t>(result));
    if (inData && inLength)
        std::memcpy(&p[4], inData, inLength);
    return taggedReply(msg::BulkInterruptTransferReply, tag, deviceAddress, std::move(p));
}

Message buildClearHaltReply(uint64_t tag, uint32_t deviceAddress, int32_t status)
{
    Bytes p(4, 0);
    putU32(&p[0], static_cast<uint32_t>(status));
    return taggedReply(msg::ClearHaltReply, tag, deviceAddress, std::move(p));
}

Message buildAbortEndpointReply(uint64_t tag, uint32_t deviceAddress)
{
    return taggedReply(msg::AbortEndpointReply, tag, deviceAddress, {});
}

Bytes buildMalformed(Malformed kind)
{
    switch (kind) {
    case Malformed::OversizeUncompressed:
        return encodeFrameHeader(0, kMaxFrameSize + 1);
    case Malformed::OversizeCompressed:
        return encodeFrameHeader(kMaxFrameSize + 1, 100);
    case Malformed::DecompressedSizeLarger:
    case Malformed::DecompressedSizeSmaller: {
        Bytes message = encodeMessage(makeMessage(msg::ServerMessage, 0, Bytes(200, 'a')));
        Bytes block = lz4Compress(message);
        uint32_t size = static_cast<uint32_t>(message.size());
        size = kind == Malformed::DecompressedSizeLarger ? size + 16 : size - 16;
        Bytes out = encodeFrameHeader(static_cast<uint32_t>(block.size()), size);
        out.insert(out.end(), block.begin(), block.end());
        return out;
    }
    case Malformed::GarbageLz4: {
        // A token that asks for a match at offset 0xffff before any literal.
        Bytes block(64, 0xff);
        block[0] = 0x0f;
        Bytes out = encodeFrameHeader(static_cast<uint32_t>(block.size()), 100);
        out.insert(out.end(), block.begin(), block.end());
        return out;
    }
    case Malformed::PayloadLengthBeyondFrame: {
        Message m = makeMessage(msg::ServerMessage, 0, Bytes(10, 'b'));
        m.payloadLength = 1000;
        Bytes body = encodeMessageRaw(m);
        Bytes out = encodeFrameHeader(0, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    case Malformed::ShorterThanHeader: {
        Bytes out = encodeFrameHeader(0, 20);
        out.insert(out.end(), 20, 0);
        return out;
    }
    case Malformed::TruncatedFrameThenClose: {
        Bytes out = encodeFrameHeader(0, 200);
        Bytes body = encodeMessage(makeMessage(msg::ServerMessage, 0, Bytes(167, 'c')));
        out.insert(out.end(), body.begin(), body.begin() + 50);
        return out;
    }
    }
    return {};
}

} // namespace fakehub
