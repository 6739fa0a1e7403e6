#pragma once

// One device attached to the kernel's virtual host controller.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

struct DeviceRecord {
    static constexpr size_t descriptorBytes = 65553;

    uint32_t port = 0;
    // What the port's status row shows while it holds this device.
    uint32_t devid = 0;
    uint32_t sockfd = 0; // the socket's number in this process at the attach
    std::vector<uint8_t> descriptors; // the descriptor block of the bind answer
    uint32_t configurationValue = 1;
    // interface number to its alternate setting, from SET_INTERFACE; 0 when absent
    std::map<uint8_t, uint8_t> alternateSettings;
    // endpoint address (direction << 7 | number) to Linux pipe type; emptied
    // whenever the configuration or an alternate setting changes
    std::unordered_map<uint8_t, uint8_t> endpointTypes;
};
