#pragma once

// The texts that show the user the mirror: the device list of "LIST" (and the
// whole "LIST" reply around it) and the description of "DEVICE INFO".
// Called on the command-pipe thread. Each text is built from one snapshot of
// the mirror (Mirror::snapshot, Mirror::findWithHub), which holds the mirror
// lock only while it copies; the text itself is built without it. The auto-use
// marks of a list come from one read of the /AutoShare group under the
// configuration lock. Nothing here changes the mirror.

#include "core/EventPayloads.h"

#include <wx/string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Configuration;
class Mirror;

class ListText {
public:
    // The longest hub line and device line in UTF-8 bytes, from the widest
    // fields a hub can send: a server name of 128 bytes, a server host (or host
    // name) of 256, a product name of 64 bytes that the locale may widen to 128
    // (or a nickname of 64), a user name of 64 and an IPv6 user address.
    // "%s (%s:%d) %s\n": name, host, port, mark.
    static constexpr std::size_t maxHubLineBytes = 128 + 2 + 256 + 1 + 11 + 2 + 1 + 1;
    // "  %s--> %s (%s) %s\n": mark, name, "host.address", "(In-use by:user at ipv6)".
    static constexpr std::size_t maxDeviceLineBytes = 7 + 128 + 2 + (256 + 1 + 10) + 2 + (11 + 64 + 4 + 45 + 1) + 1;
    // The line that ends a device list cut to fit a reply limit.
    static constexpr std::size_t maxCutLineBytes = 100;

    ListText(const Mirror& mirror, Configuration& config) : mirror_(mirror), config_(config) {}

    // One hub line per live hub (slots ascending), each followed by its device
    // lines, newest first. Empty when no hub is live.
    wxString getDeviceListText() const;

    // Description of one device; empty when the slot has no live hub or the hub
    // offers no device at that address.
    wxString getDeviceInfoText(uint32_t deviceAddress, uint16_t hubSlot) const;

    // The whole "LIST" reply: header lines, the device list, the three setting
    // lines and the service line (no line feed after it), at most limit bytes
    // of UTF-8. A device list that does not fit is cut after its last whole
    // line that does, followed by a line that says how many lines are missing.
    wxString getListReply(bool isService, bool autoFindDefault, std::size_t limit = SIZE_MAX) const;

    // "<serverHost>.<address>", or slot << 32 plus address when the hub has no name.
    static wxString deviceAddressText(const ConnectionEvent& hub, const DeviceEvent& device);

    // A fixed-size NUL-terminated UTF-8 field, read within the field; a sequence
    // cut at the field's end is dropped, other invalid UTF-8 gives an empty text.
    // Shown as safeText shows it, within the field's size.
    template <size_t N>
    static wxString fieldText(const std::array<char, N>& field) { return fieldText(field.data(), N); }
    static wxString fieldText(const char* field, size_t size);

    static bool usedByNobody(const DeviceEvent& device) { return device.inUseByUser[0] == '\0'; }
    static bool usedByUs(const DeviceEvent& device) { return device.inUseByClientId == device.clientId; }
    // inUseByIpv4 when not zero, else inUseByIpv6, in its standard text form.
    static wxString userAddressText(const DeviceEvent& device);

private:
    const Mirror& mirror_;
    Configuration& config_;
};
