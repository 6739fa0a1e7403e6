#pragma once

// The texts that show the user the mirror: the device list of "LIST" (and the
// whole "LIST" reply around it) and the description of "DEVICE INFO".
// Called on the command-pipe thread. Each text is built under the mirror lock
// from its first to its last read of the mirror; configuration keys are read
// through the configuration's own lock, taken inside the mirror lock (never the
// reverse order). Nothing here changes the mirror.

#include "app/EventPayloads.h"

#include <wx/string.h>

#include <array>
#include <cstdint>

class Configuration;
class Mirror;

class ListText {
public:
    static const char* const productName;

    ListText(const Mirror& mirror, Configuration& config) : mirror_(mirror), config_(config) {}

    // One hub line per live hub (slots ascending), each followed by its device
    // lines, newest first. Empty when no hub is live.
    wxString getDeviceListText() const;

    // Description of one device; empty when the slot has no live hub or the hub
    // offers no device at that address.
    wxString getDeviceInfoText(uint32_t deviceAddress, uint16_t hubSlot) const;

    // The whole "LIST" reply: header lines, the device list, the three setting
    // lines and the service line (no line feed after it).
    wxString getListReply(bool isService, bool autoFindDefault) const;

    // "<serverHost>.<address>", or slot << 32 plus address when the hub has no name.
    static wxString deviceAddressText(const ConnectionEvent& hub, const DeviceEvent& device);

    // A fixed-size NUL-terminated UTF-8 field, read within the field; a sequence
    // cut at the field's end is dropped, other invalid UTF-8 gives an empty text.
    template <size_t N>
    static wxString fieldText(const std::array<char, N>& field) { return fieldText(field.data(), N); }
    static wxString fieldText(const char* field, size_t size);

    static bool usedByNobody(const DeviceEvent& device) { return device.inUseByUser[0] == '\0'; }
    static bool usedByUs(const DeviceEvent& device) { return device.inUseByClientId == device.clientId; }
    // inUseByIpv4 when not zero, else inUseByIpv6, in its standard text form.
    static wxString userAddressText(const DeviceEvent& device);

private:
    // Keys come from AutoUsePolicy's guarded builder; an empty key (one that
    // would leave /AutoShare) is never on.
    bool isOn(const wxString& key) const;

    const Mirror& mirror_;
    Configuration& config_;
};
