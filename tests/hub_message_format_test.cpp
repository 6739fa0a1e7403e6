/*
 * Byte-level tests of the hub wire format: the 33-byte message header, the 8-byte frame header and
 * its size limit, the message builders, the fixed-width text reader, the server-hello parser and
 * the per-type length check. Messages are built as plain byte vectors sized exactly to their
 * header, so a sanitizer flags any read past the end. Each table-driven test runs its cases in one
 * loop and tags each failure with the case name. The static asserts pin down that a HubMessage
 * owner can only be moved, never copied or built from a raw pointer.
 */
#include "wire/MessageFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Copies as many bytes as the header announces, 33 plus the payload length at offset 29, so a
// wrong length field shows up as a wrong byte count.
std::vector<uint8_t> bytesOf(const uint8_t* message)
{
    return std::vector<uint8_t>(message, message + messageTotalSize(message));
}

// A message of exactly its own size, so that a sanitizer sees any over-read.
std::vector<uint8_t> header(uint8_t type, uint32_t payloadLength)
{
    // The device address at offset 25 stays zero here; tests that need it write it with putU32
    // afterwards.
    std::vector<uint8_t> m(33 + payloadLength, 0);
    m[0] = type;
    putU32(m.data() + 29, payloadLength);
    return m;
}

TEST(HubMessageFormat, HeaderLayoutIsByteExact)
{
    MessageHeader h;
    h.type = 13;
    h.timeout = 3000;
    h.tag = 0x1122334455667788ull;
    h.deviceAddress = 0xA1B2C3D4;
    h.payloadLength = 0x01020304;
    uint8_t out[33];
    // Pre-filling with 0xEE proves that write() sets every byte, the twelve reserved ones
    // included, rather than leaving them as found.
    std::memset(out, 0xEE, sizeof out);
    h.write(out);
    // All multi-byte fields are little-endian; for example 3000 is 0x0BB8 and is stored as B8 0B
    // 00 00.
    const std::vector<uint8_t> expected = {
        13,                                     // [0] type
        0xB8, 0x0B, 0, 0,                       // [1] timeout 3000
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,     // [5] reserved
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // [17] tag
        0xD4, 0xC3, 0xB2, 0xA1,                 // [25] device address
        0x04, 0x03, 0x02, 0x01,                 // [29] payload length
    };
    EXPECT_EQ(std::vector<uint8_t>(out, out + 33), expected);

    MessageHeader back;
    ASSERT_TRUE(MessageHeader::parse(out, 33, &back));
    EXPECT_EQ(back.type, 13);
    EXPECT_EQ(back.timeout, 3000u);
    EXPECT_EQ(back.tag, 0x1122334455667788ull);
    EXPECT_EQ(back.deviceAddress, 0xA1B2C3D4u);
    EXPECT_EQ(back.payloadLength, 0x01020304u);
    // totalSize is the 33 header bytes plus the payload length, so 0x01020304 gives 0x01020325.
    EXPECT_EQ(back.totalSize(), 33u + 0x01020304u);
}

TEST(HubMessageFormat, HeaderParseRefusesShortInput)
{
    std::vector<uint8_t> bytes(32, 0);
    MessageHeader h;
    EXPECT_FALSE(MessageHeader::parse(bytes.data(), bytes.size(), &h));
    EXPECT_FALSE(MessageHeader::parse(nullptr, 33, &h));
    // A length that would wrap 32 bits stays exact in 64.
    std::vector<uint8_t> big(33, 0);
    putU32(big.data() + 29, 0xFFFFFFFFu);
    ASSERT_TRUE(MessageHeader::parse(big.data(), big.size(), &h));
    // With a payload length of 0xFFFFFFFF the total is 0x100000020, which needs the 64-bit result.
    EXPECT_EQ(h.totalSize(), 33ull + 0xFFFFFFFFull);
}

TEST(HubMessageFormat, FrameHeaderLimits)
{
    struct Case {
        const char* name;
        uint32_t compressed;
        uint32_t uncompressed;
        bool within;
    } cases[] = {
        {"header-only message", 0, 33, true},
        {"largest message", 0, 9437184, true},
        {"one byte too large", 0, 9437185, false},
        {"compressed block at the limit", 9437184, 9437184, true},
        {"compressed block too large", 9437185, 100, false},
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        FrameHeader h;
        h.compressedSize = c.compressed;
        h.uncompressedSize = c.uncompressed;
        EXPECT_EQ(h.withinLimits(), c.within) << c.name;
        // A nonzero compressed size wins; zero means the body is sent uncompressed and
        // uncompressedSize is its length.
        EXPECT_EQ(h.bodySize(), c.compressed ? c.compressed : c.uncompressed) << c.name;
        uint8_t bytes[8];
        h.write(bytes);
        const FrameHeader back = FrameHeader::parse(bytes);
        // The round trip runs even for sizes beyond the limit, so parse() only decodes and leaves
        // the limit to withinLimits().
        EXPECT_EQ(back.compressedSize, c.compressed) << c.name;
        EXPECT_EQ(back.uncompressedSize, c.uncompressed) << c.name;
    }
    FrameHeader h;
    h.uncompressedSize = 33;
    uint8_t bytes[8];
    h.write(bytes);
    // The compressed size comes first, then the uncompressed one, each as four little-endian
    // bytes: 33 lands in byte 4.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0, 0, 0, 0, 33, 0, 0, 0}));
}

TEST(HubMessageFormat, LargestMessagePayloadIsAtTheLimit)
{
    MessageHeader h;
    // 9437151 payload bytes plus the 33-byte header give exactly kMaxFrameBytes (9437184); one
    // more byte goes over.
    h.payloadLength = 9437151;
    EXPECT_EQ(h.totalSize(), uint64_t{kMaxFrameBytes});
    h.payloadLength = 9437152;
    EXPECT_GT(h.totalSize(), uint64_t{kMaxFrameBytes});
}

TEST(HubMessageFormat, BuiltMessagesAreByteExact)
{
    struct Case {
        const char* name;
        HubMessage message;
        std::vector<uint8_t> expected;
    };
    auto pingReply = header(15, 4);
    // A server ping reply carries its 32-bit value as a 4-byte payload right after the header.
    putU32(pingReply.data() + 33, 0x5F3E2D1C);
    auto useDevice = header(25, 0);
    // UseDevice has no payload; the device address travels in the header at offset 25.
    putU32(useDevice.data() + 25, 0x00010203);
    // The debug-level payload is 33 bytes: one level byte, then a NUL-padded marker field of 32
    // bytes.
    auto debug = header(46, 33);
    debug[33] = 1;
    std::memcpy(debug.data() + 34, "mark", 4);
    Case cases[] = {
        {"ping", buildHeaderOnly(MessageType::Ping), header(10, 0)},
        {"client ready", buildHeaderOnly(MessageType::ClientReady), header(9, 0)},
        {"use device names the device", buildHeaderOnly(MessageType::UseDevice, 0x00010203), useDevice},
        {"server ping reply", buildServerPingReply(0x5F3E2D1C), pingReply},
        {"debug level", buildSetDebugLevel(1, "mark"), debug},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.message) << c.name;
        EXPECT_EQ(bytesOf(c.message.get()), c.expected) << c.name;
    }
}

TEST(HubMessageFormat, SetDebugLevelCutsItsMarkerTo31Bytes)
{
    const std::string marker(40, 'x');
    HubMessage m = buildSetDebugLevel(0, marker);
    // A 40-byte marker is cut to 31 bytes so that the field keeps a closing NUL: 33 + 1 + 32 = 66
    // bytes.
    ASSERT_EQ(messageTotalSize(m.get()), 66u);
    EXPECT_EQ(m.get()[33], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.get() + 34)), std::string(31, 'x'));
    EXPECT_EQ(m.get()[65], 0);
}

TEST(HubMessageFormat, ClientHelloFields)
{
    struct Case {
        const char* name;
        std::string user;
        std::string host;
        std::string expectedUser;
        std::string expectedHost;
    } cases[] = {
        {"short texts", "Ann Smith (ann)", "desk", "Ann Smith (ann)", "desk"},
        {"android", "android (root)", "phone", "android (root)", "phone"},
        {"long user text cut to 63 bytes", std::string(100, 'u'), "h", std::string(63, 'u'), "h"},
        {"long host name cut to 63 bytes", "u", std::string(80, 'h'), "u", std::string(63, 'h')},
        {"exactly 63 bytes", std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'a'), std::string(63, 'b')},
        // UTF-8 is cut before a character that the bound would split.
        {"two-byte character that fits", std::string(61, 'u') + "\xC3\xA9", "h", std::string(61, 'u') + "\xC3\xA9", "h"},
        {"two-byte character cut off", std::string(62, 'u') + "\xC3\xA9", "h", std::string(62, 'u'), "h"},
        {"three-byte character cut off", "u", std::string(61, 'h') + "\xE2\x82\xAC", "u", std::string(61, 'h')},
        {"four-byte character cut off", std::string(60, 'u') + "\xF0\x9F\x98\x80", "h", std::string(60, 'u'), "h"},
        {"four-byte character that fits", std::string(59, 'u') + "\xF0\x9F\x98\x80x", "h",
         std::string(59, 'u') + "\xF0\x9F\x98\x80", "h"},
        {"four-byte character cut after its second byte", std::string(61, 'u') + "\xF0\x9F\x98\x80", "h",
         std::string(61, 'u'), "h"},
        // Only a character that the bound would split is backed off over:
        // bytes that form no character are cut at the bound.
        {"stray continuation bytes at the bound", std::string(60, 'u') + std::string(6, '\x80'), "h",
         std::string(60, 'u') + std::string(3, '\x80'), "h"},
        {"lone lead byte last before the bound", std::string(62, 'u') + "\xC3" "a", "h",
         std::string(62, 'u') + "\xC3", "h"},
        {"whole character, then stray bytes at the bound", std::string(60, 'u') + "\xC3\xA9\x80\x80", "h",
         std::string(60, 'u') + "\xC3\xA9\x80", "h"},
        {"overlong form at the bound", std::string(62, 'u') + "\xC0\xAF", "h", std::string(62, 'u') + "\xC0", "h"},
        {"surrogate at the bound", std::string(61, 'u') + "\xED\xA0\x80", "h",
         std::string(61, 'u') + "\xED\xA0", "h"},
        {"incomplete character at the bound", std::string(61, 'u') + "\xE6\x97" "a", "h",
         std::string(61, 'u') + "\xE6\x97", "h"},
    };
    for (const auto& c : cases) {
        // The 128-byte payload holds the user text at offset 33 and the host name at offset 97,
        // each a 64-byte field with at most 63 bytes of text.
        HubMessage m = buildClientHello(c.user, c.host);
        ASSERT_TRUE(m);
        auto expected = header(0, 128);
        // The rest of each field stays zero, so the expected bytes also check the NUL padding
        // after the text.
        std::memcpy(expected.data() + 33, c.expectedUser.data(), c.expectedUser.size());
        std::memcpy(expected.data() + 97, c.expectedHost.data(), c.expectedHost.size());
        // Traced cut: 61 'u' then F0 9F 98 80 reaches 63 bytes after F0 9F, which would split the
        // character, so both bytes go and 61 remain; C0 AF and ED A0 80 are no valid characters,
        // so they are cut at 63 without backing off.
        EXPECT_EQ(bytesOf(m.get()), expected) << c.name;
    }
}

TEST(HubMessageFormat, FixedTextStaysInsideFieldAndMessage)
{
    // The NUL at offset 10 ends the field starting at 5 after five bytes; everywhere else there is
    // no NUL.
    std::vector<uint8_t> m(40, 'z');
    m[10] = 0;
    struct Case {
        const char* name;
        size_t size;
        size_t position;
        size_t width;
        std::string expected;
    } cases[] = {
        {"up to the NUL", 40, 5, 20, "zzzzz"},
        {"no NUL: field width less one", 40, 12, 4, "zzz"},
        {"field runs past the message", 40, 35, 64, "zzzzz"},
        {"field starts after the message", 40, 40, 8, ""},
        {"message shorter than buffer", 14, 11, 64, "zzz"},
        {"zero width", 40, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Copy exactly `size` bytes so that any over-read shows under a sanitizer.
        std::vector<uint8_t> exact(m.begin(), m.begin() + static_cast<long>(c.size));
        // Reading "zzz" at position 12 with width 4 shows the width-less-one rule; at position 35
        // all five bytes up to the message's end are returned, since the end comes before the
        // width.
        EXPECT_EQ(readFixedText(exact.data(), exact.size(), c.position, c.width), c.expected) << c.name;
    }
}

std::vector<uint8_t> serverHello(uint32_t payloadLength)
{
    // The fixed part ends at offset 220 (33 + 187): version byte at 33, name field at 34, identity
    // at 162, 16 client-id bytes at 201, and three version bytes at 217 to 219.
    auto m = header(1, payloadLength);
    m[33] = 8;
    std::memcpy(m.data() + 34, "Hub One", 7);
    std::memcpy(m.data() + 162, "0123456789abcdef0123456789abcdef0123", 36);
    for (int i = 0; i < 16; ++i)
        m[201 + i] = static_cast<uint8_t>(0xC0 + i);
    m[217] = 6;
    m[218] = 2;
    m[219] = 9;
    // The host field starts at 221 and is 256 bytes wide, so it fits whole only from a payload of
    // 444 (33 + 444 = 477 = 221 + 256); the name is written only then.
    if (payloadLength > 443)
        std::memcpy(m.data() + 221, "hub.example", 11);
    return m;
}

TEST(HubMessageFormat, ServerHelloFixedAndOptionalFields)
{
    struct Case {
        const char* name;
        uint32_t payloadLength;
        bool hasHost;
    } cases[] = {
        {"fixed part only", 187, false},
        {"with the unused byte", 188, false},
        {"host field cut short", 443, false},
        {"host field present", 444, true},
        {"full host field", 477, true},
    };
    for (const auto& c : cases) {
        auto m = serverHello(c.payloadLength);
        ServerHello hello;
        // Payloads of 188 to 443 still parse, but with no host, because the host field is read
        // only when the whole of it fits.
        ASSERT_TRUE(parseServerHello(m.data(), m.size(), &hello)) << c.name;
        EXPECT_EQ(hello.protocolVersion, 8) << c.name;
        EXPECT_EQ(hello.serverName, "Hub One") << c.name;
        EXPECT_EQ(hello.serverIdentity, "0123456789abcdef0123456789abcdef0123") << c.name;
        EXPECT_EQ(hello.clientId[0], 0xC0) << c.name;
        EXPECT_EQ(hello.clientId[15], 0xCF) << c.name;
        EXPECT_EQ(hello.versionMajor, 6) << c.name;
        EXPECT_EQ(hello.versionMinor, 2) << c.name;
        EXPECT_EQ(hello.versionPatch, 9) << c.name;
        EXPECT_EQ(hello.hasServerHost, c.hasHost) << c.name;
        EXPECT_EQ(hello.serverHost, c.hasHost ? "hub.example" : "") << c.name;
    }
}

TEST(HubMessageFormat, ServerHelloEdgeCases)
{
    ServerHello hello;
    auto shortHello = serverHello(187);
    // The length field is lowered to 186 as well as the buffer, so the check fails on the payload
    // minimum and not on a size mismatch.
    putU32(shortHello.data() + 29, 186);
    shortHello.resize(33 + 186);
    EXPECT_FALSE(parseServerHello(shortHello.data(), shortHello.size(), &hello)) << "payload below the fixed part";

    auto truncated = serverHello(200);
    // A header announcing 200 payload bytes on a 150-byte buffer is refused before any field is
    // read.
    truncated.resize(150);
    EXPECT_FALSE(parseServerHello(truncated.data(), truncated.size(), &hello)) << "buffer shorter than its header";

    auto noName = serverHello(187);
    noName[34] = 0;
    noName[35] = 'X';
    ASSERT_TRUE(parseServerHello(noName.data(), noName.size(), &hello));
    // Text ends at the first NUL, so the 'X' after it is never read.
    EXPECT_EQ(hello.serverName, "") << "name whose first byte is 0";

    // Fields without a NUL are cut to their width less one.
    auto unterminated = serverHello(477);
    std::memset(unterminated.data() + 34, 'n', 128);
    std::memset(unterminated.data() + 162, 'i', 37);
    std::memset(unterminated.data() + 221, 'h', 256);
    ASSERT_TRUE(parseServerHello(unterminated.data(), unterminated.size(), &hello));
    // With no NUL the name keeps 127 of its 128 bytes, the identity 36 of 37, and the host 255 of
    // 256.
    EXPECT_EQ(hello.serverName, std::string(127, 'n'));
    EXPECT_EQ(hello.serverIdentity, std::string(36, 'i'));
    EXPECT_EQ(hello.serverHost, std::string(255, 'h'));

    // The smallest payload with a host field ends exactly with the field.
    auto edgeHost = serverHello(444);
    std::memset(edgeHost.data() + 221, 'p', 256);
    ASSERT_TRUE(parseServerHello(edgeHost.data(), edgeHost.size(), &hello));
    EXPECT_EQ(hello.serverHost, std::string(255, 'p'));
}

TEST(HubMessageFormat, OneCheckPerMessageCoversTheFixedPart)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t minimum;
    } cases[] = {
        {"server hello", 1, 187},       {"device unbind ack", 7, 4},   {"device update", 16, 226},
        {"bind ack", 39, 4},            {"server config changed", 41, 165},
        {"client notice", 45, 33},      {"power port ack", 49, 4},     {"server message", 24, 1},
        {"reverse client list", 65, 1}, {"use device request", 67, 0}, {"unknown type", 2, 0},
        {"bridge reply", 14, 0},
    };
    for (const auto& c : cases) {
        // minimumPayloadLength gives 0 for types without a fixed part, such as the unknown type 2
        // and type 14.
        EXPECT_EQ(minimumPayloadLength(c.type), c.minimum) << c.name;
        auto exact = header(c.type, c.minimum);
        // verify needs the type byte to match the claimed type, the buffer to hold all the bytes
        // the header announces, and the payload to reach the type's minimum.
        EXPECT_TRUE(verify(c.type, exact.data(), exact.size())) << c.name;
        // The buffer must hold the whole message its header announces.
        EXPECT_FALSE(verify(c.type, exact.data(), exact.size() - 1)) << c.name;
        // Checked as the type it claims to be.
        EXPECT_FALSE(verify(static_cast<uint8_t>(c.type + 1), exact.data(), exact.size())) << c.name;
        // A zero minimum has no shorter payload to test.
        if (c.minimum > 0) {
            auto shorter = header(c.type, c.minimum - 1);
            EXPECT_FALSE(verify(c.type, shorter.data(), shorter.size())) << c.name;
        }
    }
    const auto headerOnly = header(24, 0);
    // Fewer bytes than a header fail even though the header says the payload is empty.
    EXPECT_FALSE(verify(24, headerOnly.data(), 32)) << "shorter than a header";
}

// A message is made only by allocMessage, copyMessage or HubMessage::allocate:
// no raw pointer can be wrapped into an owner, and no owner can be copied.
static_assert(!std::is_constructible_v<HubMessage, uint8_t*>);
// Moving is nothrow, so containers of messages can move them when they grow.
static_assert(!std::is_copy_constructible_v<HubMessage> && !std::is_copy_assignable_v<HubMessage>);
static_assert(std::is_nothrow_move_constructible_v<HubMessage>);

TEST(HubMessageFormat, ShrinkKeepsTheFirstBytesInABlockOfThatSize)
{
    std::vector<uint8_t> bytes(33 + 40);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    HubMessage m = copyMessage(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    // shrink keeps the first 37 bytes and frees the rest; the pattern i*7+1 makes any shifted or
    // lost byte show.
    ASSERT_TRUE(m.shrink(37));
    // Under the sanitizer a read of byte 37 would fail: the block is 37 bytes now.
    EXPECT_EQ(std::vector<uint8_t>(m.get(), m.get() + 37), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 37));

    // A zero-byte request still yields a non-null block, so a body read of length 0 has a valid
    // target.
    const HubMessage empty = HubMessage::allocate(0);
    EXPECT_TRUE(empty) << "a zero-byte body still gets a block to read into";
}

TEST(HubMessageFormat, AllocatedMessagesAreZeroFilled)
{
    // allocMessage writes the type, payload length and device address into the header and zeroes
    // every other byte, the 20 payload bytes included.
    const HubMessage m = allocMessage(MessageType::BindAck, 20, 77);
    ASSERT_TRUE(m);
    auto expected = header(39, 20);
    putU32(expected.data() + 25, 77);
    EXPECT_EQ(bytesOf(m.get()), expected);
    EXPECT_EQ(messageType(m.get()), 39);
    EXPECT_EQ(messageDeviceAddress(m.get()), 77u);
    EXPECT_EQ(messagePayloadLength(m.get()), 20u);
}

} // namespace
