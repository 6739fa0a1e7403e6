#pragma once

// Turns messages into frame bodies and back: LZ4 block compression of long
// outgoing messages, and the checks of an incoming frame before its message is
// handed on. Pure code over caller-owned scratch buffers, no I/O.

#include "wire/MessageFormat.h"

#include <array>
#include <cstdint>
#include <vector>

class FrameCodec {
public:
    // Frame header for a message of `total` bytes. A message longer than
    // `compressionLimit` (compared as unsigned, so a negative limit compresses
    // nothing) is compressed into `scratch` when LZ4 fits it into `total` bytes;
    // then the header's compressedSize is non-zero and the body is `scratch`,
    // else the body is the message itself. `scratch` only grows.
    static FrameHeader encode(const uint8_t* message, uint32_t total, int compressionLimit,
                              std::vector<uint8_t>& scratch);
    // True when a message of `total` bytes is long enough to be compressed.
    static bool overLimit(uint32_t total, int compressionLimit);
    // LZ4 block of the message into `out` (room for `total` bytes): its size,
    // or 0 when it does not fit into `total` bytes.
    static uint32_t compress(const uint8_t* message, uint32_t total, uint8_t* out);

    enum class Status {
        Ok,
        Corrupt,            // the message does not fit the frame that carries it
        DecompressionError, // the block is not LZ4, or not of the announced size
    };

    struct Decoded {
        Status status = Status::Corrupt;
        HubMessage message; // Ok: the message, exactly its own size
        int lz4Result = 0;          // DecompressionError: what LZ4 returned
    };

    // Decodes one frame body of header.bodySize() bytes. The header must have
    // passed FrameHeader::withinLimits.
    static Decoded decode(const FrameHeader& header, const uint8_t* body);
    // A compressed body, decompressed straight into the message handed on.
    static Decoded inflate(const FrameHeader& header, const uint8_t* body);
    // An uncompressed body that the caller read into a block of
    // header.uncompressedSize bytes (HubMessage::allocate): checked and handed
    // on without a copy, or freed when it is no message.
    static Decoded adopt(const FrameHeader& header, HubMessage body);
};

// Skips LZ4 for a device whose data has not been paying for it. An attempt
// pays when the block is at least 1/16 shorter than the message. After two
// attempts in a row that did not pay, the device's next 16 messages go
// uncompressed without a try; each further attempt that does not pay doubles
// that run, up to 1024; one that pays ends the skipping. Devices are told apart
// by the message header's device address, in a small table where two devices
// may share a slot. The receiver reads compressed and uncompressed frames alike.
class CompressionGate {
public:
    // Whether to try LZ4 on the next message for the device.
    bool shouldTry(uint32_t device);
    // The outcome of an attempt: the block's size, 0 when it did not fit.
    void record(uint32_t device, uint32_t total, uint32_t compressedSize);

    static constexpr uint32_t kFirstSkip = 16;
    static constexpr uint32_t kMaxSkip = 1024;

private:
    struct Slot {
        uint32_t device = 0;
        uint32_t misses = 0;   // attempts in a row that did not pay
        uint32_t skipRun = 0;  // length of the last run of skipped messages
        uint32_t skipLeft = 0; // messages still to skip
    };
    Slot& slot(uint32_t device);
    std::array<Slot, 16> slots_{};
};
