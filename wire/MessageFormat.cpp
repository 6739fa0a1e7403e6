/*
 * Holds the wire format shared by the frame and message code: little-endian integer helpers, the
 * 8-byte frame header, the message header at fixed offsets, the malloc-backed HubMessage block,
 * fixed-width text fields, and the builders and parsers of the hub's non-transfer messages.
 * Builders allocate a zeroed message whose header already carries type, device address and payload
 * length, then write their fields at fixed offsets. Parsers first pass verify, which checks the
 * header, the type, that the announced length fits the given bytes, and that the payload covers
 * the type's fixed part in kFixedParts. The unchecked reads that follow rely on that.
 */
#include "wire/MessageFormat.h"

#include <boost/locale/utf.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

// Every multi-byte field is little-endian, whatever the host byte order.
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

// Compressed size comes first, then uncompressed size. A compressedSize of 0 marks an uncompressed
// body.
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

// FrameCodec::decode expects this check to have passed before it sizes any buffer from the header.
bool FrameHeader::withinLimits() const { return compressedSize <= kMaxFrameBytes && uncompressedSize <= kMaxFrameBytes; }

bool MessageHeader::parse(const uint8_t* bytes, size_t size, MessageHeader* out)
{
    // A null pointer or a buffer shorter than the header fails before any byte is read. Bytes 5 to
    // 16 are not read.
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
    // Zeroing first fills the gap between fields, bytes 5 to 16.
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
// Computed in 64 bits, so a payload length near the 32-bit maximum does not wrap.
uint64_t messageTotalSize(const uint8_t* message) { return uint64_t{kMessageHeaderSize} + messagePayloadLength(message); }

void HubMessage::Free::operator()(uint8_t* bytes) const noexcept { std::free(bytes); }

HubMessage HubMessage::allocate(size_t size)
{
    // Size 0 still gets a 1-byte block, so a null result means only that the allocation failed.
    return HubMessage(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
}

bool HubMessage::resize(size_t size) noexcept
{
    // On failure realloc leaves the old block in place, and bytes_ still owns it, so the message
    // is unchanged.
    auto* moved = static_cast<uint8_t*>(std::realloc(bytes_.get(), size));
    if (moved == nullptr)
        return false;
    (void)bytes_.release(); // realloc has freed or kept the old block
    bytes_.reset(moved);
    return true;
}

HubMessage allocMessage(uint8_t type, uint32_t payloadLength, uint32_t deviceAddress)
{
    const uint64_t total = uint64_t{kMessageHeaderSize} + payloadLength;
    // calloc zeroes the whole message, so unset fields read as 0 and text terminators need no
    // extra write.
    HubMessage message(static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total))));
    if (!message)
        return message;
    message.get()[0] = type;
    putU32(message.get() + 25, deviceAddress);
    putU32(message.get() + 29, payloadLength);
    return message;
}

HubMessage allocMessage(MessageType type, uint32_t payloadLength, uint32_t deviceAddress)
{
    return allocMessage(toByte(type), payloadLength, deviceAddress);
}

HubMessage allocMessageUnfilled(MessageType type, uint32_t payloadLength, uint32_t deviceAddress,
                                uint32_t zeroedPayload)
{
    HubMessage message = HubMessage::allocate(static_cast<size_t>(uint64_t{kMessageHeaderSize} + payloadLength));
    if (!message)
        return message;
    // The zeroed count is clamped: a zeroedPayload of 13 with a payload of 9 zeroes only 9 bytes.
    // Bytes past the zeroed part stay as malloc left them, for the caller to overwrite.
    const uint32_t zeroed = zeroedPayload < payloadLength ? zeroedPayload : payloadLength;
    std::memset(message.get(), 0, kMessageHeaderSize + zeroed);
    message.get()[0] = toByte(type);
    putU32(message.get() + 25, deviceAddress);
    putU32(message.get() + 29, payloadLength);
    return message;
}

HubMessage copyMessage(const uint8_t* bytes, size_t size)
{
    // allocate returns a block even for size 0, so an empty body still yields a message and only
    // the memcpy is skipped.
    HubMessage message = HubMessage::allocate(size);
    if (message && size != 0)
        std::memcpy(message.get(), bytes, size);
    return message;
}

namespace {

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the valid UTF-8 character that starts at `at`, 0 when none does.
size_t wholeCharacterAt(const std::string& text, size_t at)
{
    using Utf8 = boost::locale::utf::utf_traits<char>;
    const char* p = text.data() + at;
    const boost::locale::utf::code_point c = Utf8::decode(p, text.data() + text.size());
    // decode moves p past the character, so the distance from the start is its byte length. An
    // invalid or truncated sequence gives 0.
    if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
        return 0;
    return static_cast<size_t>(p - (text.data() + at));
}

} // namespace

std::string readFixedText(const uint8_t* message, size_t size, size_t position, size_t width)
{
    if (width == 0 || position >= size)
        return std::string();
    // Example: width 128 at position 34 in a 100-byte message gives a limit of 66, so a field cut
    // short by the message end is read only up to that end.
    size_t limit = width - 1; // the field's last byte is its terminator
    if (limit > size - position)
        limit = size - position;
    const auto* begin = reinterpret_cast<const char*>(message + position);
    const void* nul = std::memchr(begin, 0, limit);
    // Without a NUL the whole limit is taken.
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : limit;
    return std::string(begin, length);
}

void writeFixedText(uint8_t* message, size_t position, size_t width, const std::string& text)
{
    if (width == 0)
        return;
    // One byte is kept for the terminator, so width 64 stores at most 63 text bytes.
    size_t length = std::min(text.size(), width - 1);
    // A cut never splits a character: when the bytes cut off continue a whole
    // character that began before the cut, it goes whole. Stray continuation
    // bytes, with no character of their own, stay.
    if (length < text.size() && isContinuation(text[length])) {
        size_t start = length;
        // Walks back over at most 3 continuation bytes, the most a UTF-8 character has after its
        // lead byte.
        while (start > 0 && length - start < 3 && isContinuation(text[start - 1]))
            --start;
        // Example: "a" followed by a two-byte character, with width 3. The cut falls at 2, on that
        // character's second byte, so start stays 2. Its lead byte at 1 needs 2 bytes but only 1
        // fits, so length drops to 1.
        if (start > 0 && length - (start - 1) < wholeCharacterAt(text, start - 1))
            length = start - 1;
    }
    std::memcpy(message + position, text.data(), length);
    // Everything from the cut to the end of the field is zeroed, so the stored text always ends in
    // at least one NUL.
    std::memset(message + position + length, 0, width - length);
}

namespace {

// The payload up to and including a text's first byte at `position`.
constexpr uint32_t throughTextAt(uint32_t position) { return position + 1 - kMessageHeaderSize; }

struct FixedPart {
    MessageType type;
    uint32_t payload;
};

// The one table of fixed parts: the smallest payload of each hub message type
// that the client reads, covering every field its parser reads unchecked.
constexpr FixedPart kFixedParts[] = {
    {MessageType::ServerHello, kServerHelloFixedPayload},          // fields up to [219]
    {MessageType::DeviceUnbindAck, 4},                             // i32 result
    {MessageType::DeviceUpdate, kDeviceUpdateFixedPayload},        // fields up to [258]
    {MessageType::ServerMessage, throughTextAt(kServerMessageText)}, // text at [33]
    {MessageType::BindAck, 4},                                     // i32 result
    {MessageType::ServerConfigChanged, 128 + 37},                  // name [33], identity [161]
    {MessageType::ClientNotice, throughTextAt(kClientNoticeText)},  // two client ids, text at [65]
    {MessageType::PowerPortAck, 4},                                // i32 result
    {MessageType::ReverseClientList, throughTextAt(kMessageHeaderSize)}, // text at [33]
};

} // namespace

uint32_t minimumPayloadLength(uint8_t type)
{
    // A linear scan of the small table. An unlisted type gives 0, and verify then checks only the
    // header and the length.
    for (const FixedPart& part : kFixedParts) {
        if (toByte(part.type) == type)
            return part.payload;
    }
    return 0;
}

bool verify(uint8_t type, const uint8_t* bytes, size_t size)
{
    MessageHeader header;
    // Order matters. parse ensures size covers the header before the type and length are used, and
    // totalSize must fit in size before any payload read depends on it.
    return MessageHeader::parse(bytes, size, &header) && header.type == type && header.totalSize() <= size
        && header.payloadLength >= minimumPayloadLength(type);
}


HubMessage buildClientHello(const std::string& userText, const std::string& hostName)
{
    // Both text fields use the same width and are cut on character boundaries by writeFixedText.
    HubMessage message = allocMessage(MessageType::ClientHello, kClientHelloPayload);
    if (!message)
        return message;
    writeFixedText(message.get(), kClientHelloUserText, kClientHelloFieldWidth, userText);
    writeFixedText(message.get(), kClientHelloHostName, kClientHelloFieldWidth, hostName);
    return message;
}

HubMessage buildHeaderOnly(MessageType type, uint32_t deviceAddress) { return allocMessage(type, 0, deviceAddress); }

HubMessage buildServerPingReply(uint32_t now)
{
    HubMessage message = allocMessage(MessageType::ServerPingReply, 4);
    if (message)
        putU32(message.get() + 33, now);
    return message;
}

HubMessage buildSetDebugLevel(uint8_t level, const std::string& marker)
{
    HubMessage message = allocMessage(MessageType::SetDebugLevel, kSetDebugLevelPayload);
    if (!message)
        return message;
    // The level goes at 33, followed by the marker in a 32-byte field at 34.
    message.get()[33] = level;
    writeFixedText(message.get(), 34, 32, marker);
    return message;
}

bool parseServerHello(const uint8_t* message, size_t size, ServerHello* out)
{
    if (!verify(toByte(MessageType::ServerHello), message, size))
        return false;
    const uint32_t payloadLength = messagePayloadLength(message);
    const size_t total = static_cast<size_t>(messageTotalSize(message));
    out->protocolVersion = message[33];
    // A zero first byte gives an empty name without further reading. Every text read stops at the
    // message's announced end, not at size.
    out->serverName = message[34] != 0 ? readFixedText(message, total, 34, 128) : std::string();
    out->serverIdentity = readFixedText(message, total, 162, 37);
    std::memcpy(out->clientId.data(), message + 201, out->clientId.size());
    out->versionMajor = message[217];
    out->versionMinor = message[218];
    out->versionPatch = message[219];
    // A payload longer than kServerHelloHostThreshold carries the host field at 221. Otherwise
    // hasServerHost is false and the host is empty.
    out->hasServerHost = payloadLength > kServerHelloHostThreshold;
    out->serverHost = out->hasServerHost ? readFixedText(message, total, 221, 256) : std::string();
    return true;
}

namespace {

template <size_t N, class T>
void copyField(std::array<T, N>& out, const uint8_t* from)
{
    // Copies exactly N bytes, the array's size, from the message.
    std::memcpy(out.data(), from, N);
}

// Bytes from `position` up to the first NUL or `end`, whichever comes first.
TextHead textUpTo(const uint8_t* message, size_t position, size_t end, size_t keep)
{
    const auto* begin = reinterpret_cast<const char*>(message + position);
    // end is the message's announced end, so text without a NUL runs up to it. keep caps the
    // stored bytes while length reports the full text: keep 10 on a 50-byte text stores 10 and
    // reports 50.
    const void* nul = std::memchr(begin, 0, end - position);
    TextHead text;
    text.length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : end - position;
    text.bytes.assign(begin, std::min(text.length, keep));
    return text;
}

// The text from `position` of a message of `type`, whose fixed part ends with
// the text's first byte.
bool parseTextAt(MessageType type, const uint8_t* message, size_t size, uint32_t position, size_t keep,
                 TextHead* text)
{
    if (!verify(toByte(type), message, size))
        return false;
    *text = textUpTo(message, position, static_cast<size_t>(messageTotalSize(message)), keep);
    return true;
}

bool parseTextAt(MessageType type, const uint8_t* message, size_t size, uint32_t position, std::string* text)
{
    TextHead head;
    // SIZE_MAX keeps the whole text.
    if (!parseTextAt(type, message, size, position, SIZE_MAX, &head))
        return false;
    *text = std::move(head.bytes);
    return true;
}

} // namespace

bool parseDeviceUpdate(const uint8_t* message, size_t size, DeviceUpdate* out)
{
    if (!verify(toByte(MessageType::DeviceUpdate), message, size))
        return false;
    const uint32_t payloadLength = messagePayloadLength(message);
    const size_t total = static_cast<size_t>(messageTotalSize(message));
    *out = DeviceUpdate();
    out->vendorId = getU16(message + 33);
    out->productId = getU16(message + 35);
    out->vendorName = readFixedText(message, total, 37, 64);
    out->productName = readFixedText(message, total, 101, 64);
    out->deviceAddress = getU32(message + 165);
    // Only the low two flag bits are kept.
    out->deviceFlags = static_cast<uint8_t>(message[169] & 0x03);
    copyField(out->inUseByClientId, message + 170);
    copyField(out->inUseByIpv4, message + 186);
    copyField(out->nickname, message + 190);
    copyField(out->extraBytes, message + 254);
    // Each later field is read only when the payload reaches its threshold, so a shorter update
    // still parses.
    if (payloadLength >= kDeviceUpdateUserThreshold)
        copyField(out->inUseByUser, message + 259);
    if (payloadLength >= kDeviceUpdateIpv6Threshold)
        copyField(out->inUseByIpv6, message + 323);
    if (payloadLength >= kDeviceUpdateSerialThreshold)
        out->serial = readFixedText(message, total, 339, 128);
    if (payloadLength >= kDeviceUpdateHostThreshold)
        out->inUseByHost = readFixedText(message, total, 467, 64);
    return true;
}

int32_t bindResultCode(int32_t result)
{
    // Any result not listed maps to not authorised.
    switch (result) {
    case kBindResultSuccess:
        return kBindCodeBound;
    case kBindResultError:
        return kBindCodeError;
    case kBindResultPasswordRequired:
        return kBindCodePasswordRequired;
    default:
        return kBindCodeNotAuthorised;
    }
}

bool parseResult(const uint8_t* message, size_t size, int32_t* result)
{
    // Each of the three reply types carries its i32 result at 33. Each has a fixed part of 4, so
    // that read stays inside the message.
    const bool verified = verify(toByte(MessageType::BindAck), message, size)
        || verify(toByte(MessageType::DeviceUnbindAck), message, size)
        || verify(toByte(MessageType::PowerPortAck), message, size);
    if (!verified)
        return false;
    *result = static_cast<int32_t>(getU32(message + 33));
    return true;
}

bool parseServerMessage(const uint8_t* message, size_t size, std::string* text)
{
    return parseTextAt(MessageType::ServerMessage, message, size, kServerMessageText, text);
}

bool parseClientNotice(const uint8_t* message, size_t size, std::string* text)
{
    return parseTextAt(MessageType::ClientNotice, message, size, kClientNoticeText, text);
}

bool parseServerMessage(const uint8_t* message, size_t size, size_t keep, TextHead* text)
{
    return parseTextAt(MessageType::ServerMessage, message, size, kServerMessageText, keep, text);
}

bool parseClientNotice(const uint8_t* message, size_t size, size_t keep, TextHead* text)
{
    return parseTextAt(MessageType::ClientNotice, message, size, kClientNoticeText, keep, text);
}

HubMessage buildUseDevice(uint32_t deviceAddress) { return buildHeaderOnly(MessageType::UseDevice, deviceAddress); }

HubMessage buildStopUsingDevice(uint32_t deviceAddress)
{
    return buildHeaderOnly(MessageType::StopUsingDevice, deviceAddress);
}

std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Anything other than a 16-byte digest gives an empty string.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, in lowercase: the byte 0x3f becomes "3f".
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

HubMessage buildUseDeviceWithPassword(uint32_t deviceAddress, const std::string& password)
{
    const std::string hex = md5Hex(password);
    // The message is built only when the hex digest's length equals the payload size; an empty
    // digest gives an empty message.
    if (hex.size() != kUseDeviceWithPasswordPayload)
        return HubMessage();
    HubMessage message = allocMessage(MessageType::UseDeviceWithPassword, kUseDeviceWithPasswordPayload, deviceAddress);
    if (message)
        std::memcpy(message.get() + 33, hex.data(), hex.size());
    return message;
}


namespace {

// A message of `length` payload bytes copied from `bytes`, and a NUL after
// them when `terminate`; empty when it would not fit a frame.
HubMessage payloadMessage(MessageType type, const void* bytes, size_t length, bool terminate)
{
    // The terminating NUL adds one byte, and calloc has already zeroed it, so nothing writes it.
    // The sum is checked in 64 bits against the frame limit.
    const uint64_t payload = uint64_t{length} + (terminate ? 1 : 0);
    if (payload > kMaxFrameBytes - kMessageHeaderSize)
        return HubMessage();
    HubMessage message = allocMessage(type, static_cast<uint32_t>(payload));
    if (message && length != 0)
        std::memcpy(message.get() + kMessageHeaderSize, bytes, length);
    return message;
}

} // namespace

HubMessage buildRenameServer(const std::string& name)
{
    return payloadMessage(MessageType::RenameServer, name.data(), name.size(), false);
}

HubMessage buildSetDeviceNickname(uint16_t vendorId, uint16_t productId, uint32_t deviceAddress,
                                  const std::string& serial, const std::string& nickname)
{
    HubMessage message = allocMessage(MessageType::SetDeviceNickname, kSetDeviceNicknamePayload);
    if (!message)
        return message;
    putU16(message.get() + 33, vendorId);
    putU16(message.get() + 35, productId);
    putU32(message.get() + 37, deviceAddress);
    writeFixedText(message.get(), 41, 64, nickname);
    // With no serial the field stays zero.
    if (!serial.empty())
        writeFixedText(message.get(), 105, 128, serial);
    return message;
}

HubMessage buildSetCustomDeviceEventHandler(const std::string& text)
{
    return payloadMessage(MessageType::SetCustomDeviceEventHandler, text.data(), text.size(), true);
}

HubMessage buildPortPowerControl(uint32_t deviceAddress, uint8_t powerOn)
{
    // powerOn is widened to a 32-bit field.
    HubMessage message = allocMessage(MessageType::PortPowerControl, 4, deviceAddress);
    if (message)
        putU32(message.get() + 33, powerOn);
    return message;
}

HubMessage buildIgnoreDevice(uint16_t vendorId, uint16_t productId)
{
    HubMessage message = allocMessage(MessageType::IgnoreDevice, 4);
    if (!message)
        return message;
    putU16(message.get() + 33, vendorId);
    putU16(message.get() + 35, productId);
    return message;
}

HubMessage buildReverseClient(bool add, const std::string& hostPort)
{
    // Host and port go out as NUL-terminated text.
    return payloadMessage(add ? MessageType::AddReverseClient : MessageType::RemoveReverseClient, hostPort.data(),
                          hostPort.size(), true);
}

HubMessage buildRemoteExecRequest(const uint8_t* bytes, size_t length)
{
    return payloadMessage(MessageType::RemoteExecRequest, bytes, length, false);
}

bool parseServerConfigChanged(const uint8_t* message, size_t size, ServerConfigChanged* out)
{
    if (!verify(toByte(MessageType::ServerConfigChanged), message, size))
        return false;
    const size_t total = static_cast<size_t>(messageTotalSize(message));
    // The name is at 33 with width 128 and the identity at 161 with width 37. The fixed part of
    // 165 covers both.
    out->serverName = message[33] != 0 ? readFixedText(message, total, 33, 128) : std::string();
    out->serverIdentity = readFixedText(message, total, 161, 37);
    return true;
}

bool parseReverseClientList(const uint8_t* message, size_t size, std::string* text)
{
    return parseTextAt(MessageType::ReverseClientList, message, size, kMessageHeaderSize, text);
}

bool parseReverseClientList(const uint8_t* message, size_t size, size_t keep, TextHead* text)
{
    return parseTextAt(MessageType::ReverseClientList, message, size, kMessageHeaderSize, keep, text);
}

bool parsePayloadBytes(const uint8_t* message, size_t size, std::vector<uint8_t>* out)
{
    // The size check comes first because messageType reads byte 0 before verify can reject a short
    // buffer. verify then checks the message against its own type's fixed part.
    if (size < kMessageHeaderSize || !verify(messageType(message), message, size))
        return false;
    // Copies exactly the announced payload, not any bytes of size beyond it.
    out->assign(message + kMessageHeaderSize, message + messageTotalSize(message));
    return true;
}

HubMessage buildClientNotice(const std::array<uint8_t, 16>& toClient, const std::array<uint8_t, 16>& fromClient,
                             const std::string& text)
{
    // The payload is the 16-byte recipient id, then the 16-byte sender id, then the text from byte
    // 65 of the message, then a NUL.
    std::string payload(toClient.begin(), toClient.end());
    payload.append(fromClient.begin(), fromClient.end());
    payload += text;
    return payloadMessage(MessageType::ClientNotice, payload.data(), payload.size(), true);
}
