/*
 * Turns messages into frame bodies and back. encode compresses a message into the caller's scratch
 * buffer when it is long enough and LZ4 makes it no longer, and records both sizes in the header.
 * decode either decompresses the body or copies it into a fresh block, then adopt checks the
 * message header against the frame. CompressionGate keeps per-device counts that callers consult
 * with shouldTry before compressing and update with record afterwards.
 */
#include "wire/FrameCodec.h"

#include <lz4.h>

#include <utility>

namespace {

void growTo(std::vector<uint8_t>& buffer, size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
}

} // namespace

bool FrameCodec::overLimit(uint32_t total, int compressionLimit)
{
    // A negative limit becomes a huge unsigned value, so nothing passes; -1 gives 4294967295. The
    // upper bound keeps the input within what LZ4 accepts.
    return total > static_cast<uint32_t>(compressionLimit) && total <= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE);
}

uint32_t FrameCodec::compress(const uint8_t* message, uint32_t total, uint8_t* out)
{
    // The destination capacity is total, so a block longer than the message fails and gives 0, and
    // the frame then goes uncompressed.
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(message), reinterpret_cast<char*>(out),
                                          static_cast<int>(total), static_cast<int>(total));
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

FrameHeader FrameCodec::encode(const uint8_t* message, uint32_t total, int compressionLimit,
                               std::vector<uint8_t>& scratch)
{
    FrameHeader header;
    header.uncompressedSize = total;
    if (overLimit(total, compressionLimit)) {
        // compress passes total as its capacity, so scratch must hold at least total bytes.
        growTo(scratch, total);
        header.compressedSize = compress(message, total, scratch.data());
    }
    return header;
}

FrameCodec::Decoded FrameCodec::decode(const FrameHeader& header, const uint8_t* body)
{
    if (header.compressedSize != 0)
        return inflate(header, body);
    HubMessage copy = copyMessage(body, header.uncompressedSize);
    if (!copy)
        return Decoded{};
    return adopt(header, std::move(copy));
}

FrameCodec::Decoded FrameCodec::inflate(const FrameHeader& header, const uint8_t* body)
{
    Decoded decoded;
    const uint32_t size = header.uncompressedSize;
    if (size == 0)
        return decoded; // nothing can decompress into no bytes
    HubMessage message = HubMessage::allocate(size);
    if (!message)
        return decoded;
    decoded.lz4Result = LZ4_decompress_safe(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(message.get()),
                                            static_cast<int>(header.compressedSize), static_cast<int>(size));
    // Any other length counts as a DecompressionError, never as a short message; 90 bytes for an
    // uncompressedSize of 100 is rejected.
    if (decoded.lz4Result < 0 || static_cast<uint32_t>(decoded.lz4Result) != size) {
        decoded.status = Status::DecompressionError;
        return decoded;
    }
    return adopt(header, std::move(message));
}

FrameCodec::Decoded FrameCodec::adopt(const FrameHeader& header, HubMessage body)
{
    Decoded decoded;
    const uint32_t size = header.uncompressedSize;
    MessageHeader messageHeader;
    // Status stays Corrupt, and the block is freed when body goes out of scope.
    if (!MessageHeader::parse(body.get(), size, &messageHeader) || messageHeader.totalSize() > size)
        return decoded;
    const size_t total = static_cast<size_t>(messageHeader.totalSize());
    // A message shorter than its frame: keep exactly the message.
    if (total < size && !body.shrink(total))
        return decoded;
    decoded.message = std::move(body);
    decoded.status = Status::Ok;
    return decoded;
}

CompressionGate::Slot& CompressionGate::slot(uint32_t device)
{
    // Devices whose addresses agree modulo 16 share a slot, and a different device resets it. Two
    // such devices that alternate therefore keep clearing each other's counts.
    Slot& s = slots_[device % slots_.size()];
    if (s.device != device)
        s = Slot{device, 0, 0, 0};
    return s;
}

bool CompressionGate::shouldTry(uint32_t device)
{
    Slot& s = slot(device);
    if (s.skipLeft == 0)
        return true;
    --s.skipLeft;
    return false;
}

void CompressionGate::record(uint32_t device, uint32_t total, uint32_t compressedSize)
{
    Slot& s = slot(device);
    // Pays when the block saves at least a sixteenth. For total 1600, compressedSize must be at
    // most 1500.
    if (compressedSize != 0 && compressedSize <= total - total / 16) {
        s = Slot{device, 0, 0, 0};
        return;
    }
    // While already skipping, the run doubles through 16, 32, 64 and so on up to 1024. Otherwise
    // the second miss in a row starts a run of 16, and a first miss is only counted.
    if (s.skipRun != 0) {
        s.skipRun = s.skipRun * 2 < kMaxSkip ? s.skipRun * 2 : kMaxSkip;
    } else if (++s.misses >= 2) {
        s.skipRun = kFirstSkip;
    } else {
        return;
    }
    s.skipLeft = s.skipRun;
}
