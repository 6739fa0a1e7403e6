#pragma once

// Splits a byte stream into frames and decodes each into a message, checking
// every length before use: frame sizes against the 9 MiB limit, the LZ4 block
// against the announced message size, the message header against the frame.
// Pure code; one owner feeds it and takes the results.
//
// Bytes come in by feed() (a copy) or are read straight into the decoder:
// readAreas() gives where the next read goes and commit() says how much came.
// A large uncompressed message whose headers have arrived is read straight
// into its own payload, so its bytes are copied only by the kernel.

#include "fakehub/HubWire.h"

#include <string>
#include <sys/uio.h>

namespace fakehub {

class FrameDecoder {
public:
    enum class Result { NeedMore, Message, Error };

    void feed(const uint8_t* data, size_t size);
    // Up to two areas for the next read, filled in order (the rest of a
    // message's payload first, then the stream buffer, at least `wanted`
    // bytes of it). Returns how many areas it set.
    size_t readAreas(iovec areas[2], size_t wanted);
    // `size` bytes were read into the areas of the last readAreas().
    void commit(size_t size);
    // Next complete message in `out`; on Error, `error` says why and the
    // decoder stays in error (the stream cannot be resynchronised).
    Result next(Message& out, std::string& error);
    size_t buffered() const;
    // Gives back the payload of a message taken from next(): the next large
    // message is read into it, without a new allocation or zero-filling.
    void recycle(Bytes&& payload);

private:
    // Payloads from this size on are read in place once their headers are in.
    static constexpr size_t kDirectPayload = 4096;

    bool startDirect(const uint8_t* frame, uint32_t uncompressed);

    Bytes m_buffer;        // stream bytes at [m_offset, m_end)
    size_t m_offset = 0;
    size_t m_end = 0;
    bool m_direct = false; // m_pending's payload is being read in place
    Message m_pending;
    size_t m_pendingFilled = 0;
    Bytes m_spare;         // a payload to read the next large message into
    size_t m_lastPayloadArea = 0; // bytes of the last readAreas() that go to the payload
    bool m_failed = false;
    std::string m_failure;
};

} // namespace fakehub
