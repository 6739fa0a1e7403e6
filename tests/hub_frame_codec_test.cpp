/*
 * Checks the hub frame codec against LZ4 itself. encode decides from a size limit whether a
 * message is sent as an LZ4 block. decode rebuilds a message from a frame header and body, or
 * refuses it with a status. A round trip ties the two together. Test messages are built by hand as
 * a 33-byte header, with the type in byte 0 and the payload length at offset 29, followed by the
 * payload. The compression gate test checks how a device's skipped attempts grow with repeated
 * misses and stop after one that pays.
 */
#include "wire/FrameCodec.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Builds a message whose header is zero except for the type and payload length, so its total size
// is 33 plus payloadLength; payloadLength 351 gives exactly 384 bytes, the default limit.
std::vector<uint8_t> message(uint8_t type, uint32_t payloadLength, uint8_t fill)
{
    std::vector<uint8_t> m(33 + payloadLength, fill);
    std::memset(m.data(), 0, 33);
    m[0] = type;
    putU32(m.data() + 29, payloadLength);
    return m;
}

std::vector<uint8_t> randomMessage(uint32_t payloadLength)
{
    // A fixed seed keeps the bytes the same on every run, so the case that expects no compression
    // cannot pass or fail by chance.
    std::mt19937 rng(42);
    auto m = message(16, payloadLength, 0);
    // Byte 0 and bytes 29 to 32 are left alone so the type and length stay readable; everything
    // else is random and does not compress.
    for (uint32_t i = 1; i < 29; ++i)
        m[i] = static_cast<uint8_t>(rng());
    for (uint32_t i = 33; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(rng());
    return m;
}

TEST(HubFrameCodec, CompressionFollowsTheLimit)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> msg;
        int limit;
        bool compressed;
    } cases[] = {
        {"header only, default limit", message(10, 0, 0), 384, false},
        {"header only, limit 33", message(10, 0, 0), 33, false},
        {"384 bytes at the default limit", message(16, 351, 'a'), 384, false},
        {"385 compressible bytes", message(16, 352, 'a'), 384, true},
        {"385 random bytes do not fit", randomMessage(352), 384, false},
        {"limit 0 compresses everything that fits", message(16, 100, 'a'), 0, true},
        {"negative limit compresses nothing", message(16, 5000, 'a'), -1, false},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> scratch;
        const FrameHeader h = FrameCodec::encode(c.msg.data(), static_cast<uint32_t>(c.msg.size()), c.limit, scratch);
        EXPECT_EQ(h.uncompressedSize, c.msg.size()) << c.name;
        // A compressedSize of zero marks a plain body. The cases show compression is tried only
        // when the message is longer than the limit (384 bytes stay plain, 385 are compressed, 33
        // at limit 33 stay plain), a negative limit turns it off, and a block no shorter than the
        // message is dropped.
        EXPECT_EQ(h.compressedSize != 0, c.compressed) << c.name;
        if (h.compressedSize != 0) {
            EXPECT_LT(h.compressedSize, c.msg.size()) << c.name;
            std::vector<uint8_t> back(c.msg.size());
            // Decompressing scratch with LZ4 itself shows that encode leaves a standard LZ4 block
            // of compressedSize bytes there.
            ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(scratch.data()),
                                          reinterpret_cast<char*>(back.data()), static_cast<int>(h.compressedSize),
                                          static_cast<int>(back.size())),
                      static_cast<int>(c.msg.size()))
                << c.name;
            EXPECT_EQ(back, c.msg) << c.name;
        }
    }
}

struct Decoded {
    FrameCodec::Status status;
    std::vector<uint8_t> bytes;
    int lz4;
};

Decoded decode(const FrameHeader& h, const std::vector<uint8_t>& body)
{
    // An exact-size body copy: a sanitizer sees any read past the frame.
    std::vector<uint8_t> exact(body);
    // An empty body is passed as null rather than as the data pointer of an empty vector.
    const auto d = FrameCodec::decode(h, exact.empty() ? nullptr : exact.data());
    Decoded out{d.status, {}, d.lz4Result};
    // Only a decoded message is copied, by the length in its own header, so a refused frame leaves
    // bytes empty.
    if (d.message)
        out.bytes.assign(d.message.get(), d.message.get() + messageTotalSize(d.message.get()));
    return out;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& m)
{
    // LZ4_compressBound gives the worst-case block size; the buffer is then cut to the n bytes
    // actually written.
    std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(m.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(m.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(m.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(HubFrameCodec, DecodesPlainAndCompressedFrames)
{
    const auto plain = message(24, 10, 'x');
    // A zero compressed size marks a plain frame whose body is the message itself.
    auto d = decode(FrameHeader{0, static_cast<uint32_t>(plain.size())}, plain);
    EXPECT_EQ(d.status, FrameCodec::Status::Ok);
    EXPECT_EQ(d.bytes, plain);

    const auto big = message(16, 3000, 'q');
    const auto block = compress(big);
    d = decode(FrameHeader{static_cast<uint32_t>(block.size()), static_cast<uint32_t>(big.size())}, block);
    EXPECT_EQ(d.status, FrameCodec::Status::Ok);
    EXPECT_EQ(d.bytes, big);

    // A frame longer than its message: the message is taken by its own header.
    auto padded = plain;
    padded.resize(plain.size() + 7, 0xAB);
    d = decode(FrameHeader{0, static_cast<uint32_t>(padded.size())}, padded);
    EXPECT_EQ(d.status, FrameCodec::Status::Ok);
    EXPECT_EQ(d.bytes, plain);
}

TEST(HubFrameCodec, RefusesMalformedFrames)
{
    const auto big = message(16, 3000, 'q');
    const auto block = compress(big);
    auto garbage = block;
    garbage[0] = 0xFF; // a literal run longer than the block
    garbage.resize(12);
    auto longClaim = message(24, 100, 'x');
    longClaim.resize(60); // header says 133 bytes, frame carries 60
    auto hugeClaim = message(24, 0, 0);
    // 33 plus 0xFFFFFFFF wraps to 32 in 32 bits, less than the header itself, and decode must
    // still refuse it.
    putU32(hugeClaim.data() + 29, 0xFFFFFFFF);

    struct Case {
        const char* name;
        FrameHeader header;
        std::vector<uint8_t> body;
        FrameCodec::Status status;
    } cases[] = {
        {"empty frame", {0, 0}, {}, FrameCodec::Status::Corrupt},
        {"frame shorter than a header", {0, 32}, std::vector<uint8_t>(32, 0), FrameCodec::Status::Corrupt},
        {"message longer than its frame", {0, 60}, longClaim, FrameCodec::Status::Corrupt},
        {"message length wraps 32 bits", {0, 33}, hugeClaim, FrameCodec::Status::Corrupt},
        {"not an LZ4 block", {12, 3033}, garbage, FrameCodec::Status::DecompressionError},
        {"block shorter than announced", {static_cast<uint32_t>(block.size()), 3034}, block,
         FrameCodec::Status::DecompressionError},
        {"block longer than announced", {static_cast<uint32_t>(block.size()), 3000}, block,
         FrameCodec::Status::DecompressionError},
        {"compressed into nothing", {static_cast<uint32_t>(block.size()), 0}, block, FrameCodec::Status::Corrupt},
    };
    // The announced uncompressed size must match the block exactly: the true size is 3033, so both
    // 3034 and 3000 fail, and an announced size of zero is refused as corrupt.
    for (const auto& c : cases) {
        const auto d = decode(c.header, c.body);
        EXPECT_EQ(d.status, c.status) << c.name;
        EXPECT_TRUE(d.bytes.empty()) << c.name;
    }
}

TEST(HubFrameCodec, RoundTripThroughEncode)
{
    // Payloads 351 and 352 make messages of 384 and 385 bytes, one on each side of the limit given
    // to encode, so both plain and compressed frames go back through decode.
    for (uint32_t payload : {0u, 1u, 351u, 352u, 4096u, 100000u}) {
        const auto m = message(19, payload, 'r');
        std::vector<uint8_t> scratch;
        const FrameHeader h = FrameCodec::encode(m.data(), static_cast<uint32_t>(m.size()), 384, scratch);
        ASSERT_TRUE(h.withinLimits());
        // A compressed frame's body is the first compressedSize bytes of scratch; a plain frame's
        // body is the message.
        std::vector<uint8_t> body = h.compressedSize ? std::vector<uint8_t>(scratch.begin(), scratch.begin() + h.compressedSize) : m;
        const auto d = decode(h, body);
        EXPECT_EQ(d.status, FrameCodec::Status::Ok) << payload;
        EXPECT_EQ(d.bytes, m) << payload;
    }
}

} // namespace

// record takes a device, the message size and the compressed size, where zero means the block did
// not fit. Saving less than a sixteenth also counts as a miss: 4000 of 4096 saves 96 bytes, under
// 256.
TEST(HubFrameCodec, CompressionGateSkipsDevicesWhoseDataDoesNotPay)
{
    CompressionGate gate;
    const uint32_t camera = 7;
    const uint32_t disk = 8;
    // One miss is forgiven; the second starts a run of skipped messages.
    EXPECT_TRUE(gate.shouldTry(camera));
    gate.record(camera, 4096, 0);
    EXPECT_TRUE(gate.shouldTry(camera));
    gate.record(camera, 4096, 4000); // fits, but saves less than 1/16
    // Each false answer from shouldTry uses up one skipped message.
    for (uint32_t i = 0; i < CompressionGate::kFirstSkip; ++i)
        EXPECT_FALSE(gate.shouldTry(camera)) << i;
    // Another device is not held back meanwhile.
    EXPECT_TRUE(gate.shouldTry(disk));
    gate.record(disk, 4096, 100);
    // The next try that misses doubles the run, up to the cap.
    uint32_t run = CompressionGate::kFirstSkip;
    // Eight rounds of two misses each double the run sixteen times, which the check after the loop
    // expects to have reached kMaxSkip.
    for (int round = 0; round < 8; ++round) {
        // The previous while loop ended on a true answer; asking again before any result is
        // recorded still gets true.
        ASSERT_TRUE(gate.shouldTry(camera)) << round;
        gate.record(camera, 4096, 0);
        run = std::min(run * 2, CompressionGate::kMaxSkip);
        uint32_t skipped = 0;
        while (!gate.shouldTry(camera))
            ++skipped;
        EXPECT_EQ(skipped, run) << round;
        gate.record(camera, 4096, 0);
        run = std::min(run * 2, CompressionGate::kMaxSkip);
        skipped = 0;
        while (!gate.shouldTry(camera))
            ++skipped;
        EXPECT_EQ(skipped, run) << round;
    }
    EXPECT_EQ(run, CompressionGate::kMaxSkip);
    // One attempt that pays ends the skipping.
    gate.record(camera, 4096, 3800);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(gate.shouldTry(camera)) << i;
}
