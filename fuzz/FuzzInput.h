#pragma once

// Helpers shared by the fuzz targets: an exact-size heap copy of the input (so
// that AddressSanitizer sees a one-byte over-read) and a reader that takes
// control bytes from the front of the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// A malloc'd copy of exactly `size` bytes; one byte is allocated for an empty
// input so that the pointer is never null, but none of it may be read.
struct ExactCopy {
    ExactCopy(const uint8_t* data, size_t size)
        : bytes(static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1))), size(size)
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

// Fails loudly: a broken property is a finding like a sanitizer report.
#define FUZZ_CHECK(cond)                                                                                             \
    do {                                                                                                             \
        if (!(cond)) {                                                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                           \
            std::abort();                                                                                            \
        }                                                                                                            \
    } while (0)
