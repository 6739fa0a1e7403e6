#pragma once

// Compressed addresses: the one-byte numbers 4 to 254 that stand for qualified
// addresses (hub slot and device address) towards the kernel, which gets them
// as USB/IP device ids. A qualified address keeps its number until its device
// is released or its hub is lost; a new one takes the lowest free number; when all 251 are taken a new
// one gets 0 (none), never a number already in use.
//
// Locking: `mutex` guards `entries` for the whole of each operation. Any thread.

#include <array>
#include <cstdint>
#include <mutex>

class CompressedAddressTable {
public:
    static constexpr unsigned first = 4;
    static constexpr unsigned last = 254;

    // hub slot << 32 | device address
    static uint64_t key(uint16_t hubSlot, uint32_t deviceAddress)
    {
        return (uint64_t{hubSlot} << 32) | deviceAddress;
    }

    // The number of the qualified address, taking the lowest free one for a
    // new address; 0 when every number is taken.
    uint8_t compress(uint32_t deviceAddress, uint16_t hubSlot);
    // The hub slot and device address behind a number; 0 and 0 for a free or
    // out-of-range number.
    uint16_t decompress(uint32_t compressed, uint32_t* deviceAddress);
    // Frees every number of the hub.
    void releaseHub(uint16_t hubSlot);
    // Frees the number of one qualified address, if it has one.
    void release(uint32_t deviceAddress, uint16_t hubSlot);

private:
    std::mutex mutex;
    std::array<uint64_t, 255> entries{}; // mutex; 0 is free
};
