#include "app/ListText.h"

#include "app/AutoUsePolicy.h"
#include "app/Configuration.h"
#include "app/Mirror.h"
#include "app/Utf8Text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

const char* const ListText::productName = "Morvalent Connector";

wxString ListText::fieldText(const char* field, size_t size)
{
    // Without a terminator a multi-byte character may have been cut at the field's end.
    return decodeCutUtf8(field, size);
}

wxString ListText::userAddressText(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = std::any_of(device.inUseByIpv4.begin(), device.inUseByIpv4.end(), [](uint8_t b) { return b != 0; });
    const char* result = v4 ? inet_ntop(AF_INET, device.inUseByIpv4.data(), text, sizeof text)
                            : inet_ntop(AF_INET6, device.inUseByIpv6.data(), text, sizeof text);
    return result ? wxString::FromAscii(result) : wxString();
}

wxString ListText::deviceAddressText(const ConnectionEvent& hub, const DeviceEvent& device)
{
    if (!hub.serverHost.empty())
        return wxString::Format("%s.%u", hub.serverHost, static_cast<unsigned>(device.deviceAddress));
    const unsigned long long number =
        (static_cast<unsigned long long>(device.hubSlot) << 32) + device.deviceAddress;
    return wxString::Format("%llu", number);
}

bool ListText::isOn(const wxString& key) const
{
    wxString value;
    return AutoUsePolicy::isAutoShareKey(key) && config_.readString(key, &value) && value == "1";
}

wxString ListText::getDeviceListText() const
{
    wxString text;
    mirror_.read([&](const Mirror::Entries& entries) {
        for (const MirrorEntry& entry : entries) {
            if (!entry.hub)
                continue;
            const ConnectionEvent& hub = *entry.hub;
            const wxString hubMark = isOn(AutoUsePolicy::hubKey(hub.serverIdentity)) ? "*" : "";
            text += wxString::Format("%s (%s:%d) %s\n", hub.serverName,
                                     hub.serverHost.empty() ? hub.host : hub.serverHost, static_cast<int>(hub.port),
                                     hubMark);
            for (const DeviceEvent& device : entry.devices) {
                const auto keys = AutoUsePolicy::deviceKeys(device.serverIdentity, device.productId, device.vendorId,
                                                            device.deviceAddress);
                bool marked = false;
                for (const wxString& key : keys)
                    marked = marked || isOn(key);
                const wxString name = device.nickname[0] != '\0' ? fieldText(device.nickname) : device.productName;
                wxString inUse;
                if (usedByNobody(device))
                    inUse = wxString();
                else if (usedByUs(device))
                    inUse = "(In-use by you)";
                else
                    inUse = "(In-use by:" + fieldText(device.inUseByUser) +
                            wxString::Format(" at %s)", userAddressText(device));
                text += wxString::Format("  %s--> %s (%s) %s\n", marked ? "*" : " ", name,
                                         deviceAddressText(hub, device), inUse);
            }
        }
    });
    return text;
}

wxString ListText::getDeviceInfoText(uint32_t deviceAddress, uint16_t hubSlot) const
{
    wxString text;
    if (!Mirror::isHubSlot(hubSlot))
        return text;
    mirror_.read([&](const Mirror::Entries& entries) {
        const MirrorEntry& entry = entries[hubSlot];
        if (!entry.hub)
            return;
        const DeviceEvent* device = Mirror::findIn(entry, hubSlot, deviceAddress);
        if (!device)
            return;
        text += wxString::Format("ADDRESS: %s\n", deviceAddressText(*entry.hub, *device));
        text += wxString::Format("VENDOR: %s\n", device->vendorName);
        text += wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device->vendorId));
        text += wxString::Format("PRODUCT: %s\n", device->productName);
        text += wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device->productId));
        if (!device->serial.empty())
            text += wxString::Format("SERIAL: %s\n", device->serial);
        if (device->nickname[0] != '\0')
            text += wxString::Format("NICKNAME: %s\n", fieldText(device->nickname));
        text += "IN USE BY: ";
        if (usedByNobody(*device)) {
            text += "NO ONE\n";
        } else if (usedByUs(*device)) {
            text += "YOU\n";
        } else {
            const wxString host =
                device->inUseByHost.empty() ? wxString() : wxString::Format(" (%s)", device->inUseByHost);
            text += wxString::Format("%s AT %s%s\n", fieldText(device->inUseByUser), userAddressText(*device), host);
        }
    });
    return text;
}

wxString ListText::getListReply(bool isService, bool autoFindDefault) const
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", productName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += getDeviceListText();
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    text += wxString::Format("\nAuto-Find currently %s\n", onOff(config_.readBool("/General/AutoFind", autoFindDefault)));
    text += wxString::Format("Auto-Use All currently %s\n", onOff(config_.readBool("/AutoShare/All", false)));
    text += wxString::Format("Reverse Lookup currently %s\n",
                             onOff(config_.readBool("/General/ReverseLookup", false)));
    text += wxString::Format("%s %s running as a service", productName, isService ? "is" : "not");
    return text;
}
