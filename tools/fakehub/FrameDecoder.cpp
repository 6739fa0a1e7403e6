#include "fakehub/FrameDecoder.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

namespace fakehub {

size_t FrameDecoder::buffered() const
{
    return m_end - m_offset + (m_direct ? m_pendingFilled + kFrameHeaderSize + kHeaderSize : 0);
}

void FrameDecoder::feed(const uint8_t* data, size_t size)
{
    while (size > 0) {
        iovec areas[2];
        const size_t count = readAreas(areas, size);
        size_t taken = 0;
        for (size_t i = 0; i < count && taken < size; ++i) {
            const size_t n = std::min(areas[i].iov_len, size - taken);
            std::memcpy(areas[i].iov_base, data + taken, n);
            taken += n;
        }
        commit(taken);
        data += taken;
        size -= taken;
    }
}

size_t FrameDecoder::readAreas(iovec areas[2], size_t wanted)
{
    size_t count = 0;
    m_lastPayloadArea = 0;
    if (m_direct && m_pendingFilled < m_pending.payload.size()) {
        m_lastPayloadArea = m_pending.payload.size() - m_pendingFilled;
        areas[count].iov_base = m_pending.payload.data() + m_pendingFilled;
        areas[count].iov_len = m_lastPayloadArea;
        ++count;
    }
    if (m_offset == m_end) {
        m_offset = 0;
        m_end = 0;
    } else if (m_offset > 0 && m_buffer.size() - m_end < wanted) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_offset, m_end - m_offset);
        m_end -= m_offset;
        m_offset = 0;
    }
    if (m_buffer.size() - m_end < wanted)
        m_buffer.resize(m_end + wanted);
    areas[count].iov_base = m_buffer.data() + m_end;
    areas[count].iov_len = m_buffer.size() - m_end;
    return count + 1;
}

void FrameDecoder::commit(size_t size)
{
    const size_t toPayload = std::min(size, m_lastPayloadArea);
    m_pendingFilled += toPayload;
    m_end += size - toPayload;
    m_lastPayloadArea = 0;
}

// Takes the headers of a frame that has not fully arrived, when its payload
// is worth reading in place and its lengths agree (else the frame waits in
// the buffer and is checked whole, as any other).
bool FrameDecoder::startDirect(const uint8_t* frame, uint32_t uncompressed)
{
    const uint8_t* header = frame + kFrameHeaderSize;
    const uint32_t length = getU32(header + 29);
    if (length < kDirectPayload || kHeaderSize + length != uncompressed)
        return false;
    Message m;
    decodeHeader(header, m);
    // Every byte of the payload is read over: a spare one is only resized.
    m.payload = std::move(m_spare);
    m_spare = Bytes();
    m.payload.resize(length);
    const size_t have = m_end - m_offset - kFrameHeaderSize - kHeaderSize;
    std::memcpy(m.payload.data(), header + kHeaderSize, have);
    m_pending = std::move(m);
    m_pendingFilled = have;
    m_direct = true;
    m_offset = m_end;
    return true;
}

void FrameDecoder::recycle(Bytes&& payload)
{
    if (payload.capacity() >= kDirectPayload && payload.capacity() > m_spare.capacity())
        m_spare = std::move(payload);
}

FrameDecoder::Result FrameDecoder::next(Message& out, std::string& error)
{
    if (m_failed) {
        error = m_failure;
        return Result::Error;
    }
    if (m_direct) {
        if (m_pendingFilled < m_pending.payload.size())
            return Result::NeedMore;
        m_direct = false;
        out = std::move(m_pending);
        m_pending = Message();
        out.frameCompressedSize = 0;
        out.frameUncompressedSize = static_cast<uint32_t>(kHeaderSize + out.payload.size());
        return Result::Message;
    }
    auto fail = [&](std::string why) {
        m_failed = true;
        m_failure = std::move(why);
        error = m_failure;
        return Result::Error;
    };
    const size_t available = m_end - m_offset;
    if (available < kFrameHeaderSize)
        return Result::NeedMore;
    const uint8_t* head = m_buffer.data() + m_offset;
    const uint32_t compressed = getU32(head);
    const uint32_t uncompressed = getU32(head + 4);
    if (compressed > kMaxFrameSize || uncompressed > kMaxFrameSize)
        return fail("oversize frame header, compressedSize=" + std::to_string(compressed) +
                    ", uncompressedSize=" + std::to_string(uncompressed));
    const size_t bodySize = compressed ? compressed : uncompressed;
    if (available < kFrameHeaderSize + bodySize) {
        if (compressed == 0 && available >= kFrameHeaderSize + kHeaderSize)
            startDirect(head, uncompressed);
        return Result::NeedMore;
    }
    const uint8_t* body = head + kFrameHeaderSize;
    m_offset += kFrameHeaderSize + bodySize;

    Bytes inflated;
    const uint8_t* message = body;
    if (compressed) {
        inflated.resize(uncompressed);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body),
                                    reinterpret_cast<char*>(inflated.data()),
                                    static_cast<int>(compressed), static_cast<int>(uncompressed));
        if (n < 0)
            return fail("LZ4 block does not decode (" + std::to_string(n) + ")");
        if (static_cast<uint32_t>(n) != uncompressed)
            return fail("LZ4 block decodes to " + std::to_string(n) + " bytes, frame says " +
                        std::to_string(uncompressed));
        message = inflated.data();
    }
    std::string why;
    auto decoded = decodeMessage(message, uncompressed, &why);
    if (!decoded)
        return fail(why);
    if (kHeaderSize + decoded->payloadLength != uncompressed)
        return fail("message of " + std::to_string(kHeaderSize + decoded->payloadLength) +
                    " bytes in a frame of " + std::to_string(uncompressed));
    out = std::move(*decoded);
    out.frameCompressedSize = compressed;
    out.frameUncompressedSize = uncompressed;
    return Result::Message;
}

} // namespace fakehub
