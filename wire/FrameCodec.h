#pragma once

// Turns messages into frame bodies and back: LZ4 block compression of long
// outgoing messages, and the checks of an incoming frame before its message is
// handed on. Pure code over caller-owned scratch buffers, no I/O.

#include "wire/MessageFormat.h"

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

    enum class Status {
        Ok,
        Corrupt,            // the message does not fit the frame that carries it
        DecompressionError, // the block is not LZ4, or not of the announced size
    };

    struct Decoded {
        Status status = Status::Corrupt;
        uint8_t* message = nullptr; // Ok: a new heap message, owned by the caller
        int lz4Result = 0;          // DecompressionError: what LZ4 returned
    };

    // Decodes one frame body of header.bodySize() bytes. The header must have
    // passed FrameHeader::withinLimits. `inflateBuffer` only grows.
    static Decoded decode(const FrameHeader& header, const uint8_t* body, std::vector<uint8_t>& inflateBuffer);
};
