#pragma once

// A USB/IP request that went to a hub and waits for its reply, kept under the
// hub message's tag until the reply comes (or its connection ends).

#include "wire/UsbipCodec.h"
#include "usb/UsbipSocket.h"

#include <cstdint>
#include <memory>
#include <vector>

struct PendingUrb {
    UsbipHeader header;                  // host byte order, setup as received
    std::vector<uint8_t> isoDescriptors; // as received; empty for other requests
    std::shared_ptr<UsbipSocket> replySocket;
    uint16_t hubSlot = 0;                // the hub the request went to
    uint32_t deviceAddress = 0;          // its address on that hub
};
