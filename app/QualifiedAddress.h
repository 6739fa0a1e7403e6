#pragma once

// A device named by its hub slot and the hub's address of the device, as the
// user types it: "<hub name>.<device address>", or one decimal number holding
// the hub slot shifted left by 32 plus the device address.

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <optional>

class Mirror;

class QualifiedAddress {
public:
    // Reply to a command whose address does not parse.
    static const char* const invalidAddressText;

    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;

    // Parses text; hub names are resolved through the mirror. Nothing on failure:
    // a number that is not plain decimal (leading white space and "+" allowed,
    // nothing after the digits), a device address above 32 bits, a hub slot
    // outside 1..511, or a hub name that no hub reports.
    static std::optional<QualifiedAddress> parse(const wxString& text, const Mirror& mirror);
    static std::optional<QualifiedAddress> parse(const wxString& text,
                                                 const std::function<int(const wxString&)>& findHubSlotByName);

    // The decimal number that text holds whole, if it is at most max.
    static std::optional<uint64_t> readDecimal(const wxString& text, uint64_t max);
};
