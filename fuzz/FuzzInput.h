#pragma once

// Helpers shared by the fuzz targets: an exact-size heap copy of the input (so
// that AddressSanitizer sees a one-byte over-read), a reader that takes
// control bytes from the front of the input, and the state a target keeps
// from one input to the next.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// A heap copy of exactly `size` bytes; one byte is allocated for an empty
// input so that the pointer is never null, but none of it may be read. It
// starts zeroed, so that no compiler takes the empty input's byte for one read
// uninitialised.
struct ExactCopy {
    ExactCopy(const uint8_t* data, size_t size)
        : bytes(static_cast<uint8_t*>(std::calloc(size != 0 ? size : 1, 1))), size(size)
    {
        if (size != 0)
            std::memcpy(bytes, data, size);
    }
    ~ExactCopy() { std::free(bytes); }
    ExactCopy(const ExactCopy&) = delete;
    ExactCopy& operator=(const ExactCopy&) = delete;

    uint8_t* bytes;
    size_t size;
};

class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
    const uint8_t* rest() const { return data; }
    size_t restSize() const { return size; }

private:
    const uint8_t* data;
    size_t size;
};

// The state that a target keeps for the whole run, made on the first input.
// It is never destroyed (wx is never cleaned up behind libFuzzer's exit); at
// the end of the run its atExit() stops what it runs and removes the files it
// made.
template <typename World>
World& worldOfRun()
{
    static World* world = nullptr;
    if (world == nullptr) {
        world = new World;
        std::atexit([] { world->atExit(); });
    }
    return *world;
}

// Fails loudly: a broken property is a finding like a sanitizer report.
#define FUZZ_CHECK(cond)                                                                                             \
    do {                                                                                                             \
        if (!(cond)) {                                                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                           \
            std::abort();                                                                                            \
        }                                                                                                            \
    } while (0)
