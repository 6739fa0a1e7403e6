// Frames as the connection's reader takes them off the stream: the 8-byte frame
// header, its limits check, then exactly bodySize() bytes of body decoded by
// FrameCodec. A message that decodes must be whole and within the frame. The
// input taken as a message must also survive encode and decode unchanged, with
// and without compression.

#include "FuzzInput.h"
#include "wire/FrameCodec.h"
#include "wire/MessageFormat.h"

#include <cstdio>
#include <vector>

namespace {

void decodeFrame(const uint8_t* data, size_t size)
{
    if (size < kFrameHeaderSize)
        return;
    const FrameHeader frame = FrameHeader::parse(data);
    if (!frame.withinLimits())
        return;
    // The reader reads exactly bodySize() bytes; any other length is another frame.
    if (frame.bodySize() != size - kFrameHeaderSize)
        return;
    const ExactCopy body(data + kFrameHeaderSize, size - kFrameHeaderSize);
    const FrameCodec::Decoded decoded = FrameCodec::decode(frame, body.bytes);
    if (decoded.status != FrameCodec::Status::Ok) {
        FUZZ_CHECK(!decoded.message);
        return;
    }
    FUZZ_CHECK(decoded.message);
    const uint8_t* message = decoded.message.get();
    const uint64_t total = messageTotalSize(message);
    FUZZ_CHECK(total >= kMessageHeaderSize && total <= frame.uncompressedSize);
    // Touch the whole message: it must be exactly as long as its header says.
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < total; ++i)
        sink = sink ^ message[i];
    (void)verify(messageType(message), message, static_cast<size_t>(total));
}

void roundTrip(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> scratch;
    FuzzReader reader(data, size);
    const int limit = static_cast<int>(reader.byte()) - 1; // -1 compresses nothing
    const HubMessage message = allocMessage(reader.byte(), static_cast<uint32_t>(reader.restSize()), reader.u32());
    FUZZ_CHECK(message);
    if (reader.restSize() != 0)
        std::memcpy(message.get() + kMessageHeaderSize, reader.rest(), reader.restSize());
    const uint32_t total = static_cast<uint32_t>(messageTotalSize(message.get()));
    const FrameHeader frame = FrameCodec::encode(message.get(), total, limit, scratch);
    FUZZ_CHECK(frame.withinLimits() && frame.uncompressedSize == total);
    const uint8_t* bodySource = frame.compressedSize != 0 ? scratch.data() : message.get();
    FUZZ_CHECK(frame.compressedSize == 0 || frame.compressedSize <= total);
    const ExactCopy body(bodySource, frame.bodySize());
    const FrameCodec::Decoded decoded = FrameCodec::decode(frame, body.bytes);
    FUZZ_CHECK(decoded.status == FrameCodec::Status::Ok);
    FUZZ_CHECK(std::memcmp(decoded.message.get(), message.get(), total) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decodeFrame(data, size);
    roundTrip(data, size);
    return 0;
}
