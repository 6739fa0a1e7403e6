#include "fakehub/FrameDecoder.h"

#include <lz4.h>

namespace fakehub {

void FrameDecoder::feed(const uint8_t* data, size_t size)
{
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 65536) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_offset));
        m_offset = 0;
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

FrameDecoder::Result FrameDecoder::next(Message& out, std::string& error)
{
    if (m_failed) {
        error = m_failure;
        return Result::Error;
    }
    auto fail = [&](std::string why) {
        m_failed = true;
        m_failure = std::move(why);
        error = m_failure;
        return Result::Error;
    };
    if (buffered() < kFrameHeaderSize)
        return Result::NeedMore;
    const uint8_t* head = m_buffer.data() + m_offset;
    const uint32_t compressed = getU32(head);
    const uint32_t uncompressed = getU32(head + 4);
    if (compressed > kMaxFrameSize || uncompressed > kMaxFrameSize)
        return fail("oversize frame header, compressedSize=" + std::to_string(compressed) +
                    ", uncompressedSize=" + std::to_string(uncompressed));
    const size_t bodySize = compressed ? compressed : uncompressed;
    if (buffered() < kFrameHeaderSize + bodySize)
        return Result::NeedMore;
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
