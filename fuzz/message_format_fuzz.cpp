// Hub messages as the connection hands them on: every parser of MessageFormat
// over the raw input, then the protocol handler's dispatch-length check over a
// whole message, with the property that a message that passes the check is
// accepted by its type's parser. A ClientNotice built from the input reads
// back the same text; a nickname and a ClientHello read back their fixed
// fields as the cut rule (fieldOf, written apart from the builder's) says.

#include "FuzzInput.h"
#include "wire/MessageFormat.h"

#include <algorithm>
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

std::string upToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// The length of the well-formed UTF-8 character that starts at `at` (the
// Unicode standard's table of well-formed byte sequences), 0 when none does.
size_t wellFormedAt(const std::string& text, size_t at)
{
    struct Form {
        unsigned char leadFrom, leadTo, secondFrom, secondTo;
        size_t length;
    };
    static const Form forms[] = {
        {0x00, 0x7F, 0x00, 0x00, 1}, {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (const Form& form : forms) {
        if (byte(at) < form.leadFrom || byte(at) > form.leadTo)
            continue;
        if (form.length == 1)
            return 1;
        if (at + form.length > text.size() || byte(at + 1) < form.secondFrom || byte(at + 1) > form.secondTo)
            return 0;
        for (size_t i = 2; i < form.length; ++i) {
            if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
                return 0;
        }
        return form.length;
    }
    return 0;
}

// What a fixed field holding at most `bound` bytes reads back of `text`: the
// text up to its NUL; when that is longer, its first `bound` bytes, less the
// start of the one well-formed character that the bound would split. Other
// bytes (stray continuation bytes, incomplete or ill-formed sequences) are
// cut at the bound itself.
std::string fieldOf(const std::string& text, size_t bound)
{
    const std::string whole = upToNul(text);
    if (whole.size() <= bound)
        return whole;
    size_t cut = bound;
    for (size_t at = bound >= 3 ? bound - 3 : 0; at < bound; ++at) {
        if (at + wellFormedAt(whole, at) > bound)
            cut = at;
    }
    return whole.substr(0, cut);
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
        FUZZ_CHECK(read == upToNul(text));
        FUZZ_CHECK(std::memcmp(notice + 33, to.data(), 16) == 0 && std::memcmp(notice + 49, from.data(), 16) == 0);
    }
    if (const HubMessage owned =
            buildSetDeviceNickname(getU16(to.data()), getU16(to.data() + 2), getU32(from.data()), text, text)) {
        const uint8_t* nick = owned.get();
        const size_t total = static_cast<size_t>(messageTotalSize(nick));
        FUZZ_CHECK(total == kMessageHeaderSize + kSetDeviceNicknamePayload);
        FUZZ_CHECK(readFixedText(nick, total, 41, 64) == fieldOf(text, 63));
        FUZZ_CHECK(readFixedText(nick, total, 105, 128) == fieldOf(text, 127));
    }
    if (const HubMessage owned = buildClientHello(text, text.substr(std::min<size_t>(text.size(), 1)))) {
        const uint8_t* hello = owned.get();
        const size_t total = static_cast<size_t>(messageTotalSize(hello));
        FUZZ_CHECK(readFixedText(hello, total, kClientHelloUserText, kClientHelloFieldWidth) ==
                   fieldOf(text, kClientHelloFieldWidth - 1));
        FUZZ_CHECK(readFixedText(hello, total, kClientHelloHostName, kClientHelloFieldWidth) ==
                   fieldOf(text.substr(std::min<size_t>(text.size(), 1)), kClientHelloFieldWidth - 1));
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
