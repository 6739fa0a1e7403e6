#include "hub/MessageFormat.h"

#include <cstdlib>
#include <cstring>

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t getU32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t getU64(const uint8_t* p) { return uint64_t{getU32(p)} | (uint64_t{getU32(p + 4)} << 32); }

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
    putU32(p, static_cast<uint32_t>(v));
    putU32(p + 4, static_cast<uint32_t>(v >> 32));
}

FrameHeader FrameHeader::parse(const uint8_t bytes[kFrameHeaderSize])
{
    FrameHeader h;
    h.compressedSize = getU32(bytes);
    h.uncompressedSize = getU32(bytes + 4);
    return h;
}

void FrameHeader::write(uint8_t bytes[kFrameHeaderSize]) const
{
    putU32(bytes, compressedSize);
    putU32(bytes + 4, uncompressedSize);
}

bool FrameHeader::withinLimits() const { return compressedSize <= kMaxFrameBytes && uncompressedSize <= kMaxFrameBytes; }

bool MessageHeader::parse(const uint8_t* bytes, size_t size, MessageHeader* out)
{
    if (bytes == nullptr || size < kMessageHeaderSize)
        return false;
    out->type = bytes[0];
    out->timeout = getU32(bytes + 1);
    out->tag = getU64(bytes + 17);
    out->deviceAddress = getU32(bytes + 25);
    out->payloadLength = getU32(bytes + 29);
    return true;
}

void MessageHeader::write(uint8_t bytes[kMessageHeaderSize]) const
{
    std::memset(bytes, 0, kMessageHeaderSize);
    bytes[0] = type;
    putU32(bytes + 1, timeout);
    putU64(bytes + 17, tag);
    putU32(bytes + 25, deviceAddress);
    putU32(bytes + 29, payloadLength);
}

uint8_t messageType(const uint8_t* message) { return message[0]; }
uint32_t messageDeviceAddress(const uint8_t* message) { return getU32(message + 25); }
uint32_t messagePayloadLength(const uint8_t* message) { return getU32(message + 29); }
uint64_t messageTotalSize(const uint8_t* message) { return uint64_t{kMessageHeaderSize} + messagePayloadLength(message); }

uint8_t* allocMessage(uint8_t type, uint32_t payloadLength, uint32_t deviceAddress)
{
    const uint64_t total = uint64_t{kMessageHeaderSize} + payloadLength;
    auto* message = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total)));
    if (message == nullptr)
        return nullptr;
    message[0] = type;
    putU32(message + 25, deviceAddress);
    putU32(message + 29, payloadLength);
    return message;
}

uint8_t* allocMessage(MessageType type, uint32_t payloadLength, uint32_t deviceAddress)
{
    return allocMessage(toByte(type), payloadLength, deviceAddress);
}

void freeMessage(uint8_t* message) { std::free(message); }

uint8_t* copyMessage(const uint8_t* bytes, size_t size)
{
    auto* message = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (message != nullptr && size != 0)
        std::memcpy(message, bytes, size);
    return message;
}

std::string readFixedText(const uint8_t* message, size_t size, size_t position, size_t width)
{
    if (width == 0 || position >= size)
        return std::string();
    size_t limit = width - 1; // the field's last byte is its terminator
    if (limit > size - position)
        limit = size - position;
    const auto* begin = reinterpret_cast<const char*>(message + position);
    const void* nul = std::memchr(begin, 0, limit);
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : limit;
    return std::string(begin, length);
}

void writeFixedText(uint8_t* message, size_t position, size_t width, const std::string& text)
{
    if (width == 0)
        return;
    const size_t length = text.size() < width - 1 ? text.size() : width - 1;
    std::memcpy(message + position, text.data(), length);
    std::memset(message + position + length, 0, width - length);
}

uint32_t minimumPayloadLength(uint8_t type)
{
    switch (static_cast<MessageType>(type)) {
    case MessageType::ServerHello:
        return kServerHelloFixedPayload;
    case MessageType::DeviceUnbindAck: // i32 result
    case MessageType::BindAck:         // i32 result
    case MessageType::PowerPortAck:    // i32 result
        return 4;
    case MessageType::DeviceUpdate: // fields up to [258]
        return 226;
    case MessageType::ClientNotice: // two client ids before the text
        return 32;
    case MessageType::ServerConfigChanged: // name [33..160], identity [161..197]
        return 165;
    default:
        return 0;
    }
}

bool payloadCoversFixedPart(const uint8_t* message)
{
    return messagePayloadLength(message) >= minimumPayloadLength(messageType(message));
}

uint8_t* buildClientHello(const std::string& userText, const std::string& hostName)
{
    uint8_t* message = allocMessage(MessageType::ClientHello, kClientHelloPayload);
    if (message == nullptr)
        return nullptr;
    writeFixedText(message, kClientHelloUserText, kClientHelloFieldWidth, userText);
    writeFixedText(message, kClientHelloHostName, kClientHelloFieldWidth, hostName);
    return message;
}

uint8_t* buildHeaderOnly(MessageType type, uint32_t deviceAddress) { return allocMessage(type, 0, deviceAddress); }

uint8_t* buildServerPingReply(uint32_t now)
{
    uint8_t* message = allocMessage(MessageType::ServerPingReply, 4);
    if (message != nullptr)
        putU32(message + 33, now);
    return message;
}

uint8_t* buildSetDebugLevel(uint8_t level, const std::string& marker)
{
    uint8_t* message = allocMessage(MessageType::SetDebugLevel, kSetDebugLevelPayload);
    if (message == nullptr)
        return nullptr;
    message[33] = level;
    writeFixedText(message, 34, 32, marker);
    return message;
}

bool parseServerHello(const uint8_t* message, size_t size, ServerHello* out)
{
    MessageHeader header;
    if (!MessageHeader::parse(message, size, &header) || header.totalSize() > size
        || header.payloadLength < kServerHelloFixedPayload)
        return false;
    const size_t total = static_cast<size_t>(header.totalSize());
    out->protocolVersion = message[33];
    out->serverName = message[34] != 0 ? readFixedText(message, total, 34, 128) : std::string();
    out->serverIdentity = readFixedText(message, total, 162, 37);
    std::memcpy(out->clientId.data(), message + 201, out->clientId.size());
    out->versionMajor = message[217];
    out->versionMinor = message[218];
    out->versionPatch = message[219];
    out->hasServerHost = header.payloadLength > kServerHelloHostThreshold;
    out->serverHost = out->hasServerHost ? readFixedText(message, total, 221, 256) : std::string();
    return true;
}
