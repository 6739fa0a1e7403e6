// Hub messages as the connection hands them on: every parser of MessageFormat
// over the raw input, then the protocol handler's dispatch-length check over a
// whole message, with the property that a message that passes the check is
// accepted by its type's parser. A ClientNotice and a nickname built from the
// input must read back the same text.

#include "FuzzInput.h"
#include "wire/MessageFormat.h"

#include <cstdio>
#include <string>

namespace {

void checkText(const std::string& text, size_t limit)
{
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(text.size() <= limit);
}

// Every parser over a buffer of `size` bytes that need not match its header.
void parseAll(const uint8_t* message, size_t size)
{
    ServerHello hello;
    if (parseServerHello(message, size, &hello)) {
        checkText(hello.serverName, 127);
        checkText(hello.serverIdentity, 36);
        checkText(hello.serverHost, 255);
    }
    DeviceUpdate update;
    if (parseDeviceUpdate(message, size, &update)) {
        checkText(update.vendorName, 63);
        checkText(update.productName, 63);
        checkText(update.serial, 127);
        checkText(update.inUseByHost, 63);
    }
    int32_t result = 0;
    (void)parseResult(message, size, &result);
    std::string text;
    if (parseServerMessage(message, size, &text))
        checkText(text, size - kServerMessageText);
    if (parseClientNotice(message, size, &text))
        checkText(text, size - kClientNoticeText);
    ServerConfigChanged changed;
    if (parseServerConfigChanged(message, size, &changed)) {
        checkText(changed.serverName, 127);
        checkText(changed.serverIdentity, 36);
    }
    if (parseReverseClientList(message, size, &text))
        checkText(text, size - kMessageHeaderSize);
    std::vector<uint8_t> payload;
    if (parsePayloadBytes(message, size, &payload))
        FUZZ_CHECK(payload.size() == size_t{messagePayloadLength(message)});
}

// The dispatcher's check, then the handler's parser, on a message whose buffer
// is exactly as long as its header says: a verified message always parses.
void dispatch(const uint8_t* message)
{
    const size_t size = static_cast<size_t>(messageTotalSize(message));
    if (!verify(messageType(message), message, size))
        return;
    int32_t result = 0;
    std::string text;
    switch (static_cast<MessageType>(messageType(message))) {
    case MessageType::ServerHello: {
        ServerHello hello;
        FUZZ_CHECK(parseServerHello(message, size, &hello));
        break;
    }
    case MessageType::DeviceUpdate: {
        DeviceUpdate update;
        FUZZ_CHECK(parseDeviceUpdate(message, size, &update));
        break;
    }
    case MessageType::BindAck:
    case MessageType::DeviceUnbindAck:
    case MessageType::PowerPortAck:
        FUZZ_CHECK(parseResult(message, size, &result));
        break;
    case MessageType::ClientNotice:
        FUZZ_CHECK(parseClientNotice(message, size, &text));
        break;
    case MessageType::ServerMessage:
        FUZZ_CHECK(parseServerMessage(message, size, &text));
        break;
    case MessageType::ReverseClientList:
        FUZZ_CHECK(parseReverseClientList(message, size, &text));
        break;
    case MessageType::ServerConfigChanged: {
        ServerConfigChanged changed;
        FUZZ_CHECK(parseServerConfigChanged(message, size, &changed));
        break;
    }
    default:
        break;
    }
}

std::string upToNul(const std::string& text, size_t limit)
{
    std::string cut = text.substr(0, text.find('\0'));
    return cut.size() > limit ? cut.substr(0, limit) : cut;
}

void roundTrips(const uint8_t* data, size_t size)
{
    FuzzReader reader(data, size);
    std::array<uint8_t, 16> to{};
    std::array<uint8_t, 16> from{};
    for (auto& b : to)
        b = reader.byte();
    for (auto& b : from)
        b = reader.byte();
    const std::string text(reinterpret_cast<const char*>(reader.rest()), reader.restSize());

    if (const HubMessage owned = buildClientNotice(to, from, text)) {
        const uint8_t* notice = owned.get();
        std::string read;
        FUZZ_CHECK(parseClientNotice(notice, static_cast<size_t>(messageTotalSize(notice)), &read));
        FUZZ_CHECK(read == upToNul(text, text.size()));
        FUZZ_CHECK(std::memcmp(notice + 33, to.data(), 16) == 0 && std::memcmp(notice + 49, from.data(), 16) == 0);
    }
    if (const HubMessage owned =
            buildSetDeviceNickname(getU16(to.data()), getU16(to.data() + 2), getU32(from.data()), text, text)) {
        const uint8_t* nick = owned.get();
        const size_t total = static_cast<size_t>(messageTotalSize(nick));
        FUZZ_CHECK(total == kMessageHeaderSize + kSetDeviceNicknamePayload);
        FUZZ_CHECK(readFixedText(nick, total, 41, 64) == upToNul(text, 63));
        FUZZ_CHECK(readFixedText(nick, total, 105, 128) == upToNul(text, 127));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ExactCopy input(data, size);
    parseAll(input.bytes, input.size);

    // A field read anywhere, as the parsers do with their fixed offsets.
    FuzzReader reader(data, size);
    const size_t position = reader.byte() * 3u;
    const size_t width = reader.byte() * 3u;
    const std::string field = readFixedText(input.bytes, input.size, position, width);
    FUZZ_CHECK(field.size() < (width == 0 ? 1 : width));
    FUZZ_CHECK(field.empty() || position + field.size() <= input.size);

    MessageHeader header;
    if (MessageHeader::parse(input.bytes, input.size, &header) && header.totalSize() <= input.size) {
        // What FrameCodec::decode hands on: a heap message of exactly its size.
        const ExactCopy whole(input.bytes, static_cast<size_t>(header.totalSize()));
        parseAll(whole.bytes, whole.size);
        dispatch(whole.bytes);
    }
    roundTrips(data, size);
    return 0;
}
