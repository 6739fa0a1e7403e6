// The bridge's hub messages as bytes: requests built from USB/IP commands,
// replies and bind answers read with their lengths checked, and the endpoint
// walk over a descriptor block.

#include "bridge_test_support.h"
#include "wire/HubTransferMessages.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Builds hub messages through HubTransferMessages and checks their bytes at fixed offsets, reads
// replies and bind answers assembled by the test support helpers, and looks up endpoint types in a
// test descriptor block. bytesOf and submit are the shared tools: submit makes the USB/IP header a
// case starts from, and bytesOf turns whatever the builders return into a byte vector to index or
// compare. Every built message has a 33-byte head before its payload; the tests read the byte at 0
// and the words at 1, 17, 25 and 29 of that head, with the payload length at 29.
std::vector<uint8_t> bytesOf(const HubMessage& message)
{
    // Copies exactly messageTotalSize bytes, so a comparison covers head and payload and nothing
    // beyond them.
    return std::vector<uint8_t>(message.get(), message.get() + messageTotalSize(message.get()));
}

UsbipHeader submit(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t length)
{
    // Only command, seqnum, devid (always 4), direction, endpoint number and buffer length are set
    // here; fields such as transferFlags, setup and startFrame keep their defaults unless a case
    // sets them.
    UsbipHeader header;
    header.command = USBIP_CMD_SUBMIT;
    header.seqnum = seqnum;
    header.devid = 4;
    header.direction = direction;
    header.ep = ep;
    header.transferBufferLength = length;
    return header;
}

TEST(HubTransferMessages, ControlTransferCarriesSetupAndOutData)
{
    UsbipHeader header = submit(0x01020304, 0, 0, 8);
    header.transferFlags = 0x203;
    header.setup = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00};
    const uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto bytes = bytesOf(HubTransferMessages::buildControlTransfer(header, 77, out, sizeof(out)));
    // A 24-byte payload: endpoint word at 33, flags at 37, the 8 setup bytes at 41 and the 8 OUT
    // bytes at 49, so 4 + 4 + 8 + 8 = 24 and 33 + 24 = 57 in all.
    ASSERT_EQ(bytes.size(), 33u + 24u);
    EXPECT_EQ(bytes[0], 13);
    EXPECT_EQ(getU32(&bytes[1]), 3000u);
    // The seqnum is read back as a 64-bit word, so the 32-bit value must arrive there unchanged.
    EXPECT_EQ(getU64(&bytes[17]), 0x01020304u);
    EXPECT_EQ(getU32(&bytes[25]), 77u);
    EXPECT_EQ(getU32(&bytes[29]), 24u);
    EXPECT_EQ(getU32(&bytes[33]), 0u);
    EXPECT_EQ(getU32(&bytes[37]), 6u); // transfer_flags 0x203
    EXPECT_TRUE(std::equal(header.setup.begin(), header.setup.end(), &bytes[41]));
    EXPECT_TRUE(std::equal(out, out + 8, &bytes[49]));

    // An IN request carries no data, whatever it is handed.
    header.direction = 1;
    const auto in = bytesOf(HubTransferMessages::buildControlTransfer(header, 77, out, sizeof(out)));
    // 16 is the fixed part alone: the 8 OUT bytes handed in are dropped for direction 1.
    EXPECT_EQ(getU32(&in[29]), 16u);
}

TEST(HubTransferMessages, ClearHaltBulkIsochronousAndAbort)
{
    UsbipHeader halt = submit(9, 0, 0, 0);
    halt.setup = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
    const auto clear = bytesOf(HubTransferMessages::buildClearHalt(halt, 5));
    EXPECT_EQ(clear[0], 26);
    EXPECT_EQ(getU32(&clear[1]), 0u);
    EXPECT_EQ(getU32(&clear[29]), 4u);
    // The word at 33 is wIndex taken from setup bytes 4 and 5 (0x81, 0x00), so a clear halt names
    // the endpoint its setup packet addresses.
    EXPECT_EQ(getU32(&clear[33]), 0x81u);

    const auto bulk = bytesOf(HubTransferMessages::buildBulkInterruptTransfer(submit(10, 1, 2, 512), 5, PipeBulk,
                                                                              nullptr, 0));
    EXPECT_EQ(bulk[0], 18);
    EXPECT_EQ(getU32(&bulk[1]), 3000u);
    EXPECT_EQ(getU32(&bulk[29]), 13u);
    // Direction 1 with endpoint 2 gives address 0x82, the IN bit ORed in. The 13-byte payload is
    // the word at 33, one byte at 37 and the words at 38 and 42; the word at 42 holds the 512-byte
    // buffer length, and no data follows.
    EXPECT_EQ(getU32(&bulk[33]), 0x82u);
    EXPECT_EQ(getU32(&bulk[38]), 3u);
    EXPECT_EQ(getU32(&bulk[42]), 512u);

    UsbipHeader iso = submit(11, 1, 3, 300);
    iso.startFrame = 17;
    iso.numberOfPackets = 3;
    const std::vector<UsbipIsoPacket> packets = {{0, 100, 0, 0}, {100, 100, 0, 0}, {200, 100, 0, 0}};
    const auto isoBytes = bytesOf(HubTransferMessages::buildIsochronousTransfer(iso, 5, packets, nullptr, 0));
    EXPECT_EQ(isoBytes[0], 36);
    // 53 = 4 (endpoint) + 1 + 4 (length 300) + 4 (start frame 17) + 4 (packet count 3) + 3 × 12
    // bytes of packet entries, ending at byte 86.
    EXPECT_EQ(getU32(&isoBytes[29]), 53u);
    EXPECT_EQ(getU32(&isoBytes[33]), 0x83u);
    EXPECT_EQ(getU32(&isoBytes[38]), 300u);
    EXPECT_EQ(getU32(&isoBytes[42]), 17u);
    EXPECT_EQ(getU32(&isoBytes[46]), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Each 12-byte entry starts at 50 + 12i and begins with that packet's length of 100.
        EXPECT_EQ(getU32(&isoBytes[50 + 12 * i]), 100u);
        EXPECT_EQ(getU32(&isoBytes[54 + 12 * i]), 0u);
    }

    const auto abort = bytesOf(HubTransferMessages::buildAbortEndpoint(uint64_t{2} << 32, 5, 0x81));
    EXPECT_EQ(abort[0], 30);
    // 2 << 32 sets only the high half, so this fails if the 64-bit value is cut to 32 bits
    // anywhere.
    EXPECT_EQ(getU64(&abort[17]), uint64_t{2} << 32);
    EXPECT_EQ(getU32(&abort[33]), 0x81u);
}

TEST(HubTransferMessages, ABulkOutMessageStartedForDataInPlaceIsTheBuiltOneOnceFilled)
{
    // OUT data is received straight into the message: only the data is left
    // to the caller, and a reused block's old bytes stay out of everything else.
    for (const size_t length : {size_t{1}, size_t{31}, size_t{122880}}) {
        // Head 33, fixed part 13, then the data, which therefore starts at offset 46.
        const size_t total = 33 + 13 + length;
        {
            // A block of the same size is filled with 0xee and released first, so a started
            // message that reuses it would show any byte the start leaves unwritten.
            HubMessage dirty = HubMessage::allocate(total);
            ASSERT_TRUE(dirty);
            std::memset(dirty.get(), 0xee, total);
        }
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(i * 13 + 1);
        const UsbipHeader header = submit(12, 0, 2, static_cast<int32_t>(length));
        uint8_t* at = nullptr;
        HubMessage started = HubTransferMessages::startBulkInterruptTransfer(header, 5, PipeBulk, length, &at);
        ASSERT_TRUE(started);
        ASSERT_EQ(at, started.get() + 46);
        std::memcpy(at, data.data(), length);
        const auto built = bytesOf(HubTransferMessages::buildBulkInterruptTransfer(header, 5, PipeBulk, data.data(),
                                                                                   length));
        EXPECT_EQ(bytesOf(started), built) << length;
    }
    // An IN request has no room for data, whatever length is asked for.
    uint8_t* at = nullptr;
    HubMessage in = HubTransferMessages::startBulkInterruptTransfer(submit(13, 1, 2, 512), 5, PipeBulk, 512, &at);
    ASSERT_TRUE(in);
    // 13 is the fixed part alone: the 512 bytes asked for add nothing to an IN request.
    EXPECT_EQ(getU32(in.get() + 29), 13u);
}

// One reply to read: the fixed words and padding to send, whether the read must succeed, and the
// status, announced length and bytes actually present that it must then report.
struct ReplyCase {
    const char* name;
    MessageType type;
    std::vector<uint8_t> payload;
    bool accepted;
    int32_t status;
    uint32_t actualLength;
    uint32_t heldBytes;
};

// Lays the words out with appendU32, then pads with extra bytes of 0xee so the data after the
// fixed words is recognisable.
std::vector<uint8_t> payload(std::initializer_list<uint32_t> words, size_t extra)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        appendU32(bytes, w);
    bytes.resize(bytes.size() + extra, 0xee);
    return bytes;
}

TEST(HubTransferMessages, RepliesAreReadOnlyWithinTheirLength)
{
    // A bulk reply's single word is read as signed: 64 is an actual length, while -32 is a status
    // with length 0. A control reply needs four words, status third and length fourth. When the
    // length announced exceeds the bytes present, heldBytes is the smaller count, so 0xffffffff
    // with 4 bytes gives 4 without overflow. Replies shorter than their fixed words are rejected.
    const ReplyCase cases[] = {
        {"bulk data", MessageType::BulkInterruptTransferReply, payload({64}, 64), true, 0, 64, 64},
        {"bulk stall", MessageType::BulkInterruptTransferReply, payload({static_cast<uint32_t>(-32)}, 0), true, -32, 0,
         0},
        {"bulk announces more than it holds", MessageType::BulkInterruptTransferReply, payload({64}, 63), true, 0, 64,
         63},
        {"bulk without result", MessageType::BulkInterruptTransferReply, payload({}, 3), false, 0, 0, 0},
        {"control data", MessageType::ControlTransferReply, payload({0, 0, 0, 18}, 18), true, 0, 18, 18},
        {"control error", MessageType::ControlTransferReply, payload({0, 0, static_cast<uint32_t>(-71), 0}, 0), true,
         -71, 0, 0},
        {"control announces more than it holds", MessageType::ControlTransferReply, payload({0, 0, 0, 18}, 17), true,
         0, 18, 17},
        {"control length near 4 GiB", MessageType::ControlTransferReply, payload({0, 0, 0, 0xffffffff}, 4), true, 0,
         0xffffffff, 4},
        {"control without fixed part", MessageType::ControlTransferReply, payload({0, 0, 0}, 0), false, 0, 0, 0},
        {"clear halt", MessageType::ClearHaltReply, payload({static_cast<uint32_t>(-32)}, 0), true, -32, 0, 0},
        {"clear halt empty", MessageType::ClearHaltReply, payload({}, 0), false, 0, 0, 0},
    };
    for (const ReplyCase& c : cases) {
        const HubMessage message = buildHubReply(c.type, 1, 1, c.payload);
        HubTransferMessages::TransferReply reply;
        bool read = false;
        if (c.type == MessageType::ControlTransferReply)
            read = HubTransferMessages::readControlReply(message.get(), &reply);
        else if (c.type == MessageType::ClearHaltReply)
            read = HubTransferMessages::readClearHaltReply(message.get(), &reply);
        else
            read = HubTransferMessages::readBulkInterruptReply(message.get(), &reply);
        EXPECT_EQ(read, c.accepted) << c.name;
        if (read && c.accepted) {
            EXPECT_EQ(reply.status, c.status) << c.name;
            EXPECT_EQ(reply.actualLength, c.actualLength) << c.name;
            EXPECT_EQ(reply.heldBytes, c.heldBytes) << c.name;
            // data points at the first byte after the fixed words, which is padding.
            if (c.heldBytes != 0) {
                EXPECT_EQ(reply.data[0], 0xee) << c.name;
            }
        }
    }
}

TEST(HubTransferMessages, IsochronousReplyNeedsAnEntryPerPacketAndItsData)
{
    // The fixed part is 100 (actual length), 0 and 17 (start frame); then two 12-byte entries
    // whose middle words are 100 and 0; then 100 bytes of data.
    std::vector<uint8_t> bytes = payload({100, 0, 17, 0, 100, 0, 0, 0, 0}, 100);
    const HubMessage message = buildHubReply(MessageType::IsochronousTransferReply, 1, 1, bytes);
    HubTransferMessages::TransferReply reply;
    ASSERT_TRUE(HubTransferMessages::readIsochronousReply(message.get(), 2, &reply));
    EXPECT_EQ(reply.actualLength, 100u);
    EXPECT_EQ(reply.startFrame, 17);
    ASSERT_EQ(reply.packets.size(), 2u);
    EXPECT_EQ(reply.packets[0].actualLength, 100u);
    EXPECT_EQ(reply.packets[1].actualLength, 0u);
    // 33 head + 12 fixed + 2 × 12 entries puts the data at 69.
    EXPECT_EQ(reply.data, message.get() + 33 + 12 + 24);
    EXPECT_EQ(reply.heldBytes, 100u);
    // Read for more packets, the entries take bytes of the data, or more than the message holds.
    ASSERT_TRUE(HubTransferMessages::readIsochronousReply(message.get(), 3, &reply));
    // With 3 packets the entries take 36 bytes, 12 of them from the data, leaving 88; 12 packets
    // need 144 bytes, more than the 124 after the fixed part, so that read fails.
    EXPECT_EQ(reply.heldBytes, 88u);
    EXPECT_FALSE(HubTransferMessages::readIsochronousReply(message.get(), 12, &reply));
}

TEST(HubTransferMessages, BindAckNeedsTheWholeDescriptorBlock)
{
    const HubMessage ack = buildTestBindAck(7, 2, "Printer");
    HubTransferMessages::BindAck read;
    ASSERT_TRUE(HubTransferMessages::readBindAck(ack.get(), &read));
    EXPECT_EQ(read.deviceSpeed, 2);
    EXPECT_EQ(read.deviceName, "Printer");
    // 18 is the bLength of a USB device descriptor, the first byte of the block.
    EXPECT_EQ(read.descriptors[0], 18);

    // 4 + 1 + 65553 bytes is accepted even with no name after it, and one byte fewer is rejected.
    const HubMessage noName = allocMessage(MessageType::BindAck, 4 + 1 + 65553, 7);
    ASSERT_TRUE(HubTransferMessages::readBindAck(noName.get(), &read));
    EXPECT_EQ(read.deviceName, "");

    const HubMessage shortAck = allocMessage(MessageType::BindAck, 4 + 1 + 65552, 7);
    EXPECT_FALSE(HubTransferMessages::readBindAck(shortAck.get(), &read));
}

struct EndpointCase {
    const char* name;
    uint32_t configuration;
    uint8_t endpoint;
    uint8_t type;
};

TEST(HubTransferMessages, EndpointTypesComeFromTheCurrentConfiguration)
{
    const std::vector<uint8_t> block = testDescriptorBlock();
    const EndpointCase cases[] = {
        {"interrupt IN", 1, 0x81, PipeInterrupt},
        {"bulk OUT", 1, 0x02, PipeBulk},
        {"isochronous IN", 1, 0x83, PipeIsochronous},
        {"bulk IN", 1, 0x82, PipeBulk},
        {"not in configuration 1", 1, 0x84, PipeUnknown},
        {"bulk IN of configuration 2", 2, 0x84, PipeBulk},
        {"not in configuration 2", 2, 0x81, PipeUnknown},
        {"no configuration 3", 3, 0x81, PipeUnknown},
        {"direction matters", 1, 0x01, PipeUnknown},
    };
    // Addresses carry the direction bit, so 0x01 is unknown even though 0x81 exists, and an
    // endpoint is found only in the configuration asked for.
    for (const EndpointCase& c : cases)
        EXPECT_EQ(HubTransferMessages::findEndpointType(c.configuration, block.data(), block.size(), c.endpoint),
                  c.type)
            << c.name;
}

TEST(HubTransferMessages, EndpointTypesComeFromTheCurrentAlternateSettings)
{
    const std::vector<uint8_t> block = testDescriptorBlock();
    const std::map<uint8_t, uint8_t> none;
    const std::map<uint8_t, uint8_t> second{{0, 1}};
    const std::map<uint8_t, uint8_t> otherInterface{{1, 1}};
    // The map gives an alternate setting per interface number. With none, setting 0 is used and
    // 0x85 is interrupt; setting 1 of interface 0 makes it isochronous; a setting for interface 1
    // leaves it unchanged.
    EXPECT_EQ(HubTransferMessages::findEndpointType(3, block.data(), block.size(), 0x85, &none), PipeInterrupt);
    EXPECT_EQ(HubTransferMessages::findEndpointType(3, block.data(), block.size(), 0x85, &second), PipeIsochronous);
    EXPECT_EQ(HubTransferMessages::findEndpointType(3, block.data(), block.size(), 0x85, &otherInterface),
              PipeInterrupt);
    // Setting 1 of interface 0 in configuration 1 has no endpoints.
    EXPECT_EQ(HubTransferMessages::findEndpointType(1, block.data(), block.size(), 0x81, &second), PipeUnknown);
    EXPECT_EQ(HubTransferMessages::findEndpointType(1, block.data(), block.size(), 0x81, &none), PipeInterrupt);
}

TEST(HubTransferMessages, EndpointWalkStopsAtBrokenDescriptorsAndTheBlockEnd)
{
    std::vector<uint8_t> block = testDescriptorBlock();
    // A descriptor of length 0 inside configuration 1.
    std::vector<uint8_t> zero = block;
    // Offset 18 into the configuration is the descriptor after the 9-byte configuration and 9-byte
    // interface descriptors; with bLength 0 the walk must stop instead of stepping by 0.
    zero[18 + 18] = 0;
    EXPECT_EQ(HubTransferMessages::findEndpointType(1, zero.data(), zero.size(), 0x81), PipeUnknown);
    // A configuration whose total length is 0 would loop forever.
    std::vector<uint8_t> loop = block;
    // Byte 2 is the low byte of the first configuration's wTotalLength; with it 0, searching for a
    // configuration absent from the block would never advance.
    loop[18 + 2] = 0;
    EXPECT_EQ(HubTransferMessages::findEndpointType(5, loop.data(), loop.size(), 0x81), PipeUnknown);
    // Total lengths that lead past the block.
    std::vector<uint8_t> far = block;
    // wTotalLength 0xffff jumps past the block's end, so finding configuration 2 must stop rather
    // than read beyond it.
    far[18 + 2] = 0xff;
    far[18 + 3] = 0xff;
    EXPECT_EQ(HubTransferMessages::findEndpointType(2, far.data(), far.size(), 0x84), PipeUnknown);
    // A block cut inside an endpoint descriptor (exact size, so a sanitizer sees an over-read).
    const size_t cut = 18 + 9 + 9 + 3;
    std::vector<uint8_t> shortBlock(block.begin(), block.begin() + cut);
    EXPECT_EQ(HubTransferMessages::findEndpointType(1, shortBlock.data(), shortBlock.size(), 0x81), PipeUnknown);
    // Ten bytes end inside the 18-byte device descriptor, before any configuration.
    EXPECT_EQ(HubTransferMessages::findEndpointType(1, block.data(), 10, 0x81), PipeUnknown);
}

} // namespace
