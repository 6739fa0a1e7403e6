#include "wire/UsbipCodec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Bytes from hex text; blanks are ignored.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string squeeze(const std::string& text) { return toHex(hex(text).data(), hex(text).size()); }

// A heap copy of exactly the given bytes, so that AddressSanitizer sees a read one past the end.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<uint8_t>& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// Header words in hex: command seqnum devid direction ep, then five more words and the setup.
std::string submit(const std::string& seqDevDirEp, const std::string& flagsLenFramePacketsInterval,
                   const std::string& setup = "0000000000000000")
{
    return "00000001 " + seqDevDirEp + " " + flagsLenFramePacketsInterval + " " + setup;
}

struct CommandCase {
    const char* name;
    std::string input;
    UsbipParseStatus status;
    // For Ok only:
    UsbipHeader header;
    std::string outData;
    std::vector<UsbipIsoPacket> packets;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

UsbipHeader submitHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, uint32_t flags,
                         int32_t length, int32_t startFrame, int32_t packets, int32_t interval,
                         const std::string& setup = "0000000000000000")
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = seqnum;
    h.devid = devid;
    h.direction = direction;
    h.ep = ep;
    h.transferFlags = flags;
    h.transferBufferLength = length;
    h.startFrame = startFrame;
    h.numberOfPackets = packets;
    h.interval = interval;
    const std::vector<uint8_t> bytes = hex(setup);
    std::copy(bytes.begin(), bytes.end(), h.setup.begin());
    return h;
}

UsbipHeader unlinkHeader(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, uint32_t unlinkSeqnum)
{
    UsbipHeader h;
    h.command = USBIP_CMD_UNLINK;
    h.seqnum = seqnum;
    h.devid = devid;
    h.direction = direction;
    h.ep = ep;
    h.unlinkSeqnum = unlinkSeqnum;
    return h;
}

const std::string controlIn = submit("00000001 00010002 00000001 00000000",
                                     "00000200 00000012 00000000 00000000 00000000", "8006000100001200");
const std::string bulkOut = submit("0000000a 00010002 00000000 00000002",
                                   "00000000 00000004 00000000 00000000 00000000") + " deadbeef";
const std::string isoIn = submit("00000020 00020003 00000001 00000001",
                                 "00000002 0000012c 00000010 00000003 00000001") +
                          " 00000000 00000064 00000000 00000000"
                          " 00000064 00000064 00000000 00000000"
                          " 000000c8 00000064 00000000 00000000";
const std::string isoOut = submit("00000021 00020003 00000000 00000003",
                                  "00000000 00000008 ffffffff 00000002 00000001") +
                           " 0102030405060708"
                           " 00000000 00000004 00000000 00000000"
                           " 00000004 00000004 00000000 00000000";
const std::string unlink = "00000002 00000030 00010002 00000001 00000002 00000020" + std::string(48, '0');
const std::string lengthAtLimitIn = submit("00000001 00010002 00000001 00000002",
                                           "00000000 00900000 00000000 00000000 00000000");

std::string withoutLastByte(const std::string& text)
{
    std::vector<uint8_t> bytes = hex(text);
    bytes.pop_back();
    return toHex(bytes.data(), bytes.size());
}

const CommandCase commandCases[] = {
    {"control_in_get_descriptor", controlIn, UsbipParseStatus::Ok,
     submitHeader(1, 0x00010002, 1, 0, 0x200, 18, 0, 0, 0, "8006000100001200"), "", {}},
    {"bulk_out_with_data", bulkOut, UsbipParseStatus::Ok, submitHeader(10, 0x00010002, 0, 2, 0, 4, 0, 0, 0),
     "deadbeef", {}},
    {"iso_in_three_packets", isoIn, UsbipParseStatus::Ok, submitHeader(0x20, 0x00020003, 1, 1, 2, 300, 16, 3, 1), "",
     {{0, 100, 0, 0}, {100, 100, 0, 0}, {200, 100, 0, 0}}},
    {"iso_out_data_then_descriptors", isoOut, UsbipParseStatus::Ok,
     submitHeader(0x21, 0x00020003, 0, 3, 0, 8, -1, 2, 1), "0102030405060708", {{0, 4, 0, 0}, {4, 4, 0, 0}}},
    {"unlink", unlink, UsbipParseStatus::Ok, unlinkHeader(0x30, 0x00010002, 1, 2, 0x20), "", {}},
    {"in_length_at_limit_carries_no_data", lengthAtLimitIn, UsbipParseStatus::Ok,
     submitHeader(1, 0x00010002, 1, 2, 0, 0x900000, 0, 0, 0), "", {}},

    {"empty", "", UsbipParseStatus::Truncated, {}, "", {}},
    {"header_one_byte_short", withoutLastByte(controlIn), UsbipParseStatus::Truncated, {}, "", {}},
    {"unlink_one_byte_short", withoutLastByte(unlink), UsbipParseStatus::Truncated, {}, "", {}},
    {"out_data_one_byte_short", withoutLastByte(bulkOut), UsbipParseStatus::Truncated, {}, "", {}},
    {"iso_descriptors_one_byte_short", withoutLastByte(isoIn), UsbipParseStatus::Truncated, {}, "", {}},
    {"iso_out_one_byte_short", withoutLastByte(isoOut), UsbipParseStatus::Truncated, {}, "", {}},
    {"in_request_with_data", controlIn + " 00", UsbipParseStatus::Oversized, {}, "", {}},
    {"out_data_one_byte_long", bulkOut + " 00", UsbipParseStatus::Oversized, {}, "", {}},
    {"iso_one_byte_long", isoIn + " 00", UsbipParseStatus::Oversized, {}, "", {}},
    {"unlink_with_trailing_bytes", unlink + " 0000", UsbipParseStatus::Oversized, {}, "", {}},

    {"unknown_command", "00000007" + std::string(88, '0'), UsbipParseStatus::UnknownCommand, {}, "", {}},
    {"ret_submit_is_not_read", "00000003" + std::string(88, '0'), UsbipParseStatus::UnknownCommand, {}, "", {}},
    {"direction_two", submit("00000001 00010002 00000002 00000001", std::string(40, '0')),
     UsbipParseStatus::BadEndpoint, {}, "", {}},
    {"endpoint_sixteen", submit("00000001 00010002 00000001 00000010", std::string(40, '0')),
     UsbipParseStatus::BadEndpoint, {}, "", {}},
    {"negative_length", submit("00000001 00010002 00000001 00000001", "00000000 ffffffff 00000000 00000000 00000000"),
     UsbipParseStatus::BadTransferLength, {}, "", {}},
    {"length_above_limit", submit("00000001 00010002 00000001 00000001", "00000000 00900001 00000000 00000000 00000000"),
     UsbipParseStatus::BadTransferLength, {}, "", {}},
    {"huge_out_length", submit("00000001 00010002 00000000 00000001", "00000000 7fffffff 00000000 00000000 00000000"),
     UsbipParseStatus::BadTransferLength, {}, "", {}},
    {"negative_packet_count", submit("00000001 00010002 00000001 00000001", "00000000 00000000 00000000 ffffffff 00000000"),
     UsbipParseStatus::BadPacketCount, {}, "", {}},
    {"packet_count_above_limit",
     submit("00000001 00010002 00000001 00000001", "00000000 00000000 00000000 00000401 00000000"),
     UsbipParseStatus::BadPacketCount, {}, "", {}},
    {"iso_packet_past_the_buffer",
     submit("00000001 00010002 00000001 00000001", "00000000 0000012c 00000000 00000002 00000000") +
         " 00000000 000000c8 00000000 00000000 000000c8 00000065 00000000 00000000",
     UsbipParseStatus::BadIsoPacket, {}, "", {}},
    {"iso_packet_offset_wraps",
     submit("00000001 00010002 00000001 00000001", "00000000 0000012c 00000000 00000001 00000000") +
         " ffffffff 00000002 00000000 00000000",
     UsbipParseStatus::BadIsoPacket, {}, "", {}},
    {"iso_packet_on_empty_buffer",
     submit("00000001 00010002 00000001 00000001", "00000000 00000000 00000000 00000001 00000000") +
         " 00000000 00000001 00000000 00000000",
     UsbipParseStatus::BadIsoPacket, {}, "", {}},
};

void expectHeader(const UsbipHeader& got, const UsbipHeader& want)
{
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.seqnum, want.seqnum);
    EXPECT_EQ(got.devid, want.devid);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.ep, want.ep);
    EXPECT_EQ(got.transferFlags, want.transferFlags);
    EXPECT_EQ(got.transferBufferLength, want.transferBufferLength);
    EXPECT_EQ(got.startFrame, want.startFrame);
    EXPECT_EQ(got.numberOfPackets, want.numberOfPackets);
    EXPECT_EQ(got.interval, want.interval);
    EXPECT_EQ(got.setup, want.setup);
    EXPECT_EQ(got.unlinkSeqnum, want.unlinkSeqnum);
}

void expectPayload(const UsbipSubmitPayload& got, const CommandCase& c, const uint8_t* payloadStart,
                   size_t payloadBytes)
{
    EXPECT_EQ(got.outData != nullptr ? toHex(got.outData, got.outLength) : "", squeeze(c.outData));
    ASSERT_EQ(got.isoPackets.size(), c.packets.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
        EXPECT_EQ(got.isoPackets[i].offset, c.packets[i].offset) << i;
        EXPECT_EQ(got.isoPackets[i].length, c.packets[i].length) << i;
        EXPECT_EQ(got.isoPackets[i].actualLength, c.packets[i].actualLength) << i;
        EXPECT_EQ(got.isoPackets[i].status, c.packets[i].status) << i;
    }
    EXPECT_EQ(got.isoDescriptorBytes, c.packets.size() * UsbipCodec::isoDescriptorSize);
    if (!c.packets.empty()) {
        // The raw descriptors are the payload's tail, as received.
        ASSERT_NE(got.isoDescriptors, nullptr);
        EXPECT_EQ(got.isoDescriptors + got.isoDescriptorBytes, payloadStart + payloadBytes);
    } else {
        EXPECT_EQ(got.isoDescriptors, nullptr);
    }
}

class UsbipCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(UsbipCommandTest, WholeCommand)
{
    const CommandCase& c = GetParam();
    const ExactBuffer input(hex(c.input));
    UsbipHeader header;
    UsbipSubmitPayload payload;
    ASSERT_EQ(UsbipCodec::parseCommand(input.data(), input.size(), &header, &payload), c.status);
    if (c.status != UsbipParseStatus::Ok)
        return;
    expectHeader(header, c.header);
    expectPayload(payload, c, input.data() + UsbipCodec::headerSize, input.size() - UsbipCodec::headerSize);
}

// As the reader does it: the header alone, then exactly the bytes it says follow.
TEST_P(UsbipCommandTest, HeaderThenPayload)
{
    const CommandCase& c = GetParam();
    const std::vector<uint8_t> all = hex(c.input);
    const ExactBuffer head(std::vector<uint8_t>(all.begin(), all.begin() + std::min(all.size(), UsbipCodec::headerSize)));
    UsbipHeader header;
    const UsbipParseStatus headerStatus = UsbipCodec::parseHeader(head.data(), head.size(), &header);
    if (c.status != UsbipParseStatus::Ok) {
        if (headerStatus == UsbipParseStatus::Ok) {
            // The fault lies in the payload.
            const ExactBuffer rest(std::vector<uint8_t>(all.begin() + UsbipCodec::headerSize, all.end()));
            UsbipSubmitPayload payload;
            EXPECT_EQ(header.command == USBIP_CMD_UNLINK
                          ? (rest.size() == 0 ? UsbipParseStatus::Ok : UsbipParseStatus::Oversized)
                          : UsbipCodec::parseSubmitPayload(header, rest.data(), rest.size(), &payload),
                      c.status);
        } else {
            EXPECT_EQ(headerStatus, c.status);
        }
        return;
    }
    ASSERT_EQ(headerStatus, UsbipParseStatus::Ok);
    expectHeader(header, c.header);
    ASSERT_EQ(UsbipCodec::payloadSize(header), all.size() - UsbipCodec::headerSize);
    EXPECT_EQ(UsbipCodec::outDataLength(header), hex(c.outData).size());
    EXPECT_EQ(UsbipCodec::isoDescriptorBytes(header), c.packets.size() * 16);
    if (header.command == USBIP_CMD_UNLINK)
        return;
    const ExactBuffer rest(std::vector<uint8_t>(all.begin() + UsbipCodec::headerSize, all.end()));
    UsbipSubmitPayload payload;
    ASSERT_EQ(UsbipCodec::parseSubmitPayload(header, rest.data(), rest.size(), &payload), UsbipParseStatus::Ok);
    expectPayload(payload, c, rest.data(), rest.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbipCommandTest, ::testing::ValuesIn(commandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(UsbipHeader, UnknownCommandKeepsTheBasicFields)
{
    const ExactBuffer input(hex("00000007 00000009 00010002 00000001 00000003" + std::string(56, 'f')));
    UsbipHeader header;
    ASSERT_EQ(UsbipCodec::parseHeader(input.data(), input.size(), &header), UsbipParseStatus::UnknownCommand);
    EXPECT_EQ(header.command, 7u);
    EXPECT_EQ(header.seqnum, 9u);
    EXPECT_EQ(header.devid, 0x00010002u);
    EXPECT_EQ(UsbipCodec::payloadSize(header), 0u);
}

TEST(UsbipHeader, EveryShortHeaderIsTruncated)
{
    const std::vector<uint8_t> all = hex(controlIn);
    for (size_t size = 0; size < UsbipCodec::headerSize; ++size) {
        const ExactBuffer input(std::vector<uint8_t>(all.begin(), all.begin() + size));
        UsbipHeader header;
        header.seqnum = 77;
        EXPECT_EQ(UsbipCodec::parseHeader(input.data(), input.size(), &header), UsbipParseStatus::Truncated) << size;
        EXPECT_EQ(header.seqnum, 77u) << size;
    }
}

TEST(UsbipSetupBytes, LittleEndianFields)
{
    struct Case {
        const char* setup;
        UsbipSetup want;
    } cases[] = {
        {"0005 0c00 0000 0000", {0x00, 5, 12, 0, 0}},              // SET_ADDRESS 12
        {"0201 0000 8100 0000", {0x02, 1, 0, 0x81, 0}},            // CLEAR_FEATURE(ENDPOINT_HALT) ep 0x81
        {"8006 0002 0904 ff01", {0x80, 6, 0x0200, 0x0409, 0x01ff}}, // GET_DESCRIPTOR
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 8> setup{};
        const std::vector<uint8_t> bytes = hex(c.setup);
        std::copy(bytes.begin(), bytes.end(), setup.begin());
        const UsbipSetup got = UsbipCodec::parseSetup(setup);
        EXPECT_EQ(got.bmRequestType, c.want.bmRequestType) << c.setup;
        EXPECT_EQ(got.bRequest, c.want.bRequest) << c.setup;
        EXPECT_EQ(got.wValue, c.want.wValue) << c.setup;
        EXPECT_EQ(got.wIndex, c.want.wIndex) << c.setup;
        EXPECT_EQ(got.wLength, c.want.wLength) << c.setup;
    }
}

TEST(UsbipReplies, RetSubmitBytes)
{
    struct Case {
        const char* name;
        UsbipRetSubmit reply;
        const char* bytes;
    } cases[] = {
        {"set_address_answer", {1, 0x00010002, 0, 0, 0, 0, 0, 0, 0},
         "00000003 00000001 00010002 00000000 00000000 00000000 00000000 00000000 00000000 00000000 0000000000000000"},
        {"stall", {0x11223344, 0x00020005, 1, 2, -32, 0, 0, 0, 0},
         "00000003 11223344 00020005 00000001 00000002 ffffffe0 00000000 00000000 00000000 00000000 0000000000000000"},
        {"bulk_in_64", {5, 0x00010002, 1, 1, 0, 64, 0, 0, 0},
         "00000003 00000005 00010002 00000001 00000001 00000000 00000040 00000000 00000000 00000000 0000000000000000"},
        {"iso_in", {0xfffffffe, 0x00010002, 1, 15, 0, 100, 0x1234, 2, 1},
         "00000003 fffffffe 00010002 00000001 0000000f 00000000 00000064 00001234 00000002 00000001 0000000000000000"},
    };
    for (const Case& c : cases) {
        const auto bytes = UsbipCodec::buildRetSubmit(c.reply);
        EXPECT_EQ(toHex(bytes.data(), bytes.size()), squeeze(c.bytes)) << c.name;
    }
}

TEST(UsbipReplies, RetUnlinkBytes)
{
    struct Case {
        uint32_t seqnum, devid, direction, ep;
        int32_t status;
        const char* bytes;
    } cases[] = {
        {0x30, 0x00010002, 1, 2, 0,
         "00000004 00000030 00010002 00000001 00000002 00000000" "000000000000000000000000000000000000000000000000"},
        {0xdeadbeef, 0xffff0001, 0, 0, -104,
         "00000004 deadbeef ffff0001 00000000 00000000 ffffff98" "000000000000000000000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        const auto bytes = UsbipCodec::buildRetUnlink(c.seqnum, c.devid, c.direction, c.ep, c.status);
        EXPECT_EQ(toHex(bytes.data(), bytes.size()), squeeze(c.bytes)) << c.seqnum;
    }
}

TEST(UsbipReplies, IsoDescriptorsKeepTheRequestsOffsetsAndLengths)
{
    // Two packets of 100 bytes asked, 100 and 0 delivered, the second with an error.
    const ExactBuffer request(hex("00000000 00000064 11111111 22222222"
                                  "00000064 00000064 33333333 44444444"));
    std::vector<uint8_t> out;
    ASSERT_TRUE(UsbipCodec::buildRetIsoPackets(request.data(), request.size(), {{100, 0}, {0, -18}}, &out));
    EXPECT_EQ(toHex(out.data(), out.size()), squeeze("00000000 00000064 00000064 00000000"
                                                     "00000064 00000064 00000000 ffffffee"));

    out = {1, 2, 3};
    EXPECT_TRUE(UsbipCodec::buildRetIsoPackets(nullptr, 0, {}, &out));
    EXPECT_TRUE(out.empty());

    // Sizes that disagree write nothing.
    out = {9};
    EXPECT_FALSE(UsbipCodec::buildRetIsoPackets(request.data(), request.size(), {{100, 0}}, &out));
    EXPECT_FALSE(UsbipCodec::buildRetIsoPackets(request.data(), request.size() - 1, {{100, 0}}, &out));
    EXPECT_FALSE(UsbipCodec::buildRetIsoPackets(request.data(), request.size(), {{1, 0}, {2, 0}, {3, 0}}, &out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});

    uint8_t one[16];
    UsbipCodec::writeIsoPacket({0x01020304, 0x05060708, 0x090a0b0c, -1}, one);
    EXPECT_EQ(toHex(one, sizeof one), "0102030405060708090a0b0cffffffff");
    const UsbipIsoPacket back = UsbipCodec::parseIsoPacket(one);
    EXPECT_EQ(back.offset, 0x01020304u);
    EXPECT_EQ(back.length, 0x05060708u);
    EXPECT_EQ(back.actualLength, 0x090a0b0cu);
    EXPECT_EQ(back.status, -1);
}

} // namespace
