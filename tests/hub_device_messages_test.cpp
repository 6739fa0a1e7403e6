// Device-use messages: byte-exact building and parsing, the protocol handler's
// reaction to each hub message and event, and the whole path against the fake
// hub over loopback.

#include "hub/Connection.h"
#include "wire/MessageFormat.h"
#include "hub/ProtocolHandler.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "hub_fixtures.h"
#include "hub_handler_doubles.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using namespace hubtest;

// ---- building ----------------------------------------------------------------

TEST(DeviceMessageBuild, HeaderOnlyRequests)
{
    // Each case pairs a built request with the bytes header() gives for the same type, address and
    // a payload length of zero, so a header-only request must be exactly those 33 bytes. UseDevice
    // is type 25 and StopUsingDevice type 35; addresses 0 and 0xFFFFFFFF test both ends of the
    // 32-bit range.
    struct Case {
        const char* name;
        HubMessage message;
        Bytes expected;
    } cases[] = {
        {"UseDevice", ProtocolHandler::buildUseDeviceMsg(0x01020304), header(25, 0x01020304, 0)},
        {"UseDevice address 0", ProtocolHandler::buildUseDeviceMsg(0), header(25, 0, 0)},
        {"StopUsingDevice", ProtocolHandler::buildStopUsingDeviceMsg(0xFFFFFFFF),
         header(35, 0xFFFFFFFF, 0)},
    };
    // The ASSERT stops on a null message before bytesOf reads it, and the case name tags every
    // failure so a bad row can be found.
    for (auto& c : cases) {
        ASSERT_TRUE(c.message) << c.name;
        EXPECT_EQ(bytesOf(c.message.get()), c.expected) << c.name;
    }
}

// Type 66 carries a payload of 32 ASCII hex digits: the MD5 of the password's UTF-8 bytes, not of
// any wide-character form. The non-ASCII case tells the two apart.
TEST(DeviceMessageBuild, UseDeviceWithPasswordCarriesTheMd5DigitsOfTheUtf8Bytes)
{
    // Each row pairs a password with its expected digest written as 32 lowercase hex characters.
    struct Case {
        wxString password;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"}, // the digest of zero bytes, never an empty payload
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {wxString::FromUTF8("p\xC3\xA4ssw\xC3\xB6rd"), "12841e4ba5e37d2fbfc78458c6714ade"},
    };
    // The same device address is used in every row, so only the 32 payload bytes differ between
    // cases.
    for (const auto& c : cases) {
        const HubMessage m = ProtocolHandler::buildUseDeviceWithPasswordMsg(0x0A0B0C0D, c.password);
        ASSERT_TRUE(m);
        // The header states a payload length of 32. The digits follow it as plain characters, with
        // no terminating NUL.
        Bytes expected = header(66, 0x0A0B0C0D, 32);
        expected.insert(expected.end(), c.hex, c.hex + 32);
        EXPECT_EQ(bytesOf(m.get()), expected) << c.password;
        // The total is the 33-byte header plus 32 payload bytes, which is 65.
        EXPECT_EQ(messageTotalSize(m.get()), 65u);
    }
    // This checks the md5Hex helper on its own, so a fault in the helper is not mistaken for a
    // fault in the builder.
    EXPECT_EQ(md5Hex("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
}

// ---- parsing -------------------------------------------------------------------

// Every field of a DeviceUpdate set to a value of its own; 498 payload bytes.
Bytes fullDeviceUpdate()
{
    // The payload starts at byte 33. Its layout is: vendor id at 33, product id at 35, vendor name
    // 37–100, product name 101–164, address 165, flags 169, client id 170–185, IPv4 186–189,
    // nickname 190–253, extra 254–258, user 259–322, IPv6 323–338, serial 339–466, host 467–530.
    // That gives 33 + 498 = 531 bytes.
    Bytes b = header(16, 0x99, 498);
    // The zero fill leaves every text field NUL-terminated unless a test writes over it.
    b.resize(33 + 498, 0);
    putU16(&b[33], 0x1234);
    putU16(&b[35], 0xABCD);
    std::memcpy(&b[37], "Acme", 4);
    std::memcpy(&b[101], "Widget", 6);
    putU32(&b[165], 0x00010203);
    // The parser keeps only the low two bits, so 0xFD must come back as flags 1.
    b[169] = 0xFD;
    // These client-id bytes, 0xA0 to 0xAF, are unlike the IPv6 bytes, so a mixed-up field shows.
    for (int i = 0; i < 16; ++i)
        b[170 + i] = static_cast<uint8_t>(0xA0 + i);
    const uint8_t ipv4[] = {192, 168, 1, 20};
    std::memcpy(&b[186], ipv4, 4);
    std::memcpy(&b[190], "nick", 4);
    // Byte 253 is the last byte of the 64-byte nickname field. Making it non-zero shows that the
    // whole field is copied without NUL-terminating it.
    b[253] = 0x55; // the nickname field is copied as it stands
    // Bytes 254–258 are the five extra bytes. With them the fixed part ends at payload length 226.
    for (int i = 0; i < 5; ++i)
        b[254 + i] = static_cast<uint8_t>(i + 1);
    // The user field starts at 259, which is payload offset 226. It is the first optional field.
    std::memcpy(&b[259], "alice", 5);
    for (int i = 0; i < 16; ++i)
        b[323 + i] = static_cast<uint8_t>(0x20 + i);
    std::memcpy(&b[339], "SN-42", 5);
    std::memcpy(&b[467], "desk.local", 10);
    return b;
}

// The first 33 + payloadLength bytes of `full`, with that length in the header.
Bytes cut(Bytes full, uint32_t payloadLength)
{
    // Bytes 29–32 of the header hold the payload length. Truncating alone would leave the header
    // claiming the full 498 bytes.
    full.resize(33 + payloadLength);
    putU32(&full[29], payloadLength);
    return full;
}

// Each pair of rows sits one byte short of, then exactly at, the end of an optional field. The
// fixed part needs 226 bytes, user needs 290, IPv6 306, serial 434 and host 498. So 225 is refused
// and 289 parses without the user field. The 600 row has trailing bytes, which the parser ignores.
TEST(DeviceMessageParse, DeviceUpdateReadsEachOptionalFieldOnlyWhenWhole)
{
    const Bytes full = fullDeviceUpdate();
    struct Case {
        uint32_t payload;
        bool parses, user, ipv6, serial, host;
    } cases[] = {
        {0, false, false, false, false, false},   {225, false, false, false, false, false},
        {226, true, false, false, false, false},  {289, true, false, false, false, false},
        {290, true, true, false, false, false},   {305, true, true, false, false, false},
        {306, true, true, true, false, false},    {433, true, true, true, false, false},
        {434, true, true, true, true, false},     {497, true, true, true, true, false},
        {498, true, true, true, true, true},      {600, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        // Lengths above 498 keep the full message and pad it with zeros, so the extra payload is
        // real bytes.
        Bytes m = c.payload <= 498 ? cut(full, c.payload) : full;
        if (c.payload > 498) {
            m.resize(33 + c.payload, 0);
            // The header must state the padded length, or the parser would see a 498-byte payload.
            putU32(&m[29], c.payload);
        }
        // An exact-size heap copy, so that a read beyond the message is caught.
        const HubMessage heap = heapMessage(m);
        // A fresh DeviceUpdate per case, so an absent field must come back in its default state
        // rather than left over from a previous row.
        DeviceUpdate u;
        // The buffer size passed is the message's real size, so the header's length and the buffer
        // agree here.
        ASSERT_EQ(parseDeviceUpdate(heap.get(), m.size(), &u), c.parses) << c.payload;
        if (!c.parses)
            continue;
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(u.vendorId, 0x1234);
        EXPECT_EQ(u.productId, 0xABCD);
        EXPECT_EQ(u.vendorName, "Acme");
        EXPECT_EQ(u.productName, "Widget");
        EXPECT_EQ(u.deviceAddress, 0x00010203u);
        // 0xFD masked to the low two bits gives 1.
        EXPECT_EQ(u.deviceFlags, 1);
        EXPECT_EQ(Bytes(u.inUseByClientId.begin(), u.inUseByClientId.end()), Bytes(&m[170], &m[186]));
        EXPECT_EQ(u.inUseByIpv4, (std::array<uint8_t, 4>{192, 168, 1, 20}));
        // All 64 bytes are compared, including the non-zero byte 253, because the nickname is kept
        // as a raw array.
        EXPECT_EQ(0, std::memcmp(u.nickname.data(), &m[190], 64));
        EXPECT_EQ(u.extraBytes, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));
        // When the payload stops before the user field, the parsed array must be all zeros.
        std::array<char, 64> user{};
        if (c.user)
            std::memcpy(user.data(), "alice", 5);
        EXPECT_EQ(u.inUseByUser, user);
        std::array<uint8_t, 16> ipv6{};
        if (c.ipv6)
            std::memcpy(ipv6.data(), &full[323], 16);
        EXPECT_EQ(u.inUseByIpv6, ipv6);
        // A serial or host not covered by the payload comes back as an empty string.
        EXPECT_EQ(u.serial, c.serial ? "SN-42" : "");
        EXPECT_EQ(u.inUseByHost, c.host ? "desk.local" : "");
    }
}

// Only bits 0 and 1 survive. For example 0x04 gives 0, 0xFF gives 3 and 0xFE gives 2.
TEST(DeviceMessageParse, DeviceUpdateFlagsKeepBitsZeroAndOne)
{
    const struct {
        uint8_t byte, flags;
    } cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x03, 3}, {0x04, 0}, {0xFF, 3}, {0xFE, 2}};
    for (const auto& c : cases) {
        // The payload is cut to 226, the fixed part only, since flags lie in the fixed part.
        Bytes m = cut(fullDeviceUpdate(), 226);
        m[169] = c.byte;
        DeviceUpdate u;
        ASSERT_TRUE(parseDeviceUpdate(m.data(), m.size(), &u));
        EXPECT_EQ(u.deviceFlags, c.flags) << int(c.byte);
    }
}

// The fields are filled without any NUL. The string kept is one shorter than its field: 63 of 64
// bytes, and 127 of the 128-byte serial.
TEST(DeviceMessageParse, TextFieldsWithoutNulStayInsideTheirFieldAndTheMessage)
{
    // The serial is the last field, so a read that ran past it would go beyond the exact-size heap
    // copy.
    Bytes m = cut(fullDeviceUpdate(), 434); // the serial field ends the message
    std::memset(&m[37], 'V', 64);
    std::memset(&m[101], 'P', 64);
    std::memset(&m[339], 'S', 128);
    const HubMessage heap = heapMessage(m);
    DeviceUpdate u;
    ASSERT_TRUE(parseDeviceUpdate(heap.get(), m.size(), &u));
    EXPECT_EQ(u.vendorName, std::string(63, 'V'));
    EXPECT_EQ(u.productName, std::string(63, 'P'));
    EXPECT_EQ(u.serial, std::string(127, 'S'));

    // A buffer shorter than its header says is refused.
    EXPECT_FALSE(parseDeviceUpdate(m.data(), m.size() - 1, &u));
}

// In these rows, result 1 maps to code 0, -1 to 1 and -7 to 6. Every other value, including 0, 2,
// 5, -2 and INT32_MIN, maps to 4.
TEST(DeviceMessageParse, ResultsAndBindResultCodes)
{
    const struct {
        int32_t result, code;
    } codes[] = {{1, 0}, {-1, 1}, {-7, 6}, {5, 4}, {0, 4}, {-2, 4}, {2, 4}, {INT32_MIN, 4}};
    for (const auto& c : codes) {
        // This builds a type-39 header for address 7 with a 4-byte payload; the resize zero-fills
        // the result field.
        Bytes m = header(39, 7, 4);
        m.resize(37);
        // Negative results are stored as their two's-complement bit pattern and read back as
        // int32_t.
        putU32(&m[33], static_cast<uint32_t>(c.result));
        int32_t result = 0;
        ASSERT_TRUE(parseResult(m.data(), m.size(), &result));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bindResultCode(result), c.code) << c.result;
    }
    int32_t result = 0;
    // A declared payload of 3 bytes cannot hold the 4-byte result, so the parse is refused even
    // though the buffer matches the header.
    Bytes shortResult = header(39, 7, 3);
    shortResult.resize(36);
    EXPECT_FALSE(parseResult(shortResult.data(), shortResult.size(), &result));
    // Here the header claims 4 payload bytes but the buffer holds only 3 after the header.
    Bytes truncated = header(7, 7, 4);
    truncated.resize(36); // the header promises more than the buffer holds
    EXPECT_FALSE(parseResult(truncated.data(), truncated.size(), &result));
}

// This appends raw bytes and rewrites the header's payload length as the size minus 33. For
// example, header(24,0,0) plus "hello" becomes length 5.
Bytes withText(Bytes m, const std::string& bytes)
{
    m.insert(m.end(), bytes.begin(), bytes.end());
    putU32(&m[29], static_cast<uint32_t>(m.size() - 33));
    return m;
}

// Server messages (type 24) carry text only. Client notices (type 45) carry 32 id bytes and then
// text. Text ends at the first NUL or the payload end. A notice needs at least one byte after its
// ids, while a server message needs at least one payload byte, even if that byte is a NUL.
TEST(DeviceMessageParse, NoticeTexts)
{
    const std::string ids(32, '\x11');
    const struct {
        const char* name;
        bool notice;
        Bytes message;
        bool parses;
        std::string text;
    } cases[] = {
        {"message with NUL", false, withText(header(24, 0, 0), std::string("hello\0junk", 10)), true, "hello"},
        {"message without NUL", false, withText(header(24, 0, 0), "hello"), true, "hello"},
        {"message empty text", false, withText(header(24, 0, 0), std::string(1, '\0')), true, ""},
        {"message no payload", false, header(24, 0, 0), false, ""},
        {"notice with NUL", true, withText(header(45, 0, 0), ids + std::string("hi there\0", 9)), true, "hi there"},
        {"notice without NUL", true, withText(header(45, 0, 0), ids + "x"), true, "x"},
        {"notice ids only", true, withText(header(45, 0, 0), ids), false, ""},
        {"notice cut ids", true, withText(header(45, 0, 0), ids.substr(0, 20)), false, ""},
    };
    for (const auto& c : cases) {
        // The heap copy has the message's exact size, so a text scan without a NUL cannot read
        // past the end unnoticed.
        const HubMessage heap = heapMessage(c.message);
        std::string text = "unchanged";
        const bool parsed = c.notice ? parseClientNotice(heap.get(), c.message.size(), &text)
                                     : parseServerMessage(heap.get(), c.message.size(), &text);
        ASSERT_EQ(parsed, c.parses) << c.name;
        if (parsed) {
            EXPECT_EQ(text, c.text) << c.name;
        }
        // The head of the same text: at most three bytes of it, and its whole length.
        TextHead head;
        // The head form returns at most the given number of bytes plus the full text length. For
        // "hello" with a limit of 3 that is "hel" and 5.
        head.bytes = "unchanged";
        const bool headParsed = c.notice ? parseClientNotice(heap.get(), c.message.size(), 3, &head)
                                         : parseServerMessage(heap.get(), c.message.size(), 3, &head);
        ASSERT_EQ(headParsed, c.parses) << c.name;
        if (headParsed) {
            EXPECT_EQ(head.bytes, c.text.substr(0, 3)) << c.name;
            EXPECT_EQ(head.length, c.text.size()) << c.name;
        }
    }
}

// ---- the protocol handler, with a recording connection ---------------------------

// Copies of the events that the device-use handlers post.
class DeviceEventRecorder {
public:
    // Binding in the constructor means events posted after construction reach the recorder.
    DeviceEventRecorder() { subscriptions.bind(); }

    // Device change payloads, in arrival order.
    std::vector<DeviceEvent> devices;
    std::vector<BindAckEvent> bindAcks;
    // DeferUseDevice and UseDevice both carry a QualifiedAddressEvent. handle() tells them apart
    // by event id.
    std::vector<QualifiedAddressEvent> defers;
    std::vector<QualifiedAddressEvent> useRequests;
    // Message box text and style, kept as a pair.
    std::vector<std::pair<wxString, int>> boxes;
    // Every event id in arrival order, including events whose payload matched none of the types
    // above.
    std::vector<ThreadEventId> order;

private:
    // One handler serves all five ids. It tests the payload against each type, so it records
    // whatever payload an event carries, whatever its id.
    void handle(wxThreadEvent& event)
    {
        const auto id = static_cast<ThreadEventId>(event.GetId());
        order.push_back(id);
        if (auto* d = EventBus::payload<DeviceEvent>(event))
            devices.push_back(*d);
        if (auto* b = EventBus::payload<BindAckEvent>(event))
            bindAcks.push_back(*b);
        if (auto* q = EventBus::payload<QualifiedAddressEvent>(event))
            (id == ThreadEventId::DeferUseDevice ? defers : useRequests).push_back(*q);
        if (auto* m = EventBus::payload<MessageBoxEvent>(event))
            boxes.emplace_back(m->text, m->style);
        // Skip lets any other handler bound to the same event still receive it.
        event.Skip();
    }

    // Declared last: unbound before the records go.
    EventBus::Subscriptions<DeviceEventRecorder> subscriptions{this, {
        {ThreadEventId::DeviceChange, &DeviceEventRecorder::handle},
        {ThreadEventId::BindAck, &DeviceEventRecorder::handle},
        {ThreadEventId::DeferUseDevice, &DeviceEventRecorder::handle},
        {ThreadEventId::UseDevice, &DeviceEventRecorder::handle},
        {ThreadEventId::DisplayMessageBox, &DeviceEventRecorder::handle},
    }};
};

// Builds a message of the given type whose payload is a 4-byte result at byte 33 followed by
// `extra` zero bytes. For example, resultMessage(39, 77, -1) gives 37 bytes.
Bytes resultMessage(uint8_t type, uint32_t deviceAddress, int32_t result, uint32_t extra = 0)
{
    Bytes m = header(type, deviceAddress, 4 + extra);
    m.resize(33 + 4 + extra, 0);
    putU32(&m[33], static_cast<uint32_t>(result));
    return m;
}

class DeviceHandlerTest : public HandlerFixture {
protected:
    // The 9 is the hub slot that every event and log line from this handler is expected to carry.
    DeviceHandlerTest() : HandlerFixture(9) {}

    DeviceEventRecorder events;
};

// The first message has every field. The second is cut to the fixed part, and its optional fields
// must come out empty.
TEST_F(DeviceHandlerTest, DeviceUpdateBecomesADeviceEventWithEveryField)
{
    Bytes m = fullDeviceUpdate();
    // Serial not valid UTF-8, host of several-byte characters.
    std::memcpy(&m[339], "\xC3\x28", 3);
    // Six bytes: 'h', a two-byte character, "te" and the NUL.
    std::memcpy(&m[467], "h\xC3\xB4te", 6);
    dispatch({m, cut(fullDeviceUpdate(), 226)});

    ASSERT_EQ(events.devices.size(), 2u) << log.dump();
    const DeviceEvent& e = events.devices[0];
    EXPECT_EQ(e.vendorId, 0x1234);
    EXPECT_EQ(e.productId, 0xABCD);
    EXPECT_EQ(e.vendorName, "Acme");
    EXPECT_EQ(e.productName, "Widget");
    EXPECT_EQ(e.deviceAddress, 0x00010203u);
    // The hub slot, server identity and own client id come from the fixture's connection, not from
    // the message.
    EXPECT_EQ(e.hubSlot, 9);
    EXPECT_EQ(e.serverIdentity, "hub-identity");
    ClientId own;
    // The fixture's own client id is the bytes 0xC0, 0xC1 and so on.
    for (size_t i = 0; i < own.size(); ++i)
        own[i] = static_cast<uint8_t>(0xC0 + i);
    EXPECT_EQ(e.clientId, own);
    EXPECT_EQ(e.deviceFlags, 1);
    EXPECT_EQ(Bytes(e.inUseByClientId.begin(), e.inUseByClientId.end()), Bytes(&m[170], &m[186]));
    EXPECT_EQ(e.inUseByIpv4, (std::array<uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(0, std::memcmp(e.nickname.data(), &m[190], 64));
    EXPECT_EQ(e.extraBytes, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_STREQ(e.inUseByUser.data(), "alice");
    EXPECT_EQ(0, std::memcmp(e.inUseByIpv6.data(), &m[323], 16));
    EXPECT_EQ(e.serial, "\\xc3("); // not valid UTF-8: shown escaped
    EXPECT_EQ(e.inUseByHost, wxString::FromUTF8("h\xC3\xB4te"));

    const DeviceEvent& fixedOnly = events.devices[1];
    EXPECT_EQ(fixedOnly.inUseByUser, (std::array<char, 64>{}));
    EXPECT_EQ(fixedOnly.inUseByIpv6, (std::array<uint8_t, 16>{}));
    EXPECT_TRUE(fixedOnly.serial.empty());
    EXPECT_TRUE(fixedOnly.inUseByHost.empty());
    // Device updates only post events; nothing reaches the bridge.
    EXPECT_TRUE(bridge.snapshot().empty());
}

TEST_F(DeviceHandlerTest, BindAckResults)
{
    // The payload is kBindAckGrantedPayload plus 6 bytes.
    const uint32_t grantExtra = kBindAckGrantedPayload - 4 + 6; // speed, block, "name" and NUL
    const struct {
        const char* name;
        int32_t result;
        uint32_t extra;
        bool bindAck;
        int32_t code;
        bool toBridge;
    } cases[] = {
        {"granted", 1, grantExtra, true, 0, true},
        {"granted, block just whole", 1, kBindAckGrantedPayload - 4, true, 0, true},
        {"granted without descriptors", 1, 0, true, 1, false},
        {"granted, block cut by one byte", 1, kBindAckGrantedPayload - 5, true, 1, false},
        {"error", -1, 0, true, 1, false},
        {"password required", -7, 0, true, 6, false},
        {"other result", 5, 0, true, 4, false},
        {"deferred", -6, 0, false, 0, false},
        {"deferred with a block", -6, grantExtra, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records are cleared on each pass so every case counts only its own events.
        events.bindAcks.clear();
        events.defers.clear();
        events.order.clear();
        bridge.items.clear();
        dispatch({resultMessage(39, 77, c.result, c.extra)});
        if (c.bindAck) {
            ASSERT_EQ(events.bindAcks.size(), 1u);
            EXPECT_EQ(events.bindAcks[0].deviceAddress, 77u);
            EXPECT_EQ(events.bindAcks[0].hubSlot, 9);
            EXPECT_EQ(events.bindAcks[0].resultCode, c.code);
            EXPECT_TRUE(events.defers.empty());
        } else {
            EXPECT_TRUE(events.bindAcks.empty());
            ASSERT_EQ(events.defers.size(), 1u);
            EXPECT_EQ(events.defers[0].deviceAddress, 77u);
            EXPECT_EQ(events.defers[0].hubSlot, 9);
        }
        const auto forwarded = bridge.snapshot();
        ASSERT_EQ(forwarded.size(), c.toBridge ? 1u : 0u);
        if (c.toBridge) {
            EXPECT_EQ(forwarded[0].second, 9);
            // The whole message is forwarded unchanged: header, result and block.
            EXPECT_EQ(forwarded[0].first.size(), 33u + 4 + c.extra);
            EXPECT_EQ(forwarded[0].first[0], 39);
            // The grant is tied to the connection it came on.
            EXPECT_EQ(bridge.serials.back(), RecordingConnection::testSerial);
        }
    }
    // Two rows log the missing descriptors: "granted without descriptors" and "granted, block cut
    // by one byte".
    EXPECT_EQ(log.count("Bind answer for device 77 from hub slot 9 lacks its descriptors"), 2u) << log.dump();
}

TEST_F(DeviceHandlerTest, GrantWithoutABridgeIsReleased)
{
    // With the bridge reference null, a grant still posts code 0. Nothing is forwarded, and no log
    // record is written for the grant or for the unbind answer.
    bridgeRef.store(nullptr);
    dispatch({resultMessage(39, 3, 1, kBindAckGrantedPayload - 4), resultMessage(7, 3, 0)});
    ASSERT_EQ(events.bindAcks.size(), 1u);
    EXPECT_EQ(events.bindAcks[0].resultCode, 0);
    EXPECT_TRUE(bridge.snapshot().empty());
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(DeviceHandlerTest, DeviceUnbindAck)
{
    // Results 0 and 3 are forwarded byte for byte. Only -1 raises the error box, and it is not
    // forwarded.
    dispatch({resultMessage(7, 4, 0), resultMessage(7, 5, 3), resultMessage(7, 6, -1)});
    const auto forwarded = bridge.snapshot();
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].first, resultMessage(7, 4, 0));
    EXPECT_EQ(forwarded[1].first, resultMessage(7, 5, 3));
    ASSERT_EQ(events.boxes.size(), 1u);
    EXPECT_EQ(events.boxes[0].first, "There was an error unsharing this device");
    // The box style is compared by value as the handler sets it.
    EXPECT_EQ(events.boxes[0].second, 516);
}

TEST_F(DeviceHandlerTest, UseDeviceRequestAndTextsForTheUser)
{
    const std::string ids(32, '\x11');
    // The %s, %n and %d in the texts would do harm if used as format strings. The test expects
    // them back unchanged.
    dispatch({header(67, 0x42, 0), withText(header(24, 0, 0), std::string("Hub going down %s%n\0", 20)),
              withText(header(45, 0, 0), ids + std::string("Note %d\0", 8))});
    // A header-only type-67 message becomes a UseDevice request event carrying its address and the
    // slot.
    ASSERT_EQ(events.useRequests.size(), 1u);
    EXPECT_EQ(events.useRequests[0].deviceAddress, 0x42u);
    EXPECT_EQ(events.useRequests[0].hubSlot, 9);
    ASSERT_EQ(events.boxes.size(), 2u) << log.dump();
    // Texts from the hub are shown as they are, never used as formats.
    EXPECT_EQ(events.boxes[0].first, "Hub going down %s%n (hub.example:17573)");
    EXPECT_EQ(events.boxes[0].second, 260);
    EXPECT_EQ(events.boxes[1].first, "Note %d");
    EXPECT_EQ(events.boxes[1].second, 2052);
}

// Each message is one field short: a server message with no payload, a notice with only ids, an
// unbind answer with 2 of 4 result bytes, and a device update below 226. Each is dropped with a
// log line naming the type, slot and payload length, and no event is posted.
TEST_F(DeviceHandlerTest, TooShortMessagesAreDroppedWithARecord)
{
    const std::string ids(32, '\x11');
    Bytes unbindWithoutResult = header(7, 1, 2);
    unbindWithoutResult.resize(35);
    dispatch({header(24, 0, 0), withText(header(45, 0, 0), ids), unbindWithoutResult, cut(fullDeviceUpdate(), 100)});
    EXPECT_TRUE(events.order.empty());
    EXPECT_TRUE(bridge.snapshot().empty());
    EXPECT_EQ(log.count("Message 24 from hub slot 9 too short (0 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 45 from hub slot 9 too short (32 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 7 from hub slot 9 too short (2 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 16 from hub slot 9 too short (100 bytes of payload), dropped"), 1u) << log.dump();
}

TEST_F(DeviceHandlerTest, RequestEventsActOnlyForTheirSlotAndStopTellsTheBridgeFirst)
{
    // A handler built in the test binds its own request handlers, so a first drain runs that
    // binding before anything is posted.
    std::unique_ptr<ProtocolHandler> handler = std::make_unique<ProtocolHandler>(&connection, &bridgeRef);
    bus.drain(); // the binding
    // Requests for slots 8 and 10 must be ignored; only slot 9 is this handler's.
    EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(11, 8));
    EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(11, 9));
    EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(12, 8));
    EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(12, 9));
    auto password = std::make_unique<DevicePasswordPayload>();
    password->deviceAddress = 13;
    password->hubSlot = 9;
    password->password = "abc";
    // The password "abc" must go out as the 32 hex digits of its MD5.
    EventBus::post(ThreadEventId::UseDeviceWithPassword, std::move(password));
    auto other = std::make_unique<DevicePasswordPayload>();
    other->deviceAddress = 14;
    other->hubSlot = 10;
    EventBus::post(ThreadEventId::UseDeviceWithPassword, std::move(other));
    bus.drain();

    Bytes withPassword = header(66, 13, 32);
    const std::string hex = "900150983cd24fb0d6963f7d28e17f72";
    withPassword.insert(withPassword.end(), hex.begin(), hex.end());
    EXPECT_EQ(connection.requests(), (std::vector<Bytes>{header(25, 11, 0), header(35, 12, 0), withPassword}));
    // The "stop 12 9" entry comes before "send 35 12". The bridge hears of the release before the
    // hub's request goes out.
    EXPECT_EQ(calls.snapshot(), (std::vector<std::string>{"send 9 0", "send 25 11", "stop 12 9", "send 35 12",
                                                          "send 66 13"}));

    // Without a bridge the release is sent all the same.
    bridgeRef.store(nullptr);
    EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(15, 9));
    bus.drain();
    EXPECT_EQ(connection.requests().back(), header(35, 15, 0));
    EXPECT_EQ(calls.snapshot().back(), "send 35 15");

    // The receive side is ended before the handler is destroyed, the same order the next test
    // keeps.
    handler->endRx();
    handler.reset();
}

TEST_F(DeviceHandlerTest, ClientNoticeBuilder)
{
    ProtocolHandler handler(&connection, &bridgeRef);
    ClientId to;
    to.fill(0x77);
    // The recipient id is 16 bytes of 0x77. The text has a two-byte UTF-8 character.
    const HubMessage m = handler.buildClientNoticeMsg(to, wxString::FromUTF8("h\xC3\xA9"));
    ASSERT_TRUE(m);
    // Payload: the 16-byte recipient id, the 16-byte own id from the fixture (0xC0 onward), then 3
    // text bytes and a NUL, 36 bytes in all.
    Bytes expected = header(45, 0, 32 + 3 + 1);
    expected.insert(expected.end(), 16, 0x77);
    for (int i = 0; i < 16; ++i)
        expected.push_back(static_cast<uint8_t>(0xC0 + i));
    const char text[] = "h\xC3\xA9";
    expected.insert(expected.end(), text, text + 4); // three bytes of text and the NUL
    EXPECT_EQ(bytesOf(m.get()), expected);
    handler.endRx();
}

// ---- against the fake hub over loopback ----------------------------------------------

constexpr uint16_t kSlot = 6;

class FakeHubDeviceTest : public FakeHubConnectionFixture {
protected:
    // This points the shared bridge reference at this fixture's recording bridge, so grants and
    // stops land in `calls`.
    FakeHubDeviceTest() : FakeHubConnectionFixture(kSlot) { bridgeRef = &bridge; }

    // The product and device name are given the same text.
    static fakehub::Device device(uint32_t address, const std::string& product)
    {
        fakehub::Device d;
        d.address = address;
        d.productName = product;
        d.deviceName = product;
        return d;
    }

    // The first device sets every optional field to a non-default value. The second is sent with a
    // 226-byte payload, the fixed part only, like the cut message in the parse tests.
    static fakehub::FakeHub::Options options()
    {
        fakehub::FakeHub::Options o;
        o.pingIntervalMs = 0;
        fakehub::Device first = device(1, "First Device");
        first.vendorId = 0x0781;
        first.productId = 0x5581;
        first.nickname = "my stick";
        first.serial = "SER-001";
        first.inUseByUser = "bob";
        first.inUseByHost = "bobs-pc";
        first.inUseByIpv4 = {10, 0, 0, 7};
        first.flags = 3;
        first.extraBytes = {9, 8, 7, 6, 5};
        fakehub::Device second = device(2, "Second Device");
        // 226 is where the fixed part ends, so no user, IPv6, serial or host is sent.
        second.updatePayloadLength = 226;
        o.devices = {first, second};
        return o;
    }

    DeviceEventRecorder events;
    CallLog calls;
    // The bridge writes its calls into `calls`, so its order against other calls can be checked.
    RecordingBridge bridge{&calls};
};

TEST_F(FakeHubDeviceTest, TheHubsDeviceListArrivesAsDeviceChanges)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);
    // pump runs the event loop until the condition holds or it gives up. The dump shows the log on
    // failure.
    ASSERT_TRUE(pump([&] { return events.devices.size() >= 2; })) << log.dump();

    const fakehub::ServerHelloConfig hello;
    const DeviceEvent& first = events.devices[0];
    EXPECT_EQ(first.deviceAddress, 1u);
    EXPECT_EQ(first.hubSlot, kSlot);
    EXPECT_EQ(first.vendorId, 0x0781);
    EXPECT_EQ(first.productId, 0x5581);
    // The options set no vendor name, so this one comes from the fake hub itself.
    EXPECT_EQ(first.vendorName, "Fake Vendor");
    EXPECT_EQ(first.productName, "First Device");
    EXPECT_EQ(first.deviceFlags, 3);
    EXPECT_EQ(first.serverIdentity, wxString::FromUTF8(hello.serverIdentity.c_str()));
    EXPECT_EQ(first.clientId, hello.clientId);
    EXPECT_STREQ(first.nickname.data(), "my stick");
    EXPECT_STREQ(first.inUseByUser.data(), "bob");
    EXPECT_EQ(first.inUseByIpv4, (std::array<uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(first.extraBytes, (std::array<uint8_t, 5>{9, 8, 7, 6, 5}));
    EXPECT_EQ(first.serial, "SER-001");
    EXPECT_EQ(first.inUseByHost, "bobs-pc");

    const DeviceEvent& second = events.devices[1];
    EXPECT_EQ(second.deviceAddress, 2u);
    EXPECT_EQ(second.productName, "Second Device");
    EXPECT_TRUE(second.serial.empty()); // fixed part only
    EXPECT_TRUE(second.inUseByHost.empty());

    // A device that goes away.
    hub.removeDevice(2);
    ASSERT_TRUE(pump([&] { return events.devices.size() >= 3; })) << log.dump();
    EXPECT_EQ(events.devices[2].deviceAddress, 2u);
    EXPECT_EQ(events.devices[2].deviceFlags, 0);
}

TEST_F(FakeHubDeviceTest, UseDeviceGrantedReachesTheBridge)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);
    EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(1, kSlot));
    // The request must reach the hub once; its copy is then fetched to check the header and the
    // empty payload.
    ASSERT_TRUE(pump([&] { return hub.count(fakehub::msg::UseDevice) == 1; })) << log.dump();
    auto use = hub.waitForMessage(fakehub::msg::UseDevice, 1s);
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(use->deviceAddress, 1u);
    EXPECT_TRUE(use->payload.empty());

    ASSERT_TRUE(pump([&] { return !events.bindAcks.empty() && !bridge.snapshot().empty(); })) << log.dump();
    EXPECT_EQ(events.bindAcks[0].deviceAddress, 1u);
    EXPECT_EQ(events.bindAcks[0].hubSlot, kSlot);
    EXPECT_EQ(events.bindAcks[0].resultCode, 0);
    const auto forwarded = bridge.snapshot();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].second, kSlot);
    const Bytes& m = forwarded[0].first;
    // The forwarded grant is the header, kBindAckGrantedPayload, and the product name with its
    // NUL.
    ASSERT_EQ(m.size(), 33u + kBindAckGrantedPayload + std::string("First Device").size() + 1);
    EXPECT_EQ(m[0], 39);
    // Bytes 25–28 of the header hold the device address; the result starts at 33.
    EXPECT_EQ(getU32(&m[25]), 1u);
    EXPECT_EQ(static_cast<int32_t>(getU32(&m[33])), 1);
    EXPECT_EQ(m[37], 2); // speed
}

// One connection serves all four cases; only the hub's bind policy changes between them.
TEST_F(FakeHubDeviceTest, RefusedAndDeferredUseRequests)
{
    const struct {
        const char* name;
        fakehub::BindMode mode;
        int32_t refuseCode;
        bool deferred;
        int32_t code;
    } cases[] = {
        {"error", fakehub::BindMode::Refuse, -1, false, 1},
        {"not authorised", fakehub::BindMode::Refuse, 3, false, 4},
        {"password required", fakehub::BindMode::RequirePassword, 0, false, 6},
        {"deferred", fakehub::BindMode::Defer, 0, true, 0},
    };
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakehub::BindPolicy policy;
        policy.mode = c.mode;
        policy.refuseCode = c.refuseCode;
        hub.setBindPolicy(policy);
        events.bindAcks.clear();
        events.defers.clear();
        // Device 2 is asked for each time; the loop waits for either a bind answer or a deferral.
        EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(2, kSlot));
        ASSERT_TRUE(pump([&] { return !events.bindAcks.empty() || !events.defers.empty(); })) << log.dump();
        if (c.deferred) {
            ASSERT_EQ(events.defers.size(), 1u);
            EXPECT_EQ(events.defers[0].deviceAddress, 2u);
            EXPECT_EQ(events.defers[0].hubSlot, kSlot);
            EXPECT_TRUE(events.bindAcks.empty());
        } else {
            ASSERT_EQ(events.bindAcks.size(), 1u);
            EXPECT_EQ(events.bindAcks[0].resultCode, c.code);
            EXPECT_TRUE(events.defers.empty());
        }
    }
    // No refusal, password request or deferral reaches the bridge.
    EXPECT_TRUE(bridge.snapshot().empty());
}

TEST_F(FakeHubDeviceTest, UseDeviceWithPasswordSendsTheFormTheHubAccepts)
{
    fakehub::FakeHub::Options o = options();
    // The hub wants the UTF-8 password whose digest the building test checks.
    o.devices[0].password = "p\xC3\xA4ssw\xC3\xB6rd";
    fakehub::FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    connect(hub);

    EventBus::post(ThreadEventId::PerformUseDevice, std::make_unique<QualifiedAddressEvent>(1, kSlot));
    ASSERT_TRUE(pump([&] { return events.bindAcks.size() == 1; })) << log.dump();
    // A plain UseDevice on a password-protected device comes back with code 6.
    EXPECT_EQ(events.bindAcks[0].resultCode, 6); // the hub wants the password

    auto post = [&](const char* utf8) {
        auto p = std::make_unique<DevicePasswordPayload>();
        p->deviceAddress = 1;
        p->hubSlot = kSlot;
        p->password = wxString::FromUTF8(utf8);
        EventBus::post(ThreadEventId::UseDeviceWithPassword, std::move(p));
    };
    post("wrong");
    ASSERT_TRUE(pump([&] { return events.bindAcks.size() == 2; })) << log.dump();
    EXPECT_EQ(events.bindAcks[1].resultCode, 6);
    // A wrong password again gives code 6, and nothing is forwarded.
    EXPECT_TRUE(bridge.snapshot().empty());

    post("p\xC3\xA4ssw\xC3\xB6rd");
    // The right password grants with code 0, and the grant reaches the bridge.
    ASSERT_TRUE(pump([&] { return events.bindAcks.size() == 3 && bridge.snapshot().size() == 1; })) << log.dump();
    EXPECT_EQ(events.bindAcks[2].resultCode, 0);
    auto sent = hub.waitForMessage(fakehub::msg::UseDeviceWithPassword, 1s, 1);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->deviceAddress, 1u);
    // The bytes the hub received equal the digest the building test expects for the same password.
    EXPECT_EQ(std::string(sent->payload.begin(), sent->payload.end()), "12841e4ba5e37d2fbfc78458c6714ade");
}

TEST_F(FakeHubDeviceTest, StopUsingTellsTheBridgeAndTheHubsAnswerReachesIt)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);

    // The loop waits until the bridge has one message, which is the hub's unbind answer forwarded.
    EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(1, kSlot));
    ASSERT_TRUE(pump([&] { return bridge.snapshot().size() == 1; })) << log.dump();
    auto stop = hub.waitForMessage(fakehub::msg::StopUsingDevice, 1s);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->deviceAddress, 1u);
    const auto sequence = calls.snapshot();
    ASSERT_FALSE(sequence.empty());
    // The bridge's stop call comes first in the recorded calls, before anything from the hub's
    // answer.
    EXPECT_EQ(sequence[0], "stop 1 6");
    // The hub's DeviceUnbindAck goes on to the bridge.
    const auto forwarded = bridge.snapshot();
    EXPECT_EQ(forwarded[0].first[0], 7);
    EXPECT_EQ(getU32(&forwarded[0].first[25]), 1u);
    EXPECT_EQ(forwarded[0].second, kSlot);

    // A failed release: the box, nothing to the bridge.
    fakehub::BindPolicy policy;
    // With unbind result -1 the hub's answer raises the error box, and the bridge count stays at
    // 1.
    policy.unbindResult = -1;
    hub.setBindPolicy(policy);
    EventBus::post(ThreadEventId::PerformStopUsingDevice, std::make_unique<QualifiedAddressEvent>(2, kSlot));
    ASSERT_TRUE(pump([&] { return !events.boxes.empty(); })) << log.dump();
    EXPECT_EQ(events.boxes[0].first, "There was an error unsharing this device");
    EXPECT_EQ(bridge.snapshot().size(), 1u);
}

TEST_F(FakeHubDeviceTest, HubTextsAndUseRequests)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);
    ASSERT_TRUE(hub.sendMessage(fakehub::buildServerMessage("Maintenance at 5")));
    ASSERT_TRUE(hub.sendMessage(fakehub::buildClientNotice({}, {}, "Please release the printer")));
    ASSERT_TRUE(hub.sendMessage(fakehub::buildUseDeviceRequest(2)));
    ASSERT_TRUE(pump([&] { return events.boxes.size() == 2 && events.useRequests.size() == 1; })) << log.dump();
    // The server message gets the fake hub's loopback address and its chosen port; the notice does
    // not.
    EXPECT_EQ(events.boxes[0].first, wxString::Format("Maintenance at 5 (127.0.0.1:%d)", hub.port()));
    EXPECT_EQ(events.boxes[0].second, 260);
    EXPECT_EQ(events.boxes[1].first, "Please release the printer");
    EXPECT_EQ(events.boxes[1].second, 2052);
    EXPECT_EQ(events.useRequests[0].deviceAddress, 2u);
    EXPECT_EQ(events.useRequests[0].hubSlot, kSlot);
}

} // namespace
