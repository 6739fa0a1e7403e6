#include "fakehub/MassStorageDevice.h"

#include <algorithm>
#include <cstring>

namespace fakehub {

namespace {

constexpr uint8_t SenseNone = 0x00;
constexpr uint8_t SenseIllegalRequest = 0x05;
constexpr uint8_t AscInvalidOpcode = 0x20;
constexpr uint8_t AscLbaOutOfRange = 0x21;
constexpr uint8_t AscInvalidFieldInCdb = 0x24;
constexpr uint8_t AscLunNotSupported = 0x25;
constexpr uint8_t AscSavingNotSupported = 0x39;

constexpr uint8_t CachingPage = 0x08;
constexpr uint8_t AllPages = 0x3f;

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

Bytes diskConfiguration()
{
    return {
        // configuration 1: one interface, bus powered, 100 mA (length set by the base)
        9, 2, 0, 0, 1, 1, 0, 0x80, 50,
        // interface 0: mass storage, SCSI transparent command set, bulk-only transport
        9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
        // bulk IN 0x81 and bulk OUT 0x02, 512 bytes
        7, 5, MassStorageDevice::bulkIn, 2, 0x00, 0x02, 0,
        7, 5, MassStorageDevice::bulkOut, 2, 0x00, 0x02, 0,
    };
}

StandardUsbDevice::Identity identity(std::string serial)
{
    StandardUsbDevice::Identity id;
    id.vendorId = 0x1234;
    id.productId = 0x5801;
    id.bcdUsb = 0x0200;
    id.speed = 2;
    id.maxPacket0 = 64;
    id.manufacturer = "TazFake";
    id.product = "RAM Disk";
    id.serial = std::move(serial);
    return id;
}

} // namespace

MassStorageDevice::MassStorageDevice(uint32_t mebibytes, std::string serial)
    : StandardUsbDevice(identity(std::move(serial)), diskConfiguration()),
      m_blockCount(mebibytes * (1048576 / blockSize)), m_disk(uint64_t{m_blockCount} * blockSize, 0)
{
}

Bytes MassStorageDevice::read(uint64_t offset, size_t size) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (offset > m_disk.size())
        return {};
    size = std::min<uint64_t>(size, m_disk.size() - offset);
    return Bytes(m_disk.begin() + static_cast<ptrdiff_t>(offset),
                 m_disk.begin() + static_cast<ptrdiff_t>(offset + size));
}

void MassStorageDevice::write(uint64_t offset, const Bytes& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (offset <= m_disk.size() && data.size() <= m_disk.size() - offset)
        std::copy(data.begin(), data.end(), m_disk.begin() + static_cast<ptrdiff_t>(offset));
}

std::array<uint8_t, 3> MassStorageDevice::sense() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sense;
}

void MassStorageDevice::onReset()
{
    m_phase = Phase::Command;
    m_sense = {};
    m_preventRemoval = false;
    m_dataLeft = 0;
    m_stallAfterData = false;
}

void MassStorageDevice::onConfigured()
{
    // A configuration follows a bus reset, which the hub does not see.
    m_phase = Phase::Command;
    m_haltsLocked = false;
    m_dataLeft = 0;
    m_stallAfterData = false;
}

TransferResult MassStorageDevice::otherRequest(const SetupPacket& setup, const uint8_t*, size_t)
{
    if (setup.requestType == 0x21 && setup.request == 0xff && setup.value == 0 && setup.length == 0) {
        // Bulk-Only Mass Storage Reset: ready for a CBW; the halts stay until cleared.
        m_phase = Phase::Command;
        m_haltsLocked = false;
        m_dataLeft = 0;
        m_stallAfterData = false;
        return TransferResult::out(0);
    }
    if (setup.requestType == 0xa1 && setup.request == 0xfe && setup.value == 0 && setup.length >= 1) {
        const uint8_t maxLun = 0;
        return inReply(&maxLun, 1, setup.length);
    }
    return TransferResult::stall();
}

void MassStorageDevice::abort(uint8_t)
{
    // Nothing is ever held.
}

TransferResult MassStorageDevice::stallTo(uint8_t endpoint)
{
    setHalt(endpoint, true);
    return TransferResult::stall();
}

std::optional<TransferResult> MassStorageDevice::transfer(const HeldTransfer& request, const uint8_t* out,
                                                          size_t outLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t endpoint = request.endpoint();
    if (endpoint != bulkIn && endpoint != bulkOut)
        return TransferResult::stall();
    if (isHalted(endpoint) || m_phase == Phase::NeedsReset)
        return TransferResult::stall();
    if (endpoint == bulkOut) {
        if (m_phase == Phase::Command)
            return takeCbw(out, outLength);
        if (m_phase == Phase::DataOut)
            return dataOut(out, outLength);
        return stallTo(bulkOut);
    }
    if (m_phase == Phase::DataIn)
        return dataIn(request.length(), request.replyHeadroom());
    if (m_phase == Phase::Status)
        return statusIn(request.length());
    return stallTo(bulkIn);
}

TransferResult MassStorageDevice::takeCbw(const uint8_t* cbw, size_t size)
{
    const uint8_t cdbLength = size == 31 ? cbw[14] & 0x1f : 0;
    if (size != 31 || getU32(cbw) != cbwSignature || cdbLength < 1 || cdbLength > 16) {
        // Not a meaningful CBW: both endpoints stall until a reset recovery.
        m_phase = Phase::NeedsReset;
        m_haltsLocked = true;
        setHalt(bulkIn, true);
        setHalt(bulkOut, true);
        return TransferResult::stall();
    }
    m_tag = getU32(cbw + 4);
    m_expected = getU32(cbw + 8);
    const bool hostIn = (cbw[12] & 0x80) != 0;
    const uint8_t lun = cbw[13] & 0x0f;
    const uint8_t* cdb = cbw + 15;
    if (cdb[0] != 0x03)
        m_sense = {};
    const Command c = lun != 0 ? fail(SenseIllegalRequest, AscLunNotSupported) : execute(cdb, cdbLength);

    m_status = c.good ? 0 : 1;
    m_residue = m_expected;
    m_dataLeft = 0;
    m_stallAfterData = false;
    m_phase = Phase::Status;
    if (m_expected == 0) {
        // The device has data to move but the host none: phase error.
        if (c.good && (c.inSize > 0 || c.outSize > 0))
            m_status = 2;
    } else if (hostIn) {
        if (c.good && c.wantsOut)
            m_status = 2;
        const size_t n = c.good && !c.wantsOut ? std::min<size_t>(c.inSize, m_expected) : 0;
        if (n == 0) {
            setHalt(bulkIn, true);
        } else {
            m_phase = Phase::DataIn;
            m_dataNext = c.in;
            m_dataLeft = n;
            m_residue = m_expected - static_cast<uint32_t>(n);
            // A short last packet ends the data; a full one needs a stall.
            m_stallAfterData = m_residue > 0 && n % 512 == 0;
        }
    } else {
        if (c.good && c.wantsIn)
            m_status = 2;
        else if (c.good && c.outSize > m_expected)
            m_status = 2;
        if (m_status != 0 || c.outSize == 0) {
            setHalt(bulkOut, true);
        } else {
            m_phase = Phase::DataOut;
            m_writeNext = c.writeOffset;
            m_dataLeft = c.outSize;
            m_residue = m_expected - static_cast<uint32_t>(c.outSize);
            m_stallAfterData = m_residue > 0;
        }
    }
    return TransferResult::out(31);
}

TransferResult MassStorageDevice::dataIn(uint32_t length, size_t headroom)
{
    if (m_dataLeft == 0) {
        m_phase = Phase::Status;
        return stallTo(bulkIn);
    }
    const size_t n = std::min<size_t>(length, m_dataLeft);
    // The disk's bytes are copied once, behind the room for the reply's headers.
    Bytes data;
    data.reserve(headroom + n);
    data.resize(headroom);
    data.insert(data.end(), m_dataNext, m_dataNext + n);
    TransferResult r;
    r.actualLength = static_cast<uint32_t>(n);
    r.data = std::move(data);
    r.headroom = headroom;
    m_dataNext += n;
    m_dataLeft -= n;
    if (m_dataLeft == 0 && !m_stallAfterData)
        m_phase = Phase::Status;
    return r;
}

TransferResult MassStorageDevice::dataOut(const uint8_t* out, size_t outLength)
{
    if (m_dataLeft == 0) {
        m_phase = Phase::Status;
        return stallTo(bulkOut);
    }
    const size_t n = std::min(outLength, m_dataLeft);
    if (n)
        std::memcpy(&m_disk[m_writeNext], out, n);
    m_writeNext += n;
    m_dataLeft -= n;
    if (m_dataLeft == 0 && !m_stallAfterData)
        m_phase = Phase::Status;
    if (n < outLength) {
        // More than the command takes: the rest is refused.
        m_phase = Phase::Status;
        return stallTo(bulkOut);
    }
    return TransferResult::out(static_cast<uint32_t>(n));
}

TransferResult MassStorageDevice::statusIn(uint32_t length)
{
    uint8_t csw[13] = {};
    putU32(csw, cswSignature);
    putU32(csw + 4, m_tag);
    putU32(csw + 8, m_residue);
    csw[12] = m_status;
    m_phase = Phase::Command;
    return inReply(csw, sizeof csw, static_cast<uint16_t>(std::min<uint32_t>(length, 13)));
}

MassStorageDevice::Command MassStorageDevice::fail(uint8_t key, uint8_t asc, uint8_t ascq)
{
    m_sense = {key, asc, ascq};
    Command c;
    c.good = false;
    return c;
}

MassStorageDevice::Command MassStorageDevice::inData(Bytes data, size_t allocation)
{
    if (data.size() > allocation)
        data.resize(allocation);
    m_response = std::move(data);
    Command c;
    c.wantsIn = true;
    c.in = m_response.data();
    c.inSize = m_response.size();
    return c;
}

bool MassStorageDevice::blockRange(const uint8_t* cdb, uint64_t* offset, size_t* size)
{
    const uint64_t lba = be32(cdb + 2);
    const uint64_t blocks = be16(cdb + 7);
    if (lba + blocks > m_blockCount)
        return false;
    *offset = lba * blockSize;
    *size = static_cast<size_t>(blocks * blockSize);
    return true;
}

MassStorageDevice::Command MassStorageDevice::modeSense(const uint8_t* cdb, bool ten)
{
    const uint8_t control = cdb[2] >> 6;
    const uint8_t page = cdb[2] & 0x3f;
    const uint8_t subpage = cdb[3];
    const size_t allocation = ten ? be16(cdb + 7) : cdb[4];
    if (control == 3)
        return fail(SenseIllegalRequest, AscSavingNotSupported);
    if ((page != CachingPage && page != AllPages) || (subpage != 0 && !(page == AllPages && subpage == 0xff)))
        return fail(SenseIllegalRequest, AscInvalidFieldInCdb);
    // Caching page: write cache off, read cache on; nothing is changeable.
    Bytes caching(20, 0);
    caching[0] = CachingPage;
    caching[1] = 18;
    const size_t headerSize = ten ? 8 : 4;
    Bytes data(headerSize, 0);
    data.insert(data.end(), caching.begin(), caching.end());
    if (ten) {
        data[0] = static_cast<uint8_t>((data.size() - 2) >> 8);
        data[1] = static_cast<uint8_t>(data.size() - 2);
    } else {
        data[0] = static_cast<uint8_t>(data.size() - 1);
    }
    return inData(std::move(data), allocation);
}

MassStorageDevice::Command MassStorageDevice::execute(const uint8_t* cdb, size_t cdbLength)
{
    const uint8_t opcode = cdb[0];
    static const uint8_t known[] = {0x00, 0x03, 0x12, 0x1a, 0x1b, 0x1e, 0x25, 0x28, 0x2a, 0x35, 0x5a};
    const size_t needed = opcode < 0x20 ? 6 : 10;
    if (std::find(std::begin(known), std::end(known), opcode) == std::end(known))
        return fail(SenseIllegalRequest, AscInvalidOpcode);
    if (cdbLength < needed)
        return fail(SenseIllegalRequest, AscInvalidFieldInCdb);
    switch (opcode) {
    case 0x00: // TEST UNIT READY
    case 0x1b: // START STOP UNIT
    case 0x35: // SYNCHRONIZE CACHE(10)
        return Command();
    case 0x03: { // REQUEST SENSE, fixed format
        Bytes sense(18, 0);
        sense[0] = 0x70;
        sense[2] = m_sense[0];
        sense[7] = 10;
        sense[12] = m_sense[1];
        sense[13] = m_sense[2];
        m_sense = {SenseNone, 0, 0};
        return inData(std::move(sense), cdb[4]);
    }
    case 0x12: { // INQUIRY, standard data only
        if ((cdb[1] & 1) || cdb[2] != 0)
            return fail(SenseIllegalRequest, AscInvalidFieldInCdb);
        Bytes inquiry(36, ' ');
        inquiry[0] = 0x00; // direct-access block device
        inquiry[1] = 0x00; // not removable
        inquiry[2] = 0x04; // SPC-2
        inquiry[3] = 0x02; // response data format
        inquiry[4] = 31;
        inquiry[5] = inquiry[6] = inquiry[7] = 0;
        std::memcpy(&inquiry[8], "TazFake ", 8);
        std::memcpy(&inquiry[16], "RAM Disk        ", 16);
        std::memcpy(&inquiry[32], "1.00", 4);
        return inData(std::move(inquiry), be16(cdb + 3));
    }
    case 0x1a: // MODE SENSE(6)
        return modeSense(cdb, false);
    case 0x5a: // MODE SENSE(10)
        return modeSense(cdb, true);
    case 0x1e: // PREVENT ALLOW MEDIUM REMOVAL
        m_preventRemoval = (cdb[4] & 1) != 0;
        return Command();
    case 0x25: { // READ CAPACITY(10)
        Bytes capacity(8, 0);
        putBe32(&capacity[0], m_blockCount - 1);
        putBe32(&capacity[4], blockSize);
        return inData(std::move(capacity), 8);
    }
    case 0x28: { // READ(10)
        uint64_t offset = 0;
        size_t size = 0;
        if (!blockRange(cdb, &offset, &size)) {
            Command c = fail(SenseIllegalRequest, AscLbaOutOfRange);
            c.wantsIn = true;
            return c;
        }
        Command c;
        c.wantsIn = true;
        c.in = m_disk.data() + offset;
        c.inSize = size;
        return c;
    }
    case 0x2a: { // WRITE(10)
        uint64_t offset = 0;
        size_t size = 0;
        if (!blockRange(cdb, &offset, &size)) {
            Command c = fail(SenseIllegalRequest, AscLbaOutOfRange);
            c.wantsOut = true;
            return c;
        }
        Command c;
        c.wantsOut = true;
        c.writeOffset = offset;
        c.outSize = size;
        return c;
    }
    default:
        return fail(SenseIllegalRequest, AscInvalidOpcode);
    }
}

} // namespace fakehub
