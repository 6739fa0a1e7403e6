#include "app/AutoUsePolicy.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "app/ListText.h"
#include "app/Mirror.h"

#include <wx/fileconf.h>

#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace {

const char* const autoSharePrefix = "/AutoShare/";
const char* const allKey = "/AutoShare/All";

bool holdsOne(wxFileConfig& config, const wxString& key)
{
    wxString value;
    return config.Read(key, &value) && value == "1";
}

} // namespace

AutoUsePolicy::AutoUsePolicy(Mirror& mirror, Configuration* config, Hooks hooks)
    : mirror_(mirror), config_(config), hooks_(std::move(hooks))
{
}

std::array<wxString, 5> AutoUsePolicy::deviceKeys(const wxString& serverIdentity, uint16_t productId,
                                                  uint16_t vendorId, uint32_t deviceAddress)
{
    const int product = productId;
    const int vendor = vendorId;
    const unsigned address = deviceAddress;
    std::array<wxString, 5> keys = {
        wxString::Format("/AutoShare/%s.%d.%d.%u", serverIdentity, product, vendor, address),
        wxString::Format("/AutoShare/%s.%d.%d", serverIdentity, product, vendor),
        wxString::Format("/AutoShare/%s.%u", serverIdentity, address),
        hubKey(serverIdentity),
        wxString(allKey),
    };
    for (wxString& key : keys) {
        if (!isAutoShareKey(key))
            key.clear();
    }
    return keys;
}

wxString AutoUsePolicy::hubKey(const wxString& serverIdentity)
{
    const wxString key = wxString::Format("/AutoShare/%s", serverIdentity);
    return isAutoShareKey(key) ? key : wxString();
}

bool AutoUsePolicy::isAutoShareKey(const wxString& key)
{
    wxString name;
    if (!key.StartsWith(autoSharePrefix, &name))
        return false;
    if (name.empty() || name == "." || name == ".." || name.Find('/') != wxNOT_FOUND)
        return false;
    // The file keeps a line break of a key name as it is, which splits the line
    // and makes entries out of the rest; it drops a trailing blank, which makes
    // the key another one when it is read back; and it refuses a leading "!".
    for (const wxUniChar c : name) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return name.Last() != ' ' && name[0] != '!';
}

wxString AutoUsePolicy::toggleConfigValue(const wxString& key)
{
    if (!isAutoShareKey(key)) {
        wxLogWarning("Auto-use key refused: %s", key);
        return wxString();
    }
    wxString newValue;
    config_->withLock([&](wxFileConfig& config) {
        newValue = holdsOne(config, key) ? "0" : "1";
        config.Write(key, newValue);
        config.Flush(false);
    });
    return newValue;
}

void AutoUsePolicy::postUse(uint32_t deviceAddress, uint16_t hubSlot)
{
    requested_.insert(requestKey(deviceAddress, hubSlot));
    EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
}

bool AutoUsePolicy::requestPending(uint32_t deviceAddress, uint16_t hubSlot) const
{
    return requested_.count(requestKey(deviceAddress, hubSlot)) != 0;
}

void AutoUsePolicy::handleBindAck(const BindAckEvent& event)
{
    requested_.erase(requestKey(event.deviceAddress, event.hubSlot));
}

void AutoUsePolicy::handleDeferUseDevice(const QualifiedAddressEvent& event)
{
    requested_.erase(requestKey(event.deviceAddress, event.hubSlot));
}

void AutoUsePolicy::handleDeviceGone(uint32_t deviceAddress, uint16_t hubSlot)
{
    requested_.erase(requestKey(deviceAddress, hubSlot));
}

void AutoUsePolicy::handleConnectionStateChange(const ConnectionEvent& event)
{
    // Bound is reported again when the hub is renamed; any other state is a
    // new connection in the slot, or the end of one: nothing is on its way.
    if (event.state == ConnectionStateBound || requested_.empty())
        return;
    for (auto it = requested_.begin(); it != requested_.end();)
        it = (*it >> 32) == event.hubSlot ? requested_.erase(it) : std::next(it);
}

void AutoUsePolicy::requestDevicesOfHubs(const std::function<bool(const ConnectionEvent&)>& accept)
{
    std::vector<std::pair<uint32_t, uint16_t>> uses;
    mirror_.read([&](const Mirror::Entries& entries) {
        for (int slot = 0; slot < Mirror::slotCount; ++slot) {
            const MirrorEntry& entry = entries[slot];
            if (!entry.hub || !accept(*entry.hub))
                continue;
            for (const MirrorEntry::Device& device : entry.devices) {
                if (!excludedFromToggles(device->deviceFlags))
                    uses.emplace_back(device->deviceAddress, static_cast<uint16_t>(slot));
            }
        }
    });
    for (const auto& use : uses)
        postUse(use.first, use.second);
}

void AutoUsePolicy::handleToggleAutoUseAll()
{
    if (toggleConfigValue(allKey) == "1")
        requestDevicesOfHubs([](const ConnectionEvent&) { return true; });
}

void AutoUsePolicy::handleAutoUseHub(const HostPortEvent& event)
{
    std::vector<wxString> identities;
    mirror_.read([&](const Mirror::Entries& entries) {
        for (const MirrorEntry& entry : entries) {
            if (!entry.hub || entry.hub->port != event.port || entry.hub->host.CmpNoCase(event.host) != 0)
                continue;
            // One toggle per identity: a second toggle of the same key would undo the first.
            bool seen = false;
            for (const wxString& identity : identities)
                seen = seen || identity == entry.hub->serverIdentity;
            if (!seen)
                identities.push_back(entry.hub->serverIdentity);
        }
    });
    for (const wxString& identity : identities)
        EventBus::postString(ThreadEventId::ToggleAutoUseHub, identity);
}

void AutoUsePolicy::handleToggleAutoUseHub(const wxString& serverIdentity)
{
    const wxString key = hubKey(serverIdentity);
    if (key.empty()) {
        wxLogWarning("Auto-use key refused for the hub identity %s", serverIdentity);
        return;
    }
    if (toggleConfigValue(key) != "1")
        return;
    requestDevicesOfHubs([&](const ConnectionEvent& hub) { return hub.serverIdentity == serverIdentity; });
}

void AutoUsePolicy::postToggleAutoUse(uint32_t deviceAddress, uint16_t hubSlot, ThreadEventId id)
{
    if (id != ThreadEventId::ToggleAutoUseDevicePort && id != ThreadEventId::ToggleAutoUseDevice &&
        id != ThreadEventId::ToggleAutoUsePort)
        return;
    const std::optional<DeviceEvent> device = mirror_.findDevice(hubSlot, deviceAddress);
    if (!device)
        return;
    auto toggle = std::make_unique<ToggleAutoUseEvent>();
    toggle->serverIdentity = device->serverIdentity;
    toggle->productId = device->productId;
    toggle->vendorId = device->vendorId;
    toggle->deviceAddress = device->deviceAddress;
    toggle->hubSlot = hubSlot;
    toggle->deviceFlags = device->deviceFlags;
    EventBus::post(id, std::move(toggle));
}

void AutoUsePolicy::handleAutoUseDevicePort(const QualifiedAddressEvent& event)
{
    postToggleAutoUse(event.deviceAddress, event.hubSlot, ThreadEventId::ToggleAutoUseDevicePort);
}

void AutoUsePolicy::handleAutoUseDevice(const QualifiedAddressEvent& event)
{
    postToggleAutoUse(event.deviceAddress, event.hubSlot, ThreadEventId::ToggleAutoUseDevice);
}

void AutoUsePolicy::handleAutoUsePort(const QualifiedAddressEvent& event)
{
    postToggleAutoUse(event.deviceAddress, event.hubSlot, ThreadEventId::ToggleAutoUsePort);
}

void AutoUsePolicy::toggleDeviceKey(const ToggleAutoUseEvent& event, KeyIndex own)
{
    if (!Mirror::isHubSlot(event.hubSlot))
        return;
    const auto keys = deviceKeys(event.serverIdentity, event.productId, event.vendorId, event.deviceAddress);
    if (keys[own].empty()) {
        wxLogWarning("Auto-use key refused for the hub identity %s", event.serverIdentity);
        return;
    }
    wxString newValue;
    config_->withLock([&](wxFileConfig& config) {
        newValue = holdsOne(config, keys[own]) ? "0" : "1";
        config.Write(keys[own], newValue);
        // At most one of the three device-level keys stays on.
        for (int other : {OnPortKey, DeviceKey, PortKey}) {
            if (other != own && isAutoShareKey(keys[other]))
                config.Write(keys[other], wxString("0"));
        }
        config.Flush(false);
    });
    if (newValue == "1" && !excludedFromToggles(event.deviceFlags))
        postUse(event.deviceAddress, event.hubSlot);
}

void AutoUsePolicy::handleToggleAutoUseDevicePort(const ToggleAutoUseEvent& event)
{
    toggleDeviceKey(event, OnPortKey);
}

void AutoUsePolicy::handleToggleAutoUseDevice(const ToggleAutoUseEvent& event)
{
    toggleDeviceKey(event, DeviceKey);
}

void AutoUsePolicy::handleToggleAutoUsePort(const ToggleAutoUseEvent& event)
{
    toggleDeviceKey(event, PortKey);
}

void AutoUsePolicy::evaluateAutoUse(const DeviceEvent& device)
{
    if (!requestsEvaluation(device.deviceFlags) || !Mirror::isHubSlot(device.hubSlot))
        return;
    const auto keys = deviceKeys(device.serverIdentity, device.productId, device.vendorId, device.deviceAddress);
    bool on = false;
    config_->withLock([&](wxFileConfig& config) {
        for (const wxString& key : keys)
            on = on || (isAutoShareKey(key) && holdsOne(config, key));
    });
    if (!on)
        mirror_.drainPendingUse(device.deviceAddress, device.hubSlot);
    else if (!requestPending(device.deviceAddress, device.hubSlot))
        postUse(device.deviceAddress, device.hubSlot);
}

void AutoUsePolicy::handleUseDevice(const QualifiedAddressEvent& event)
{
    // Only a listed device is used (a hub may ask for any address), so that
    // every device in use can be seen and released.
    if (!Mirror::isHubSlot(event.hubSlot) || !mirror_.findDevice(event.hubSlot, event.deviceAddress))
        return;
    if (!hooks_.hasClientDriver()) {
        hooks_.startClientDriver();
        if (!hooks_.hasClientDriver()) {
            // Nothing went to the hub: nothing will answer.
            requested_.erase(requestKey(event.deviceAddress, event.hubSlot));
            return;
        }
    }
    EventBus::post(ThreadEventId::PerformUseDevice,
                   std::make_unique<QualifiedAddressEvent>(event.deviceAddress, event.hubSlot));
}

void AutoUsePolicy::handleStopUsingDevice(const QualifiedAddressEvent& event)
{
    if (!Mirror::isHubSlot(event.hubSlot))
        return;
    const std::optional<DeviceEvent> device = mirror_.findDevice(event.hubSlot, event.deviceAddress);
    if (device && ListText::usedByUs(*device)) {
        clearAutoUseKeys(device->serverIdentity, device->productId, device->vendorId, device->deviceAddress);
    } else if (!hooks_.admin() && !hooks_.daemon()) {
        return;
    }
    EventBus::post(ThreadEventId::PerformStopUsingDevice,
                   std::make_unique<QualifiedAddressEvent>(event.deviceAddress, event.hubSlot));
}

void AutoUsePolicy::clearAutoUseKeys(const wxString& serverIdentity, uint16_t productId, uint16_t vendorId,
                                     uint32_t deviceAddress)
{
    const auto keys = deviceKeys(serverIdentity, productId, vendorId, deviceAddress);
    config_->withLock([&](wxFileConfig& config) {
        for (const wxString& key : keys) {
            if (isAutoShareKey(key) && holdsOne(config, key)) {
                config.Write(key, wxString("0"));
                config.Flush(false);
            }
        }
    });
}
