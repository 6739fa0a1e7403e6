/*
 * Turns mirror snapshots into the LIST and DEVICE INFO texts. appendDeviceList builds hub and
 * device lines directly as UTF-8 in a std::string and marks auto-use devices through an
 * AutoShareMarks built from one read of /AutoShare. getDeviceListText passes an unlimited budget.
 * getListReply first measures its header and footer, gives the list only the bytes left under the
 * limit, and appends a line that counts the lines left out when the list is cut. getDeviceInfoText
 * formats one device found with its hub.
 */
#include "app/ListText.h"

#include "app/AutoUsePolicy.h"
#include "core/Product.h"
#include "core/Configuration.h"
#include "app/Mirror.h"
#include "core/Utf8Text.h"

#include <arpa/inet.h>

#include <wx/fileconf.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The /AutoShare keys that hold exactly "1", read in one step. The file
// compares key names without regard to case, and so does this set.
class AutoShareMarks {
public:
    // Every /AutoShare entry is read once under the configuration lock, so later lookups work on
    // the copied set and need no lock.
    explicit AutoShareMarks(Configuration& config)
    {
        config.withLock([&](wxFileConfig& file) {
            // Without the group the set stays empty and allOn_ comes out false.
            if (!file.HasGroup("/AutoShare"))
                return;
            wxConfigPathChanger group(&file, "/AutoShare/");
            wxString name;
            long cookie = 0;
            for (bool more = file.GetFirstEntry(name, cookie); more; more = file.GetNextEntry(name, cookie)) {
                wxString value;
                // Only the exact value "1" counts; values such as "true" or " 1" do not mark a
                // key.
                if (file.Read(name, &value) && value == "1")
                    on_.insert(name.Lower().ToStdWstring());
            }
        });
        // allOn_ is read only after the set is filled, because it is looked up in that set.
        allOn_ = isOn("/AutoShare/All");
    }

    // Keys come from AutoUsePolicy's guarded builder; an empty key (one that
    // would leave /AutoShare) is never on.
    bool isOn(const wxString& key) const
    {
        wxString name;
        // StartsWith strips the group prefix into name, which is lower-cased to match the stored
        // form.
        return AutoUsePolicy::isAutoShareKey(key) && key.StartsWith("/AutoShare/", &name) &&
               on_.count(name.Lower().ToStdWstring()) != 0;
    }

    // Whether one of the device's five keys is on.
    bool marks(const DeviceEvent& device)
    {
        // The all key marks every device line, but not the hub lines, which test their hub key
        // through isOn alone.
        if (allOn_)
            return true;
        // These cheap checks come first so that most devices never build their five keys.
        if (on_.empty() || !identityHasKeys(device.serverIdentity))
            return false;
        const auto keys =
            AutoUsePolicy::deviceKeys(device.serverIdentity, device.productId, device.vendorId, device.deviceAddress);
        return std::any_of(keys.begin(), keys.end(), [this](const wxString& key) { return isOn(key); });
    }

private:
    // Every key of an identity starts with it, so an identity that no key on
    // starts with has none of its keys on (the all key aside). Remembered per
    // identity: a hub's devices share one.
    bool identityHasKeys(const wxString& identity)
    {
        // The identity is lower-cased because the stored names are lower-case, so the prefix test
        // is made without regard to case.
        const std::wstring prefix = identity.Lower().ToStdWstring();
        const auto known = identities_.find(prefix);
        if (known != identities_.end())
            return known->second;
        const bool any = std::any_of(on_.begin(), on_.end(), [&](const std::wstring& name) {
            return name.compare(0, prefix.size(), prefix) == 0;
        });
        // The answer is cached per identity; since marks are passed by value into
        // appendDeviceList, the cache lives for one list only.
        identities_.emplace(prefix, any);
        return any;
    }

    std::unordered_set<std::wstring> on_;
    bool allOn_ = false;
    std::unordered_map<std::wstring, bool> identities_;
};

void appendUtf8(std::string& text, const wxString& line)
{
    // The buffer's length leaves out the terminating NUL, so no NUL enters the text.
    const wxScopedCharBuffer utf8 = line.utf8_str();
    text.append(utf8.data(), utf8.length());
}

// Appends the device list to text as UTF-8. When it does not fit within
// budget bytes, the list is cut after its last whole line that leaves room for
// the line that says so; returns how many lines were cut off.
std::size_t appendDeviceList(std::string& text, std::size_t budget, const std::vector<HubSnapshot>& hubs,
                             AutoShareMarks marks)
{
    // text may already hold the reply header, so every size is measured from start.
    const std::size_t start = text.size();
    // cutAt moves only while the list stays within roomy. For example, with a budget of 1000,
    // roomy is 900; if lines end at 850 and then at 950 and the next line overflows, the text goes
    // back to 850, leaving 150 bytes for the cut line.
    const std::size_t roomy = budget > ListText::maxCutLineBytes ? budget - ListText::maxCutLineBytes : 0;
    std::size_t lines = 0;
    std::size_t cutAt = start;
    std::size_t linesAtCut = 0;
    bool overflow = false;
    auto append = [&](const std::string& line) {
        // Lines are counted even after the overflow, so the number returned covers every line not
        // shown.
        ++lines;
        if (overflow)
            return;
        // After the first line that does not fit, no later line is added even if it is shorter, so
        // the shown list stays an unbroken prefix.
        if (text.size() - start + line.size() > budget) {
            overflow = true;
            return;
        }
        text += line;
        if (text.size() - start <= roomy) {
            cutAt = text.size();
            linesAtCut = lines;
        }
    };
    // The lines of "%s (%s:%d) %s\n" and "  %s--> %s (%s) %s\n", put together
    // piece by piece: formatting each of many lines would cost more than the rest.
    std::string line;
    for (const HubSnapshot& entry : hubs) {
        const ConnectionEvent& hub = entry.hub;
        const wxString hubMark = marks.isOn(AutoUsePolicy::hubKey(hub.serverIdentity)) ? "*" : "";
        line.clear();
        // The hub's server host is shown when set, otherwise its host.
        appendUtf8(line, wxString::Format(wxS("%s (%s:%d) %s\n"), hub.serverName,
                                          hub.serverHost.empty() ? hub.host : hub.serverHost,
                                          static_cast<int>(hub.port), hubMark));
        append(line);
        if (overflow) {
            // After an overflow, a hub's device lines are counted without being built.
            lines += entry.devices.size();
            continue;
        }
        std::string serverHost;
        // The server host is converted once per hub rather than once per device.
        appendUtf8(serverHost, hub.serverHost);
        for (const MirrorEntry::Device& shared : entry.devices) {
            const DeviceEvent& device = *shared;
            line.assign(marks.marks(device) ? "  *--> " : "   --> ");
            // A nickname whose first byte is not NUL replaces the product name.
            appendUtf8(line, device.nickname[0] != '\0' ? ListText::fieldText(device.nickname) : device.productName);
            line += " (";
            if (!serverHost.empty()) {
                line += serverHost;
                line += '.';
                line += std::to_string(device.deviceAddress);
            } else {
                // The slot fills the upper 32 bits: slot 2 and address 5 give 8589934597, the same
                // number deviceAddressText gives.
                line += std::to_string((static_cast<unsigned long long>(device.hubSlot) << 32) + device.deviceAddress);
            }
            line += ") ";
            // A device used by nobody gets nothing after ") ".
            if (ListText::usedByNobody(device)) {
            } else if (ListText::usedByUs(device)) {
                line += "(In-use by you)";
            } else {
                line += "(In-use by:";
                appendUtf8(line, ListText::fieldText(device.inUseByUser));
                line += " at ";
                appendUtf8(line, ListText::userAddressText(device));
                line += ')';
            }
            line += '\n';
            append(line);
        }
    }
    // With no overflow everything fit, so the text is kept whole and nothing is counted as
    // missing.
    if (!overflow)
        return 0;
    text.resize(cutAt);
    return lines - linesAtCut;
}

} // namespace


wxString ListText::fieldText(const char* field, size_t size)
{
    // A character that the field's end cuts is the hub's own: shown escaped.
    return safeText(decodeCutUtf8(field, size, TextEnd::Own), shownFieldBytes(size));
}

wxString ListText::userAddressText(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = {};
    // The IPv4 address is chosen when any of its bytes is non-zero, otherwise the IPv6 one.
    const bool v4 = std::any_of(device.inUseByIpv4.begin(), device.inUseByIpv4.end(), [](uint8_t b) { return b != 0; });
    const char* result = v4 ? inet_ntop(AF_INET, device.inUseByIpv4.data(), text, sizeof text)
                            : inet_ntop(AF_INET6, device.inUseByIpv6.data(), text, sizeof text);
    // A conversion that fails gives the empty text.
    return result ? wxString::FromAscii(result) : wxString();
}

wxString ListText::deviceAddressText(const ConnectionEvent& hub, const DeviceEvent& device)
{
    if (!hub.serverHost.empty())
        return wxString::Format(wxS("%s.%u"), hub.serverHost, static_cast<unsigned>(device.deviceAddress));
    const unsigned long long number =
        (static_cast<unsigned long long>(device.hubSlot) << 32) + device.deviceAddress;
    return wxString::Format(wxS("%llu"), number);
}

wxString ListText::getDeviceListText() const
{
    std::string text;
    // A budget of SIZE_MAX means the list is never cut.
    appendDeviceList(text, SIZE_MAX, mirror_.snapshot(), AutoShareMarks(config_));
    return wxString::FromUTF8(text.data(), text.size());
}

wxString ListText::getDeviceInfoText(uint32_t deviceAddress, uint16_t hubSlot) const
{
    wxString text;
    const auto found = mirror_.findWithHub(hubSlot, deviceAddress);
    // A slot without a live hub, or an address it does not offer, gives the empty text.
    if (!found)
        return text;
    const ConnectionEvent& hub = found->first;
    const DeviceEvent& device = *found->second;
    text += wxString::Format("ADDRESS: %s\n", deviceAddressText(hub, device));
    text += wxString::Format("VENDOR: %s\n", device.vendorName);
    text += wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device.vendorId));
    text += wxString::Format("PRODUCT: %s\n", device.productName);
    text += wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device.productId));
    // The serial and nickname lines appear only when those fields hold something.
    if (!device.serial.empty())
        text += wxString::Format("SERIAL: %s\n", device.serial);
    if (device.nickname[0] != '\0')
        text += wxString::Format("NICKNAME: %s\n", fieldText(device.nickname));
    text += "IN USE BY: ";
    if (usedByNobody(device)) {
        text += "NO ONE\n";
    } else if (usedByUs(device)) {
        text += "YOU\n";
    } else {
        // The user's host name is added in parentheses only when it is known.
        const wxString host = device.inUseByHost.empty() ? wxString() : wxString::Format(" (%s)", device.inUseByHost);
        text += wxString::Format("%s AT %s%s\n", fieldText(device.inUseByUser), userAddressText(device), host);
    }
    return text;
}

wxString ListText::getListReply(bool isService, bool autoFindDefault, std::size_t limit) const
{
    std::string text;
    appendUtf8(text, wxString::Format("%s IPC, below are the available devices:\n", kProductName));
    appendUtf8(text, "(Value in brackets = address, * = Auto-Use)\n\n");
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    std::string footer;
    appendUtf8(footer, wxString::Format("\nAuto-Find currently %s\n",
                                        onOff(config_.readBool("/General/AutoFind", autoFindDefault))));
    appendUtf8(footer, wxString::Format("Auto-Use All currently %s\n", onOff(config_.readBool("/AutoShare/All", false))));
    appendUtf8(footer, wxString::Format("Reverse Lookup currently %s\n",
                                        onOff(config_.readBool("/General/ReverseLookup", false))));
    appendUtf8(footer, wxString::Format("%s %s running as a service", kProductName, isService ? "is" : "not"));

    // The header and footer are always sent whole; the list gets what is left. For example, a
    // limit of 5000 with a 100-byte header and a 150-byte footer leaves 4750. A limit below the
    // fixed part leaves 0, which cuts every line.
    const std::size_t fixed = text.size() + footer.size();
    const std::size_t budget = limit > fixed ? limit - fixed : 0;
    const std::size_t missing = appendDeviceList(text, budget, mirror_.snapshot(), AutoShareMarks(config_));
    // The cut line's room was kept free by maxCutLineBytes, so adding it keeps the reply within
    // the limit.
    if (missing != 0) {
        appendUtf8(text, wxString::Format("... %lu more lines not shown: the reply is limited to %lu bytes\n",
                                          static_cast<unsigned long>(missing), static_cast<unsigned long>(limit)));
    }
    // The footer comes last, so the reply ends with the service line and no line feed.
    text += footer;
    return wxString::FromUTF8(text.data(), text.size());
}
