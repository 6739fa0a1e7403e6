#include "usb/CompressedAddressTable.h"

uint8_t CompressedAddressTable::compress(uint32_t deviceAddress, uint16_t hubSlot)
{
    const uint64_t wanted = key(hubSlot, deviceAddress);
    std::lock_guard<std::mutex> lock(mutex);
    unsigned freeIndex = 0;
    for (unsigned index = first; index <= last; ++index) {
        if (entries[index] == wanted && wanted != 0)
            return static_cast<uint8_t>(index);
        if (entries[index] == 0 && freeIndex == 0)
            freeIndex = index;
    }
    if (freeIndex != 0)
        entries[freeIndex] = wanted;
    return static_cast<uint8_t>(freeIndex);
}

uint16_t CompressedAddressTable::decompress(uint32_t compressed, uint32_t* deviceAddress)
{
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t entry = compressed < entries.size() ? entries[compressed] : 0;
    *deviceAddress = static_cast<uint32_t>(entry);
    return static_cast<uint16_t>(entry >> 32);
}

void CompressedAddressTable::releaseHub(uint16_t hubSlot)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned index = first; index <= last; ++index) {
        if (entries[index] != 0 && static_cast<uint16_t>(entries[index] >> 32) == hubSlot)
            entries[index] = 0;
    }
}

void CompressedAddressTable::release(uint32_t deviceAddress, uint16_t hubSlot)
{
    const uint64_t wanted = key(hubSlot, deviceAddress);
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned index = first; index <= last; ++index) {
        if (entries[index] == wanted && wanted != 0)
            entries[index] = 0;
    }
}
