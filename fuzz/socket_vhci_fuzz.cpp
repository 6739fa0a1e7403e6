// The stand-in controller's socket protocol: a 4-byte length field, then a body
// of exactly that length, read as a request (by the server) and as an answer
// (by the client). What the encoders write must decode to the same fields.

#include "FuzzInput.h"
#include "usb/SocketVhciPlatform.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void decodeFrames(const uint8_t* data, size_t size)
{
    while (size >= SocketVhciPlatform::lengthBytes) {
        const ExactCopy field(data, SocketVhciPlatform::lengthBytes);
        const long length = SocketVhciPlatform::bodyLength(field.bytes, field.size);
        if (length < 0)
            return;
        FUZZ_CHECK(static_cast<unsigned long>(length) <= SocketVhciPlatform::maxBody);
        data += SocketVhciPlatform::lengthBytes;
        size -= SocketVhciPlatform::lengthBytes;
        if (static_cast<size_t>(length) > size)
            return;
        const ExactCopy body(data, static_cast<size_t>(length));
        data += length;
        size -= static_cast<size_t>(length);
        SocketVhciPlatform::Request kind;
        std::string line;
        if (SocketVhciPlatform::decodeRequest(body.bytes, body.size, &kind, &line))
            FUZZ_CHECK(line.size() + 1 == body.size);
        SocketVhciPlatform::Answer answer;
        if (SocketVhciPlatform::decodeAnswer(body.bytes, body.size, &answer)) {
            FUZZ_CHECK(answer.text.size() + SocketVhciPlatform::answerFixedBytes == body.size);
            // A status answer's texts fill the text exactly.
            std::vector<std::string> texts;
            if (SocketVhciPlatform::decodeStatusTexts(answer.text, &texts))
                FUZZ_CHECK(SocketVhciPlatform::encodeStatusTexts(texts) == answer.text);
        }
        (void)SocketVhciPlatform::attachSocket(line);
    }
}

void roundTrips(const uint8_t* data, size_t size)
{
    FuzzReader reader(data, size);
    const uint8_t kindByte = reader.byte();
    const uint8_t outcome = reader.byte();
    const int error = static_cast<int>(reader.u32());
    const std::string text(reinterpret_cast<const char*>(reader.rest()), reader.restSize());

    const auto kind = static_cast<SocketVhciPlatform::Request>(1 + kindByte % 3);
    const std::vector<uint8_t> request = SocketVhciPlatform::encodeRequest(kind, text);
    FUZZ_CHECK(SocketVhciPlatform::bodyLength(request.data(), request.size()) ==
               static_cast<long>(request.size() - SocketVhciPlatform::lengthBytes));
    SocketVhciPlatform::Request kindBack;
    std::string lineBack;
    FUZZ_CHECK(SocketVhciPlatform::decodeRequest(request.data() + SocketVhciPlatform::lengthBytes,
                                                 request.size() - SocketVhciPlatform::lengthBytes, &kindBack,
                                                 &lineBack));
    FUZZ_CHECK(kindBack == kind && lineBack == text);

    SocketVhciPlatform::Answer answer;
    answer.io.outcome = static_cast<VhciPlatform::Io::Outcome>(outcome % (1 + static_cast<int>(
                                                                              VhciPlatform::Io::Outcome::IoFailed)));
    answer.io.error = error;
    answer.text = text;
    const std::vector<uint8_t> encoded = SocketVhciPlatform::encodeAnswer(answer);
    SocketVhciPlatform::Answer back;
    FUZZ_CHECK(SocketVhciPlatform::decodeAnswer(encoded.data() + SocketVhciPlatform::lengthBytes,
                                                encoded.size() - SocketVhciPlatform::lengthBytes, &back));
    FUZZ_CHECK(back.io.outcome == answer.io.outcome && back.io.error == error && back.text == text);

    // Status texts cut from the input at the control bytes round-trip.
    std::vector<std::string> texts;
    for (size_t at = 0; at < text.size();) {
        const size_t length = std::min<size_t>(text.size() - at, 1 + static_cast<uint8_t>(text[at]) % 64);
        texts.push_back(text.substr(at, length));
        at += length;
    }
    std::vector<std::string> textsBack;
    FUZZ_CHECK(SocketVhciPlatform::decodeStatusTexts(SocketVhciPlatform::encodeStatusTexts(texts), &textsBack));
    FUZZ_CHECK(textsBack == texts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decodeFrames(data, size);
    roundTrips(data, size);
    return 0;
}
