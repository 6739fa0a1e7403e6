#pragma once

// USB/IP submits as the kernel builds them, for tests that play the kernel's
// side of a FakeVhci port.

#include "fakevhci/FakeVhci.h"

#include <array>
#include <cstdint>

namespace kernel {

// A transfer of `length` bytes on the endpoint number `ep`; direction 1 is IN.
inline FakeVhci::Submit submit(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep, int32_t length)
{
    FakeVhci::Submit s;
    s.seqnum = seqnum;
    s.devid = devid;
    s.direction = direction;
    s.ep = ep;
    s.transferBufferLength = length;
    return s;
}

// A control transfer on endpoint 0: direction and length come from the setup packet.
inline FakeVhci::Submit controlSubmit(uint32_t seqnum, uint32_t devid, std::array<uint8_t, 8> setup)
{
    const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    FakeVhci::Submit s = submit(seqnum, devid, (setup[0] & 0x80) ? 1 : 0, 0, length);
    s.setup = setup;
    return s;
}

} // namespace kernel
