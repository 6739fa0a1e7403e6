#pragma once

// A USB mass-storage device: bulk-only transport (31-byte CBW on bulk OUT 0x02,
// data, 13-byte CSW on bulk IN 0x81, 512-byte packets at high speed) over a
// SCSI direct-access disk of 512-byte blocks in memory. Every request is
// answered at once; nothing is held.
//
// SCSI: TEST UNIT READY, REQUEST SENSE, INQUIRY, MODE SENSE(6)/(10) (caching
// page), START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, READ CAPACITY(10),
// READ(10), WRITE(10), SYNCHRONIZE CACHE(10). Anything else: CHECK CONDITION
// with ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE in the sense data.
//
// Transport errors as the bulk-only rules want them: a failed command that
// expected data stalls that data endpoint and the CSW follows once the host
// has cleared the halt; IN data shorter than asked ends with a short transfer,
// or with a stall when it ends on a packet boundary; an invalid CBW stalls
// both endpoints until a Bulk-Only Mass Storage Reset. Class requests: that
// reset (0xFF) and Get Max LUN (0xFE, one LUN).

#include "fakehub/UsbDeviceModel.h"

namespace fakehub {

class MassStorageDevice : public StandardUsbDevice {
public:
    static constexpr uint32_t blockSize = 512;
    static constexpr uint8_t bulkIn = 0x81;
    static constexpr uint8_t bulkOut = 0x02;
    static constexpr uint32_t cbwSignature = 0x43425355; // "USBC"
    static constexpr uint32_t cswSignature = 0x53425355; // "USBS"

    // A zero-filled disk of that many MiB. serial: 12 or more hex digits.
    MassStorageDevice(uint32_t mebibytes, std::string serial);

    std::optional<TransferResult> transfer(const HeldTransfer& request, const uint8_t* out,
                                           size_t outLength) override;
    void abort(uint8_t endpoint) override;

    uint32_t blockCount() const { return m_blockCount; }
    // Copies of the disk's bytes and the current sense (key, ASC, ASCQ).
    Bytes read(uint64_t offset, size_t size) const;
    void write(uint64_t offset, const Bytes& data);
    std::array<uint8_t, 3> sense() const;

protected:
    TransferResult otherRequest(const SetupPacket& setup, const uint8_t* out, size_t outLength) override;
    void onReset() override;
    void onConfigured() override;

private:
    enum class Phase { Command, DataIn, DataOut, Status, NeedsReset };

    struct Command {
        bool good = true;
        bool wantsIn = false;      // the command has data for the host
        bool wantsOut = false;     // the command takes data from the host
        const uint8_t* in = nullptr;
        size_t inSize = 0;
        uint64_t writeOffset = 0;
        size_t outSize = 0;
    };

    TransferResult takeCbw(const uint8_t* out, size_t outLength);
    Command execute(const uint8_t* cdb, size_t cdbLength);
    Command fail(uint8_t key, uint8_t asc, uint8_t ascq = 0);
    Command inData(Bytes data, size_t allocation);
    Command modeSense(const uint8_t* cdb, bool ten);
    bool blockRange(const uint8_t* cdb, uint64_t* offset, size_t* size);
    TransferResult dataIn(uint32_t length, size_t headroom);
    TransferResult dataOut(const uint8_t* out, size_t outLength);
    TransferResult stallTo(uint8_t endpoint);
    TransferResult statusIn(uint32_t length);

    const uint32_t m_blockCount;
    Bytes m_disk;

    // All below guarded by m_mutex.
    Phase m_phase = Phase::Command;
    uint32_t m_tag = 0;
    uint32_t m_expected = 0;       // dCBWDataTransferLength
    uint32_t m_residue = 0;
    uint8_t m_status = 0;          // bCSWStatus: 0 passed, 1 failed, 2 phase error
    Bytes m_response;              // small IN data of the command
    const uint8_t* m_dataNext = nullptr;
    size_t m_dataLeft = 0;         // bytes of the data phase still to move
    uint64_t m_writeNext = 0;
    bool m_stallAfterData = false; // data shorter than the host asked for, ending on a packet boundary
    std::array<uint8_t, 3> m_sense{};
    bool m_preventRemoval = false;
};

} // namespace fakehub
