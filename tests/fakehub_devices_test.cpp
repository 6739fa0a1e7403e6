// The fake hub's device models, driven as a host drives them: standard
// requests, bulk-only transport with SCSI on the RAM disk (CBW, data, CSW,
// byte for byte), stalls and their clearing, and the keyboard's held
// interrupt requests released by typed keys and by an abort.

#include "fakehub/HidKeyboard.h"
#include "fakehub/KeyFifo.h"
#include "fakehub/MassStorageDevice.h"
#include "wire/MessageFormat.h"
#include "support/TempDir.h"
#include "wire/HubTransferMessages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

using namespace fakehub;

namespace {

// Status the device models return for a stalled request; the end-to-end tests see the same value
// arrive in the USB/IP reply.
constexpr int32_t kStall = -32;

// Stands in for the hub's side of held transfers: the keyboard hands each finished held request to
// transferDone, and the test reads them back with take.
class RecordingSink : public TransferSink {
public:
    // One finished held request: the tag given to its HeldTransfer and the result the model ended
    // it with.
    struct Done {
        uint64_t tag;
        TransferResult result;
    };
    // Called by a model when a held request ends, for example inside HidKeyboard::type or abort.
    // The lock keeps recording and take from racing if the two run on different threads.
    void transferDone(const HeldTransfer& transfer, const TransferResult& result) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back({transfer.tag(), result});
    }
    // Hands over everything recorded since the previous take. The keyboard tests rely on the list
    // being empty again afterwards, so a second take with no new ends yields nothing.
    std::vector<Done> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(done);
    }
    std::mutex mutex;
    std::vector<Done> done;
};

// Builds the 8-byte setup packet: type and request, then value, index and length, each low byte
// first. For example, setupBytes(0x80, 6, 0x0100, 0, 64) gives {0x80, 6, 0x00, 0x01, 0, 0, 64, 0}.
Bytes setupBytes(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {type, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

// Drives one control request through the model's control entry point, as a host would. Out data is
// passed as nullptr when empty, so requests with no data stage match the calls in the case loops.
TransferResult control(UsbDeviceModel& model, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, const Bytes& out = {})
{
    // The bytes must outlive parse, so they are kept in a named local rather than a temporary.
    const Bytes s = setupBytes(type, request, value, index, length);
    return model.control(SetupPacket::parse(s.data()), out.empty() ? nullptr : out.data(), out.size());
}

// The disk's bulk endpoints, as a host uses them.
class Disk {
public:
    // 4 MiB by default, which the tests treat as 8192 blocks of 512 bytes. The serial is the one
    // the descriptor cases expect.
    explicit Disk(uint32_t mib = 4) : model(mib, "D15C00000001") {}

    // Each bulk transfer gets a fresh tag from ++tag and no sink. The disk answers bulk requests
    // at once, so a missing result is recorded as a failure rather than waited for.
    TransferResult out(const Bytes& data, uint8_t endpoint = MassStorageDevice::bulkOut)
    {
        // The requested length is the data's own size, so an OUT transfer always offers exactly
        // what it sends.
        auto r = model.transfer(HeldTransfer(nullptr, 1, ++tag, 1, endpoint, static_cast<uint32_t>(data.size())),
                                data.data(), data.size());
        EXPECT_TRUE(r.has_value());
        // value_or keeps the test running with an empty result after a failed expectation, instead
        // of dereferencing an absent value.
        return r.value_or(TransferResult{});
    }
    // Asks the IN endpoint for up to length bytes. Results shorter than length show where the
    // device ended the data stage.
    TransferResult in(uint32_t length, uint8_t endpoint = MassStorageDevice::bulkIn)
    {
        auto r = model.transfer(HeldTransfer(nullptr, 1, ++tag, 1, endpoint, length), nullptr, 0);
        EXPECT_TRUE(r.has_value());
        return r.value_or(TransferResult{});
    }

    // Builds a 31-byte Command Block Wrapper. It holds the signature, the tag the CSW must echo,
    // the host's transfer length, the direction bit (0x80 for IN), the command length at byte 14
    // and the command block from byte 15.
    static Bytes cbw(uint32_t cbwTag, uint32_t length, bool hostIn, const Bytes& cdb)
    {
        // Byte 13, the LUN, stays 0 unless a test overwrites it.
        Bytes b(31, 0);
        fakehub::putU32(&b[0], MassStorageDevice::cbwSignature);
        fakehub::putU32(&b[4], cbwTag);
        fakehub::putU32(&b[8], length);
        b[12] = hostIn ? 0x80 : 0x00;
        b[14] = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
        return b;
    }
    // Builds the 13-byte Command Status Wrapper the disk must send back byte for byte: signature,
    // echoed tag, residue (bytes the host asked for that did not move) and status (0 passed, 1
    // failed, 2 phase error as used below).
    static Bytes csw(uint32_t cswTag, uint32_t residue, uint8_t status)
    {
        Bytes b(13, 0);
        fakehub::putU32(&b[0], MassStorageDevice::cswSignature);
        fakehub::putU32(&b[4], cswTag);
        fakehub::putU32(&b[8], residue);
        b[12] = status;
        return b;
    }

    // A command with IN data read in one transfer of the host's length, then the CSW.
    struct Outcome {
        Bytes data;
        Bytes csw;
    };
    // Runs the three bulk-only stages: CBW out, IN data only when length is above zero, then the
    // 13-byte CSW. The CBW must be taken whole, all 31 bytes, or the later stages are meaningless.
    Outcome command(uint32_t cbwTag, const Bytes& cdb, uint32_t length)
    {
        Outcome o;
        EXPECT_EQ(out(cbw(cbwTag, length, true, cdb)).actualLength, 31u);
        // With length 0 no data stage is attempted, so commands such as TEST UNIT READY go
        // straight from the CBW to the CSW.
        if (length > 0) {
            const TransferResult data = in(length);
            EXPECT_EQ(data.status, 0);
            o.data = data.data;
        }
        const TransferResult status = in(13);
        EXPECT_EQ(status.status, 0);
        o.csw = status.data;
        return o;
    }

    MassStorageDevice model;
    // Counts transfers across the whole test, so each HeldTransfer tag is unique. It is separate
    // from the CBW tags the tests choose.
    uint64_t tag = 0;
};

// Builds a 10-byte command block with the LBA big-endian in bytes 2 to 5 and the block count
// big-endian in bytes 7 and 8. For example, cdb10(0x28, 100, 3) gives {0x28, 0, 0, 0, 0, 100, 0,
// 0, 3, 0}.
Bytes cdb10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

// Space-fills text to a fixed width, as the INQUIRY strings are laid out. For example, "RAM Disk"
// becomes 16 bytes ending in eight spaces. Text longer than size is cut.
Bytes padded(std::string text, size_t size)
{
    text.resize(size, ' ');
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST(FakeHubDevices, StandardRequestsOfBothDevices)
{
    // The high-speed disk, the full-speed keyboard, and a keyboard built without the second
    // argument. The describe checks below show the last one reports speed 2 like the disk.
    MassStorageDevice disk(4, "D15C00000001");
    HidKeyboard keyboard("KBD000000002", 1);
    HidKeyboard fastKeyboard("KBD000000003");
    const Bytes diskDevice = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x01, 0x58, 0x00, 0x01, 1, 2, 3, 1};
    const Bytes diskConfig = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,                // configuration
                              9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,           // mass storage, SCSI, bulk-only
                              7, 5, 0x81, 2, 0x00, 0x02, 0,                 // bulk IN, 512
                              7, 5, 0x02, 2, 0x00, 0x02, 0};                // bulk OUT, 512
    const Bytes keyboardDevice = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x34, 0x12, 0x02, 0x58, 0x00, 0x01, 1, 2, 3, 1};
    const Bytes keyboardConfig = {9, 2, 34, 0, 1, 1, 0, 0x80, 50,            // configuration
                                  9, 4, 0, 0, 1, 0x03, 0x01, 0x01, 0,       // HID, boot, keyboard
                                  9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0,   // HID 1.11, report of 63 bytes
                                  7, 5, 0x81, 3, 8, 0, 10};                 // interrupt IN, 8 bytes, 10 ms
    // Expected string descriptor: length 2 + 2 per character, type 3, then each ASCII character
    // followed by a zero byte. "TazFake" gives 16 bytes, and the 12-character serial gives 26, the
    // {26, 3} of the header-only case.
    auto utf16 = [](const std::string& text) {
        Bytes b = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(0);
        }
        return b;
    };
    // Each case pairs a setup packet with the status and exact IN bytes expected. The loop also
    // requires actualLength to equal the expected byte count, so truncation to wLength is checked
    // too.
    struct Case {
        const char* name;
        UsbDeviceModel* model;
        Bytes setup;
        Bytes out;
        int32_t status;
        Bytes in; // expected IN data
    } cases[] = {
        {"device descriptor", &disk, setupBytes(0x80, 6, 0x0100, 0, 64), {}, 0, diskDevice},
        {"device descriptor, first 8 bytes", &disk, setupBytes(0x80, 6, 0x0100, 0, 8), {}, 0,
         Bytes(diskDevice.begin(), diskDevice.begin() + 8)},
        {"configuration header", &disk, setupBytes(0x80, 6, 0x0200, 0, 9), {}, 0,
         Bytes(diskConfig.begin(), diskConfig.begin() + 9)},
        {"configuration in full", &disk, setupBytes(0x80, 6, 0x0200, 0, 255), {}, 0, diskConfig},
        {"second configuration", &disk, setupBytes(0x80, 6, 0x0201, 0, 255), {}, kStall, {}},
        {"languages", &disk, setupBytes(0x80, 6, 0x0300, 0, 255), {}, 0, {4, 3, 0x09, 0x04}},
        {"manufacturer", &disk, setupBytes(0x80, 6, 0x0301, 0x0409, 255), {}, 0, utf16("TazFake")},
        {"product", &disk, setupBytes(0x80, 6, 0x0302, 0x0409, 255), {}, 0, utf16("RAM Disk")},
        {"serial", &disk, setupBytes(0x80, 6, 0x0303, 0x0409, 255), {}, 0, utf16("D15C00000001")},
        {"serial, header only", &disk, setupBytes(0x80, 6, 0x0303, 0x0409, 2), {}, 0, {26, 3}},
        {"no fourth string", &disk, setupBytes(0x80, 6, 0x0304, 0x0409, 255), {}, kStall, {}},
        {"qualifier of a high-speed device", &disk, setupBytes(0x80, 6, 0x0600, 0, 10), {}, 0,
         {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
        {"no qualifier at full speed", &keyboard, setupBytes(0x80, 6, 0x0600, 0, 10), {}, kStall, {}},
        {"other speed configuration", &disk, setupBytes(0x80, 6, 0x0700, 0, 255), {}, kStall, {}},
        {"keyboard device", &keyboard, setupBytes(0x80, 6, 0x0100, 0, 18), {}, 0, keyboardDevice},
        {"keyboard configuration", &keyboard, setupBytes(0x80, 6, 0x0200, 0, 255), {}, 0, keyboardConfig},
        {"high-speed keyboard device", &fastKeyboard, setupBytes(0x80, 6, 0x0100, 0, 18), {}, 0,
         {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x02, 0x58, 0x00, 0x01, 1, 2, 3, 1}},
        {"high-speed keyboard endpoint: 8 ms", &fastKeyboard, setupBytes(0x80, 6, 0x0200, 0, 255), {}, 0,
         [&] {
             // Same configuration with only its final byte changed, the interrupt endpoint's
             // interval, which the case name gives for the high-speed keyboard.
             Bytes b = keyboardConfig;
             b.back() = 7;
             return b;
         }()},
        {"HID descriptor", &keyboard, setupBytes(0x81, 6, 0x2100, 0, 9), {}, 0,
         Bytes(keyboardConfig.begin() + 18, keyboardConfig.begin() + 27)},
        {"report descriptor", &keyboard, setupBytes(0x81, 6, 0x2200, 0, 255), {}, 0, HidKeyboard::reportDescriptor()},
        {"device status", &disk, setupBytes(0x80, 0, 0, 0, 2), {}, 0, {0, 0}},
        {"interface status", &disk, setupBytes(0x81, 0, 0, 0, 2), {}, 0, {0, 0}},
        {"endpoint status", &disk, setupBytes(0x82, 0, 0, 0x81, 2), {}, 0, {0, 0}},
        {"not configured", &disk, setupBytes(0x80, 8, 0, 0, 1), {}, 0, {0}},
        {"configuration 2 does not exist", &disk, setupBytes(0x00, 9, 2, 0, 0), {}, kStall, {}},
        {"configuration 1", &disk, setupBytes(0x00, 9, 1, 0, 0), {}, 0, {}},
        {"configured", &disk, setupBytes(0x80, 8, 0, 0, 1), {}, 0, {1}},
        {"interface 0", &disk, setupBytes(0x81, 10, 0, 0, 1), {}, 0, {0}},
        {"alternate setting 0", &disk, setupBytes(0x01, 11, 0, 0, 0), {}, 0, {}},
        {"no alternate setting 1", &disk, setupBytes(0x01, 11, 1, 0, 0), {}, kStall, {}},
        {"no interface 1", &disk, setupBytes(0x01, 11, 0, 1, 0), {}, kStall, {}},
        {"remote wake-up feature", &disk, setupBytes(0x00, 1, 1, 0, 0), {}, 0, {}},
        {"vendor request", &disk, setupBytes(0xc0, 0x42, 0, 0, 4), {}, kStall, {}},
        {"undefined standard request", &disk, setupBytes(0x80, 0x20, 0, 0, 4), {}, kStall, {}},
    };
    // The cases run in order on shared models. So "configured" only passes because "configuration
    // 1" ran before it, and "not configured" only because nothing had set a configuration yet.
    for (const Case& c : cases) {
        const TransferResult r = c.model->control(SetupPacket::parse(c.setup.data()),
                                                  c.out.empty() ? nullptr : c.out.data(), c.out.size());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.data, c.in) << c.name;
        // A stall must move nothing: the stalling cases expect empty data and so an actual length
        // of 0.
        EXPECT_EQ(r.actualLength, c.in.size()) << c.name;
    }

    // The bind answer's block: the device descriptor, then the configuration.
    Bytes block = diskDevice;
    // The block a bind answer carries is the device descriptor followed directly by the full
    // configuration, 18 + 32 bytes for the disk.
    block.insert(block.end(), diskConfig.begin(), diskConfig.end());
    EXPECT_EQ(disk.descriptorBlock(), block);
    // describe fills the listing fields from the model. The same Device is reused for each model,
    // so each check reads only what the last describe set.
    Device listed;
    disk.describe(listed);
    EXPECT_EQ(listed.speed, 2);
    EXPECT_EQ(listed.serial, "D15C00000001");
    EXPECT_EQ(listed.descriptors, block);
    // The keyboard built with its second argument as 1 lists speed 1; the one without lists speed
    // 2.
    keyboard.describe(listed);
    EXPECT_EQ(listed.speed, 1);
    fastKeyboard.describe(listed);
    EXPECT_EQ(listed.speed, 2);
    EXPECT_EQ(listed.productName, "Keyboard");

    // The report descriptor is the boot keyboard's: 8 bytes in, LEDs out.
    const Bytes& report = HidKeyboard::reportDescriptor();
    // 63 bytes matches the report length the HID descriptor announces in keyboardConfig, so a host
    // reading the length from one gets all of the other.
    ASSERT_EQ(report.size(), 63u);
    EXPECT_EQ(Bytes(report.begin(), report.begin() + 4), (Bytes{0x05, 0x01, 0x09, 0x06}));
    EXPECT_EQ(report.back(), 0xc0);
}

TEST(FakeHubDevices, ScsiCommandsThroughBulkOnlyTransport)
{
    // Disk of 4 MiB, so READ(10) at LBA 8191 is the last block and anything from 8192 on is past
    // the end.
    Disk disk(4); // 8192 blocks
    // Expected 36-byte INQUIRY answer: an 8-byte header, then the vendor, product and revision
    // strings padded to 8, 16 and 4 bytes. 8 + 28 = 36.
    const Bytes inquiry = [] {
        Bytes b = {0x00, 0x00, 0x04, 0x02, 31, 0, 0, 0};
        for (const Bytes& part : {padded("TazFake", 8), padded("RAM Disk", 16), padded("1.00", 4)})
            b.insert(b.end(), part.begin(), part.end());
        return b;
    }();
    // A 20-byte mode page whose first two bytes give its code and the length of the remaining 18.
    // Both mode-sense answers carry it after their own header.
    Bytes caching(20, 0);
    caching[0] = 0x08;
    caching[1] = 18;
    // A 4-byte MODE SENSE(6) header whose first byte, 23, is the answer's length minus one: 3 more
    // header bytes plus the 20-byte page.
    Bytes modeSense6 = {23, 0, 0, 0};
    modeSense6.insert(modeSense6.end(), caching.begin(), caching.end());
    // The 8-byte MODE SENSE(10) header, with its two-byte length 26: 6 more header bytes plus 20.
    Bytes modeSense10 = {0, 26, 0, 0, 0, 0, 0, 0};
    modeSense10.insert(modeSense10.end(), caching.begin(), caching.end());
    const Bytes noSense = {0x70, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    // Residue is what the host asked for and did not get. For example, INQUIRY asked for 96 with
    // 36 sent leaves 60; MODE SENSE(6) asked for 192 with 24 sent leaves 168; MODE SENSE(10) asked
    // for 255 with 28 sent leaves 227.
    struct Case {
        const char* name;
        Bytes cdb;
        uint32_t length; // dCBWDataTransferLength, IN
        Bytes data;
        uint32_t residue;
        uint8_t status;
    } cases[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, {}, 0, 0},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, 36, inquiry, 0, 0},
        {"INQUIRY, 5 bytes allowed", {0x12, 0, 0, 0, 5, 0}, 5, Bytes(inquiry.begin(), inquiry.begin() + 5), 0, 0},
        {"INQUIRY, host asks more than the allocation", {0x12, 0, 0, 0, 36, 0}, 96, inquiry, 60, 0},
        {"READ CAPACITY(10)", cdb10(0x25, 0, 0), 8, {0, 0, 0x1f, 0xff, 0, 0, 0x02, 0x00}, 0, 0},
        {"MODE SENSE(6), all pages", {0x1a, 0, 0x3f, 0, 192, 0}, 192, modeSense6, 168, 0},
        {"MODE SENSE(6), header only", {0x1a, 0, 0x3f, 0, 4, 0}, 4, {23, 0, 0, 0}, 0, 0},
        {"MODE SENSE(10), caching page", {0x5a, 0, 0x08, 0, 0, 0, 0, 0, 255, 0}, 255, modeSense10, 227, 0},
        {"REQUEST SENSE, nothing to report", {0x03, 0, 0, 0, 18, 0}, 18, noSense, 0, 0},
        {"PREVENT MEDIUM REMOVAL", {0x1e, 0, 0, 0, 1, 0}, 0, {}, 0, 0},
        {"ALLOW MEDIUM REMOVAL", {0x1e, 0, 0, 0, 0, 0}, 0, {}, 0, 0},
        {"START STOP UNIT", {0x1b, 0, 0, 0, 1, 0}, 0, {}, 0, 0},
        {"SYNCHRONIZE CACHE(10)", cdb10(0x35, 0, 0), 0, {}, 0, 0},
        {"READ(10) of no blocks", cdb10(0x28, 0, 0), 0, {}, 0, 0},
        {"unknown opcode, no data", {0xc5, 0, 0, 0, 0, 0}, 0, {}, 0, 1},
        {"MODE SENSE(6) of an unknown page", {0x1a, 0, 0x1c, 0, 192, 0}, 0, {}, 0, 1},
        {"MODE SENSE(6) of saved values", {0x1a, 0, 0xc8, 0, 192, 0}, 0, {}, 0, 1},
        {"INQUIRY of a VPD page", {0x12, 1, 0x80, 0, 36, 0}, 0, {}, 0, 1},
        {"READ(10) past the end", cdb10(0x28, 8191, 2), 0, {}, 0, 1},
        {"10-byte opcode in 6 bytes", {0x28, 0, 0, 0, 0, 0}, 0, {}, 0, 1},
    };
    // Each case gets a new CBW tag, so a CSW that echoed a stale tag would not match.
    uint32_t tag = 0x1000;
    for (const Case& c : cases) {
        ++tag;
        // The failing cases ask for no data (length 0), so only the CSW with status 1 is checked
        // for them, with residue 0.
        const Disk::Outcome o = disk.command(tag, c.cdb, c.length);
        EXPECT_EQ(o.data, c.data) << c.name;
        EXPECT_EQ(o.csw, Disk::csw(tag, c.residue, c.status)) << c.name;
    }
}

TEST(FakeHubDevices, SenseOfAFailedCommandAndStallsCleared)
{
    // One disk for every case, so each case starts from where the previous one's clear and REQUEST
    // SENSE left it.
    Disk disk(4);
    struct Case {
        const char* name;
        Bytes cdb;
        uint32_t length;
        bool hostIn;
        bool clearByControl; // CLEAR_FEATURE(ENDPOINT_HALT) instead of the hub's clear-halt
        uint8_t asc;
    } cases[] = {
        {"unsupported opcode with IN data", {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, true, false,
         0x20},
        {"READ(10) past the end", cdb10(0x28, 8192, 1), 512, true, true, 0x21},
        {"WRITE(10) past the end", cdb10(0x2a, 8000, 200), 200 * 512, false, false, 0x21},
        {"unsupported opcode with OUT data", {0xea, 0, 0, 0, 0, 0}, 64, false, true, 0x20},
    };
    // The tag advances once for the failing command and twice more for the two REQUEST SENSE
    // commands, so all CBW tags differ.
    uint32_t tag = 7;
    for (const Case& c : cases) {
        ++tag;
        // The stall lands on the endpoint of the command's data stage: bulk IN for reads, bulk OUT
        // for writes.
        const uint8_t endpoint = c.hostIn ? MassStorageDevice::bulkIn : MassStorageDevice::bulkOut;
        // The CBW itself is always accepted; the refusal shows only in the data stage.
        ASSERT_EQ(disk.out(Disk::cbw(tag, c.length, c.hostIn, c.cdb)).status, 0) << c.name;
        // The data stage stalls, and stays stalled until cleared.
        const TransferResult data = c.hostIn ? disk.in(c.length) : disk.out(Bytes(512, 0xee));
        EXPECT_EQ(data.status, kStall) << c.name;
        EXPECT_TRUE(disk.model.halted(endpoint)) << c.name;
        // GET_STATUS on the endpoint reports the halt as {1, 0} while the model still holds it.
        EXPECT_EQ(control(disk.model, 0x82, 0, 0, endpoint, 2).data, (Bytes{1, 0})) << c.name;
        // With the IN endpoint halted, even the CSW read stalls until the halt is cleared. An OUT
        // halt leaves the IN endpoint free, so no such read is made there.
        if (c.hostIn) {
            EXPECT_EQ(disk.in(13).status, kStall) << c.name;
        }
        // Two ways to clear are exercised: a standard CLEAR_FEATURE(ENDPOINT_HALT) control
        // request, or the hub's own clear-halt entry.
        const int32_t cleared = c.clearByControl ? control(disk.model, 0x02, 1, 0, endpoint, 0).status
                                                 : disk.model.clearHalt(endpoint);
        EXPECT_EQ(cleared, 0) << c.name;
        EXPECT_FALSE(disk.model.halted(endpoint)) << c.name;
        // Then the CSW: failed, nothing moved.
        EXPECT_EQ(disk.in(13).data, Disk::csw(tag, c.length, 1)) << c.name;
        // REQUEST SENSE tells why, once.
        const Bytes requestSense = {0x03, 0, 0, 0, 18, 0};
        // The first REQUEST SENSE after the failure returns fixed-format sense with ILLEGAL
        // REQUEST and the case's additional code. The second, at the next line, finds nothing left
        // to report.
        Bytes sense = disk.command(++tag, requestSense, 18).data;
        ASSERT_EQ(sense.size(), 18u) << c.name;
        EXPECT_EQ(sense[0], 0x70) << c.name;
        EXPECT_EQ(sense[2], 0x05) << c.name; // ILLEGAL REQUEST
        EXPECT_EQ(sense[7], 10) << c.name;
        EXPECT_EQ(sense[12], c.asc) << c.name;
        EXPECT_EQ(sense[13], 0) << c.name;
        EXPECT_EQ(disk.command(++tag, requestSense, 18).data[2], 0x00) << c.name;
    }
    // Nothing was written by the refused WRITE.
    EXPECT_EQ(disk.model.read(8000 * 512, 512), Bytes(512, 0));
}

TEST(FakeHubDevices, WrittenBlocksReadBackInAnySplit)
{
    // The same disk serves all three parts, so the later reads see the blocks written first.
    Disk disk(4);
    // Three blocks of a pattern that changes from byte to byte, so a misplaced or repeated piece
    // shows up in the comparisons.
    Bytes data(3 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);

    // WRITE(10) of three blocks at 100, sent as 1024 + 512 bytes.
    ASSERT_EQ(disk.out(Disk::cbw(1, 1536, false, cdb10(0x2a, 100, 3))).actualLength, 31u);
    // The data stage is split across two OUT transfers. The model must join them into the 1536
    // bytes the CBW announced before sending the CSW.
    EXPECT_EQ(disk.out(Bytes(data.begin(), data.begin() + 1024)).actualLength, 1024u);
    EXPECT_EQ(disk.out(Bytes(data.begin() + 1024, data.end())).actualLength, 512u);
    EXPECT_EQ(disk.in(13).data, Disk::csw(1, 0, 0));
    EXPECT_EQ(disk.model.read(100 * 512, data.size()), data);
    // The neighbouring blocks 99 and 103 stay zero, so the write touched exactly blocks 100 to
    // 102.
    EXPECT_EQ(disk.model.read(99 * 512, 512), Bytes(512, 0));
    EXPECT_EQ(disk.model.read(103 * 512, 512), Bytes(512, 0));

    // READ(10) in one transfer, and in pieces of 1000, 512 and 24 bytes.
    EXPECT_EQ(disk.command(2, cdb10(0x28, 100, 3), 1536).data, data);
    // Same read as before, but taken in pieces that cross block boundaries: 1000 + 512 + 24 =
    // 1536.
    ASSERT_EQ(disk.out(Disk::cbw(3, 1536, true, cdb10(0x28, 100, 3))).status, 0);
    Bytes pieces;
    for (uint32_t n : {1000u, 512u, 24u}) {
        const TransferResult r = disk.in(n);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), n);
        pieces.insert(pieces.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(pieces, data);
    EXPECT_EQ(disk.in(13).data, Disk::csw(3, 0, 0));

    // The last block of the disk, and a write the host sends more data for
    // than the command takes: the block is written, the rest stalls.
    ASSERT_EQ(disk.out(Disk::cbw(4, 1024, false, cdb10(0x2a, 8191, 1))).status, 0);
    EXPECT_EQ(disk.out(Bytes(512, 0x5a)).actualLength, 512u);
    EXPECT_EQ(disk.out(Bytes(512, 0xa5)).status, kStall);
    EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkOut), 0);
    EXPECT_EQ(disk.in(13).data, Disk::csw(4, 512, 0));
    EXPECT_EQ(disk.model.read(8191 * 512, 512), Bytes(512, 0x5a));
}

TEST(FakeHubDevices, TransportErrorsAndResetRecovery)
{
    // Each part ends with the CSW read after its clear, so the next CBW is accepted again.
    Disk disk(4);
    // Data ending on a packet boundary before the host's length: a stall ends it.
    // (READ of one block while the host asks for two.)
    ASSERT_EQ(disk.out(Disk::cbw(1, 1024, true, cdb10(0x28, 0, 1))).status, 0);
    // One block is 512 bytes, a whole packet, so the device cannot end the transfer with a short
    // packet. The next IN stalls instead and the CSW reports residue 1024 − 512 = 512.
    EXPECT_EQ(disk.in(512).data.size(), 512u);
    EXPECT_EQ(disk.in(512).status, kStall);
    EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkIn), 0);
    EXPECT_EQ(disk.in(13).data, Disk::csw(1, 512, 0));

    // The host sends data for a command that has none: the OUT endpoint stalls.
    ASSERT_EQ(disk.out(Disk::cbw(2, 512, false, {0x00, 0, 0, 0, 0, 0})).status, 0);
    EXPECT_EQ(disk.out(Bytes(512, 1)).status, kStall);
    EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkOut), 0);
    EXPECT_EQ(disk.in(13).data, Disk::csw(2, 512, 0));

    // READ with OUT direction, and a command with data but none expected: phase errors.
    ASSERT_EQ(disk.out(Disk::cbw(3, 512, false, cdb10(0x28, 0, 1))).status, 0);
    EXPECT_EQ(disk.out(Bytes(512, 1)).status, kStall);
    EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkOut), 0);
    EXPECT_EQ(disk.in(13).data, Disk::csw(3, 512, 2));
    EXPECT_EQ(disk.command(4, cdb10(0x28, 0, 1), 0).csw, Disk::csw(4, 0, 2));

    // A CBW of the wrong size or signature stalls both endpoints, and a clear
    // does not help until the Bulk-Only Mass Storage Reset.
    struct Bad {
        const char* name;
        Bytes cbw;
    } bad[] = {
        {"30 bytes", [] {
             Bytes b = Disk::cbw(5, 0, false, {0, 0, 0, 0, 0, 0});
             b.resize(30);
             return b;
         }()},
        {"bad signature", [] {
             Bytes b = Disk::cbw(5, 0, false, {0, 0, 0, 0, 0, 0});
             b[0] = 'X';
             return b;
         }()},
        {"no command block", Disk::cbw(5, 0, false, {})},
    };
    // After a bad CBW, clearing bulk IN alone does not let the CSW read through; the endpoint
    // stalls again. The class reset at 0x21/0xff leaves both halts set, so both must then be
    // cleared before a new command passes.
    for (const Bad& b : bad) {
        EXPECT_EQ(disk.out(b.cbw).status, kStall) << b.name;
        EXPECT_TRUE(disk.model.halted(MassStorageDevice::bulkIn)) << b.name;
        EXPECT_TRUE(disk.model.halted(MassStorageDevice::bulkOut)) << b.name;
        EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkIn), 0) << b.name;
        EXPECT_EQ(disk.in(13).status, kStall) << b.name;
        // The Bulk-Only Mass Storage Reset, sent as a class request to interface 0.
        EXPECT_EQ(control(disk.model, 0x21, 0xff, 0, 0, 0).status, 0) << b.name;
        EXPECT_TRUE(disk.model.halted(MassStorageDevice::bulkIn)) << b.name; // the reset leaves the halts
        EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkIn), 0) << b.name;
        // Bulk OUT is cleared through the standard control request here rather than clearHalt, so
        // both ways are exercised after a reset.
        EXPECT_EQ(control(disk.model, 0x02, 1, 0, MassStorageDevice::bulkOut, 0).status, 0) << b.name;
        EXPECT_EQ(disk.command(6, {0x00, 0, 0, 0, 0, 0}, 0).csw, Disk::csw(6, 0, 0)) << b.name;
    }

    // Get Max LUN: one LUN; LUN 1 is refused. An IN while a CBW is due stalls.
    EXPECT_EQ(control(disk.model, 0xa1, 0xfe, 0, 0, 1).data, (Bytes{0}));
    Bytes lun1 = Disk::cbw(7, 0, false, {0x00, 0, 0, 0, 0, 0});
    // Byte 13 of the CBW is its LUN field. Asking for LUN 1 gets a failed CSW with no data stage.
    lun1[13] = 1;
    ASSERT_EQ(disk.out(lun1).status, 0);
    EXPECT_EQ(disk.in(13).data, Disk::csw(7, 0, 1));
    // After the CSW the disk expects a CBW, so another IN stalls and must be cleared.
    EXPECT_EQ(disk.in(13).status, kStall);
    EXPECT_EQ(disk.model.clearHalt(MassStorageDevice::bulkIn), 0);
    // Other endpoints do not exist.
    EXPECT_EQ(disk.in(64, 0x83).status, kStall);
}

TEST(FakeHubDevices, KeyboardHoldsItsRequestUntilAKeyOrAnAbort)
{
    // The keyboard's held requests end through this sink, so answers that arrive later can be seen
    // with take.
    auto sink = std::make_shared<RecordingSink>();
    HidKeyboard keyboard("KBD000000002");
    // Every request goes to the interrupt IN endpoint with device address 2. A result with no
    // value means the request is held until a key or an abort ends it.
    auto request = [&](uint64_t tag, uint32_t length = 8) {
        return keyboard.transfer(HeldTransfer(sink, 1, tag, 2, HidKeyboard::interruptIn, length), nullptr, 0);
    };
    using Report = Bytes;
    // An all-zero report, what the keyboard sends when a key is let go.
    const Report released(8, 0);

    // Held: no answer until a key.
    EXPECT_FALSE(request(1).has_value());
    EXPECT_EQ(keyboard.heldCount(), 1u);
    EXPECT_TRUE(sink->take().empty());
    // type returns how many keys it queued; the held request 1 is answered at once with the press
    // of 'a'.
    EXPECT_EQ(keyboard.type("a"), 1u);
    auto done = sink->take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 1u);
    EXPECT_EQ(done[0].result.status, 0);
    EXPECT_EQ(done[0].result.data, (Report{0, 0, 0x04, 0, 0, 0, 0, 0}));
    // The release report waits for the next request, which gets it at once.
    auto next = request(2);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->data, released);

    // Each character: press then release; shift for capitals and symbols.
    struct Key {
        char c;
        uint8_t modifiers;
        uint8_t usage;
    } keys[] = {{'z', 0, 0x1d}, {'Q', 0x02, 0x14}, {'1', 0, 0x1e}, {'0', 0, 0x27}, {' ', 0, 0x2c},
                {'\n', 0, 0x28}, {'\t', 0, 0x2b}, {'-', 0, 0x2d}, {'.', 0, 0x37}, {'/', 0, 0x38},
                {'!', 0x02, 0x1e}, {'?', 0x02, 0x38}, {'_', 0x02, 0x2d}};
    std::string text;
    for (const Key& k : keys)
        text.push_back(k.c);
    // A control character with no key is skipped, so type counts 13 keys, not 14 characters.
    text.push_back('\x01'); // no key: skipped
    EXPECT_EQ(keyboard.type(text), sizeof keys / sizeof keys[0]);
    uint64_t tag = 10;
    // Each key takes two requests, press then release, so tags run 11 to 36 with no request held
    // in between.
    for (const Key& k : keys) {
        auto press = request(++tag);
        ASSERT_TRUE(press.has_value()) << k.c;
        EXPECT_EQ(press->data, (Report{k.modifiers, 0, k.usage, 0, 0, 0, 0, 0})) << k.c;
        auto release = request(++tag);
        ASSERT_TRUE(release.has_value()) << k.c;
        EXPECT_EQ(release->data, released) << k.c;
    }

    // An abort answers the held request (and only the endpoint's), before it returns.
    EXPECT_FALSE(request(40).has_value());
    keyboard.abort(0x82);
    EXPECT_TRUE(sink->take().empty());
    keyboard.abort(HidKeyboard::interruptIn);
    done = sink->take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 40u);
    EXPECT_EQ(done[0].result.status, usbstatus::Unlinked);
    EXPECT_TRUE(done[0].result.data.empty());
    EXPECT_EQ(keyboard.heldCount(), 0u);
    // After the abort nothing is held, so the typed "b" stays queued instead of being delivered.
    keyboard.type("b");
    EXPECT_TRUE(sink->take().empty()); // nothing was left waiting

    // A reset drops the keys typed before it ("b") and held requests, unanswered.
    keyboard.reset();
    EXPECT_FALSE(request(50).has_value());
    keyboard.reset();
    EXPECT_EQ(keyboard.heldCount(), 0u);
    EXPECT_FALSE(request(51).has_value());
    keyboard.type("c");
    done = sink->take();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].tag, 51u);
    EXPECT_EQ(done[0].result.data, (Report{0, 0, 0x06, 0, 0, 0, 0, 0}));

    // A halted endpoint stalls until cleared.
    EXPECT_EQ(control(keyboard, 0x02, 3, 0, HidKeyboard::interruptIn, 0).status, 0);
    EXPECT_EQ(request(60)->status, kStall);
    EXPECT_EQ(keyboard.clearHalt(HidKeyboard::interruptIn), 0);
    // Once cleared, the pending release report of "c" is handed out at once.
    EXPECT_EQ(request(61)->data, released);
}

TEST(FakeHubDevices, KeyboardClassRequests)
{
    HidKeyboard keyboard("KBD000000002");
    // The cases share one keyboard and run in order. Each GET reads the value the SET before it
    // left, and the final leds, protocol and idle checks read what the last SETs stored.
    struct Case {
        const char* name;
        Bytes setup;
        Bytes out;
        int32_t status;
        Bytes in;
        uint32_t actual;
    } cases[] = {
        {"SET_IDLE 0", setupBytes(0x21, 0x0a, 0x0000, 0, 0), {}, 0, {}, 0},
        {"GET_IDLE", setupBytes(0xa1, 0x02, 0, 0, 1), {}, 0, {0}, 1},
        {"SET_IDLE 500 ms", setupBytes(0x21, 0x0a, 0x7d00, 0, 0), {}, 0, {}, 0},
        {"GET_IDLE again", setupBytes(0xa1, 0x02, 0, 0, 1), {}, 0, {0x7d}, 1},
        {"GET_PROTOCOL: report", setupBytes(0xa1, 0x03, 0, 0, 1), {}, 0, {1}, 1},
        {"SET_PROTOCOL boot", setupBytes(0x21, 0x0b, 0, 0, 0), {}, 0, {}, 0},
        {"GET_PROTOCOL: boot", setupBytes(0xa1, 0x03, 0, 0, 1), {}, 0, {0}, 1},
        {"SET_PROTOCOL 2", setupBytes(0x21, 0x0b, 2, 0, 0), {}, kStall, {}, 0},
        {"SET_REPORT: LEDs", setupBytes(0x21, 0x09, 0x0200, 0, 1), {0x05}, 0, {}, 1},
        {"GET_REPORT: LEDs", setupBytes(0xa1, 0x01, 0x0200, 0, 1), {}, 0, {0x05}, 1},
        {"GET_REPORT: input", setupBytes(0xa1, 0x01, 0x0100, 0, 8), {}, 0, Bytes(8, 0), 8},
        {"SET_REPORT: input", setupBytes(0x21, 0x09, 0x0100, 0, 1), {0x01}, kStall, {}, 0},
        {"SET_REPORT without data", setupBytes(0x21, 0x09, 0x0200, 0, 0), {}, kStall, {}, 0},
        {"another interface", setupBytes(0xa1, 0x03, 0, 1, 1), {}, kStall, {}, 0},
        {"physical descriptor", setupBytes(0x81, 6, 0x2300, 0, 64), {}, kStall, {}, 0},
    };
    for (const Case& c : cases) {
        const TransferResult r = keyboard.control(SetupPacket::parse(c.setup.data()),
                                                  c.out.empty() ? nullptr : c.out.data(), c.out.size());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.data, c.in) << c.name;
        EXPECT_EQ(r.actualLength, c.actual) << c.name;
    }
    EXPECT_EQ(keyboard.leds(), 0x05);
    EXPECT_EQ(keyboard.protocol(), 0);
    EXPECT_EQ(keyboard.idle(), 0x7d);
}

TEST(FakeHubDevices, KeysFifoHandsOnWholeLines)
{
    // The FIFO is made inside a temporary folder, so each run starts without a leftover path.
    TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // The callback runs on the FIFO's own reader, so it takes the lock and wakes the test thread
    // through the condition variable.
    KeyFifo fifo(dir.file("keys"), [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    });
    std::string error;
    ASSERT_TRUE(fifo.start(&error)) << error;

    // Two writers one after the other; a line split over two writes.
    for (const char* text : {"hello world\nsec", "ond\n"}) {
        const int fd = ::open(dir.file("keys").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        ::close(fd);
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits at most 5 s for both lines. The predicate guards against wake-ups that come before the
    // lines do.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= 2; }));
    // Lines are passed on whole, each with its newline, split across writes or not.
    EXPECT_EQ(lines, (std::vector<std::string>{"hello world\n", "second\n"}));
    lock.unlock();
    // The lock is released first, since the callback takes the same mutex.
    fifo.stop();

    // A path that exists and is no FIFO is refused.
    TempDir::write(dir.file("plain"), "x");
    KeyFifo notAFifo(dir.file("plain"), [](const std::string&) {});
    // start refuses a regular file and says why in the error string.
    EXPECT_FALSE(notAFifo.start(&error));
    EXPECT_NE(error.find("not a FIFO"), std::string::npos) << error;
}

namespace {

// A message of the client's codec as the hub receives it.
Message received(const HubMessage& built)
{
    // A builder that returned nothing is recorded as a failure, and an empty Message lets the test
    // go on to its next checks.
    if (!built) {
        ADD_FAILURE() << "no message built";
        return Message{};
    }
    // Decodes exactly the bytes the built message declares as its total size, as the hub would
    // read them.
    const auto m = decodeMessage(built.get(), static_cast<size_t>(messageTotalSize(built.get())));
    EXPECT_TRUE(m.has_value());
    return m.value_or(Message{});
}

} // namespace

TEST(FakeHubDevices, TransferWireAgreesWithTheClientsCodec)
{
    // Requests built by the client's bridge, read by the hub.
    UsbipHeader getDescriptor;
    // The seqnum becomes the message tag, and the device address passed to the builder lands in
    // deviceAddress, as the checks below show.
    getDescriptor.seqnum = 11;
    getDescriptor.direction = 1;
    getDescriptor.transferFlags = 0x201; // URB_SHORT_NOT_OK and a bit that is dropped
    getDescriptor.transferBufferLength = 18;
    getDescriptor.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    Message m = received(HubTransferMessages::buildControlTransfer(getDescriptor, 3, nullptr, 0));
    auto r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(m.tag, 11u);
    EXPECT_EQ(m.deviceAddress, 3u);
    // Of 0x201, only the translated value 2 reaches the hub.
    EXPECT_EQ(r->transferFlags, 2);
    EXPECT_EQ(Bytes(r->setup.begin(), r->setup.end()), Bytes(getDescriptor.setup.begin(), getDescriptor.setup.end()));
    EXPECT_EQ(r->length, 18u);
    EXPECT_EQ(r->outLength, 0u);

    UsbipHeader setReport = getDescriptor;
    setReport.direction = 0;
    setReport.setup = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00};
    const uint8_t leds = 0x02;
    m = received(HubTransferMessages::buildControlTransfer(setReport, 3, &leds, 1));
    r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    // An OUT control transfer carries its data stage in the message: one byte, the LED state.
    ASSERT_EQ(r->outLength, 1u);
    EXPECT_EQ(r->out[0], leds);

    UsbipHeader bulkOut;
    bulkOut.seqnum = 12;
    bulkOut.ep = 2;
    bulkOut.transferBufferLength = 5;
    const Bytes data = {'h', 'e', 'l', 'l', 'o'};
    // The bulk pipe with endpoint 2 and direction OUT is read back as endpoint 0x02 and pipe type
    // 3.
    m = received(HubTransferMessages::buildBulkInterruptTransfer(bulkOut, 3, PipeBulk, data.data(), data.size()));
    r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->endpoint, 0x02);
    EXPECT_EQ(r->pipeType, 3u);
    EXPECT_EQ(r->length, 5u);
    EXPECT_EQ(Bytes(r->out, r->out + r->outLength), data);

    UsbipHeader interruptIn;
    interruptIn.seqnum = 13;
    interruptIn.direction = 1;
    interruptIn.ep = 1;
    interruptIn.transferBufferLength = 8;
    // Direction IN sets the top bit, so endpoint 1 is read as 0x81; the interrupt pipe is read
    // back as pipe type 1.
    m = received(HubTransferMessages::buildBulkInterruptTransfer(interruptIn, 4, PipeInterrupt, nullptr, 0));
    r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->endpoint, 0x81);
    EXPECT_EQ(r->pipeType, 1u);
    EXPECT_EQ(r->length, 8u);
    EXPECT_EQ(r->outLength, 0u);

    UsbipHeader clear;
    clear.seqnum = 14;
    clear.setup = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
    // The clear-halt takes its endpoint, 0x81, from the setup packet's index field.
    m = received(HubTransferMessages::buildClearHalt(clear, 3));
    r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(m.type, msg::ClearHalt);
    EXPECT_EQ(r->endpoint, 0x81);

    // A tag above 32 bits must survive the round trip unchanged.
    m = received(HubTransferMessages::buildAbortEndpoint(uint64_t{1} << 32, 4, 0x81));
    r = parseTransferRequest(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(m.tag, uint64_t{1} << 32);
    EXPECT_EQ(r->endpoint, 0x81);

    // Short payloads are refused.
    for (uint8_t type : {msg::ControlTransfer, msg::BulkInterruptTransfer, msg::ClearHalt, msg::AbortEndpoint})
        EXPECT_FALSE(parseTransferRequest(makeMessage(type, 1, Bytes(3, 0))).has_value()) << int(type);

    // Replies built by the hub, read by the client's bridge.
    auto read = [](const Message& reply, bool (*reader)(const uint8_t*, HubTransferMessages::TransferReply*)) {
        const Bytes bytes = encodeMessage(reply);
        HubTransferMessages::TransferReply out;
        EXPECT_TRUE(reader(bytes.data(), &out));
        // The pair holds a copy of the bytes, so the reader's pointer into the local vector would
        // dangle once it goes out of scope; it is cleared instead.
        out.data = nullptr; // points into bytes
        return std::make_pair(out, bytes);
    };
    const Bytes descriptor = {18, 1, 0x00, 0x02};
    auto [control, controlBytes] =
        read(buildControlTransferReply(11, 3, 0, 4, descriptor.data()), HubTransferMessages::readControlReply);
    EXPECT_EQ(control.status, 0);
    EXPECT_EQ(control.actualLength, 4u);
    EXPECT_EQ(control.heldBytes, 4u);
    // A control reply's payload starts at byte 49 and runs to the end, four bytes here; the tag
    // sits at byte 17.
    EXPECT_EQ(Bytes(controlBytes.begin() + 49, controlBytes.end()), descriptor);
    EXPECT_EQ(fakehub::getU64(&controlBytes[17]), 11u);

    auto [stalled, stalledBytes] =
        read(buildBulkInterruptTransferReply(13, 4, -32), HubTransferMessages::readBulkInterruptReply);
    EXPECT_EQ(stalled.status, -32);
    EXPECT_EQ(stalled.actualLength, 0u);
    // A stalled bulk or interrupt reply carries no payload, so it is just its 37-byte header.
    EXPECT_EQ(stalledBytes.size(), 37u);

    const Bytes report = {0, 0, 4, 0, 0, 0, 0, 0};
    auto [key, keyBytes] = read(buildBulkInterruptTransferReply(13, 4, 8, report.data(), report.size()),
                                HubTransferMessages::readBulkInterruptReply);
    EXPECT_EQ(key.status, 0);
    EXPECT_EQ(key.actualLength, 8u);
    EXPECT_EQ(Bytes(keyBytes.begin() + 37, keyBytes.end()), report);

    auto [cleared, clearedBytes] = read(buildClearHaltReply(14, 3, 0), HubTransferMessages::readClearHaltReply);
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(clearedBytes.size(), 37u);

    // An abort reply has no status or data: 33 bytes, with the tag at 17 and the device address at
    // 25.
    const Bytes abort = encodeMessage(buildAbortEndpointReply(uint64_t{1} << 32, 4));
    ASSERT_EQ(abort.size(), 33u);
    EXPECT_EQ(abort[0], msg::AbortEndpointReply);
    EXPECT_EQ(fakehub::getU64(&abort[17]), uint64_t{1} << 32);
    EXPECT_EQ(fakehub::getU32(&abort[25]), 4u);
}
