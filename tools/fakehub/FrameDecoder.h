#pragma once

// Splits a byte stream into frames and decodes each into a message, checking
// every length before use: frame sizes against the 9 MiB limit, the LZ4 block
// against the announced message size, the message header against the frame.
// Pure code; one owner feeds it and takes the results.

#include "fakehub/HubWire.h"

#include <string>

namespace fakehub {

class FrameDecoder {
public:
    enum class Result { NeedMore, Message, Error };

    void feed(const uint8_t* data, size_t size);
    // Next complete message in `out`; on Error, `error` says why and the
    // decoder stays in error (the stream cannot be resynchronised).
    Result next(Message& out, std::string& error);
    size_t buffered() const { return m_buffer.size() - m_offset; }

private:
    Bytes m_buffer;
    size_t m_offset = 0;
    bool m_failed = false;
    std::string m_failure;
};

} // namespace fakehub
