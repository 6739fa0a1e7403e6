/*
 * Keeps, for each hub slot, the last connection snapshot and a bounded device list, and queues the
 * use requests that hubs deferred. The handlers change entries under mirrorLock, and readers take
 * copies under the same lock. Devices are shared pointers to const events, so a snapshot copies
 * only pointers and stays usable after the lock is released. Log text is built under the lock, but
 * wxLog is called only after the lock is released.
 */
#include "app/Mirror.h"

#include "app/ListText.h"
#include "core/EventBus.h"

#include <wx/log.h>

#include <algorithm>
#include <iterator>

namespace {

// Puts the slot in the upper 32 bits and the address in the lower 32 bits, so each (slot, address)
// pair gets its own key. For example, slot 3 with address 0x10 gives 0x0000000300000010, and key
// >> 32 gives the slot back.
uint64_t deviceKey(uint16_t hubSlot, uint32_t deviceAddress)
{
    return (static_cast<uint64_t>(hubSlot) << 32) | deviceAddress;
}

bool isLive(int32_t state)
{
    // Started (bit 0) or connecting (bit 2): states 1, 3 and 4.
    return (state & 0x1) != 0 || (state & 0x4) != 0;
}

// A device counts as this client's only when ListText says someone uses it and that the user is
// us.
bool usedByThisClient(const DeviceEvent& device)
{
    return !ListText::usedByNobody(device) && ListText::usedByUs(device);
}

// Removes the address from a sorted list; true when it was there.
bool eraseSorted(std::vector<uint32_t>& list, uint32_t address)
{
    const auto at = std::lower_bound(list.begin(), list.end(), address);
    // The address is absent when lower_bound stops past the end or on a larger value. For example,
    // removing 7 from {3, 9} stops on 9 and returns false.
    if (at == list.end() || *at != address)
        return false;
    list.erase(at);
    return true;
}

wxString unlistedText(std::size_t count)
{
    // At the cap the list stopped growing, so 4096 prints as "4096 or more" while 4095 prints as a
    // plain number.
    return count >= Mirror::maxUnlistedCounted ? wxString::Format("%lu or more", static_cast<unsigned long>(count))
                                               : wxString::Format("%lu", static_cast<unsigned long>(count));
}

} // namespace

// The lookup costs O(1) through byAddress. A hit whose stored device names a different slot counts
// as not found. The result points at the element in devices, so it stays valid until that device
// is erased or the entry is cleared.
const MirrorEntry::Device* Mirror::findIn(const MirrorEntry& entry, uint16_t hubSlot, uint32_t deviceAddress)
{
    const auto found = entry.byAddress.find(deviceAddress);
    if (found == entry.byAddress.end() || (*found->second)->hubSlot != hubSlot)
        return nullptr;
    return &*found->second;
}

void Mirror::handleConnectionStateChange(const ConnectionEvent& event)
{
    const uint16_t slot = event.hubSlot;
    if (!isHubSlot(slot))
        return;
    wxString label;
    wxString takenNames;
    std::size_t taken = 0;
    std::size_t unlisted = 0;
    {
        wxMutexLocker guard(mirrorLock);
        MirrorEntry& entry = mirror[slot];
        // A live state only replaces the snapshot. Devices and deferred requests stay, so moving
        // from connecting to started keeps the list.
        if (isLive(event.state)) {
            entry.hub = std::make_unique<ConnectionEvent>(event);
            return;
        }
        // Devices are only ever added while a snapshot exists, so without one there is nothing to
        // report.
        if (entry.hub) {
            label = hubLabel(*entry.hub);
            for (const MirrorEntry::Device& device : entry.devices) {
                if (!usedByThisClient(*device))
                    continue;
                // taken counts every used device, but only the first 16 are named. For example, 20
                // used devices produce 16 names followed later by " and 4 more".
                if (taken++ < maxNamesLogged) {
                    // An empty nickname (first byte NUL) falls back to the product name.
                    const wxString name = device->nickname[0] != '\0' ? ListText::fieldText(device->nickname)
                                                                       : device->productName;
                    takenNames += wxString::Format("%s%s (%s)", takenNames.empty() ? "" : ", ", name,
                                                   ListText::deviceAddressText(*entry.hub, *device));
                }
            }
            unlisted = entry.unlisted.size();
        }
        // The refusal flags and counters are reset as well, so a later hub in the same slot starts
        // with fresh log throttling.
        entry.hub.reset();
        entry.byAddress.clear();
        entry.devices.clear();
        entry.refusalLogged = false;
        entry.unlisted.clear();
        // Releases storage for up to 4096 addresses instead of keeping it for a slot that may stay
        // empty.
        entry.unlisted.shrink_to_fit();
        entry.unlistedLogged = 0;
        // A deferred request belongs to the hub that deferred it.
        if (entry.pendingUses != 0) {
            // The list and the per-device counts are both purged for this slot, so drainPendingUse
            // never finds a count without a matching list entry.
            pendingUseList.remove_if([slot](const QualifiedAddressEvent& use) { return use.hubSlot == slot; });
            // erase returns the next iterator, so the loop only advances with std::next when
            // nothing was erased.
            for (auto it = pendingCounts.begin(); it != pendingCounts.end();)
                it = (it->first >> 32) == slot ? pendingCounts.erase(it) : std::next(it);
        }
        entry.pendingUses = 0;
        entry.deferRefusalLogged = false;
    }
    // Logged without the mirror lock: the log sinks take locks of their own.
    if (taken > maxNamesLogged)
        takenNames += wxString::Format(" and %lu more", static_cast<unsigned long>(taken - maxNamesLogged));
    if (taken != 0)
        wxLogMessage("Hub %s closed, taking the devices that this client used: %s", label, takenNames);
    if (unlisted != 0)
        wxLogMessage("Hub %s closed; %s of its devices were not listed", label, unlistedText(unlisted));
}

bool Mirror::handleDeviceChange(const DeviceEvent& event)
{
    const uint16_t slot = event.hubSlot;
    if (!isHubSlot(slot))
        return false;
    wxString refusedHub;
    std::size_t unlistedNow = 0;
    bool firstRefusal = false;
    {
        wxMutexLocker guard(mirrorLock);
        MirrorEntry& entry = mirror[slot];
        if (!entry.hub)
            return false;
        // An address that is already listed is updated or removed in O(1) through byAddress.
        const auto found = entry.byAddress.find(event.deviceAddress);
        if (found != entry.byAddress.end()) {
            // Flags 0 means the device is gone. The list element and its index entry are erased
            // together, so byAddress keeps matching devices.
            if (event.deviceFlags == 0) {
                entry.devices.erase(found->second);
                entry.byAddress.erase(found);
                return false;
            }
            *found->second = std::make_shared<const DeviceEvent>(event);
            return true;
        }
        // A removal for an address that is not listed only drops it from the unlisted record, if
        // it is there.
        if (event.deviceFlags == 0) {
            eraseSorted(entry.unlisted, event.deviceAddress);
            return false;
        }
        const std::size_t listed = entry.devices.size();
        // A device is admitted while fewer than 256 are listed, or, if this client uses it, while
        // fewer than 507 (256 + 251) are listed. For example, with 300 listed, only used devices
        // get in.
        if (listed < maxDevicesPerHub || (usedByThisClient(event) && listed < maxDevicesPerHub + maxInUsePastBound)) {
            // A device that was refused earlier and is now admitted leaves the unlisted record.
            eraseSorted(entry.unlisted, event.deviceAddress);
            // push_front keeps the newest device first. List iterators survive inserts and erases
            // of other elements, which is why byAddress can store them.
            entry.devices.push_front(std::make_shared<const DeviceEvent>(event));
            entry.byAddress.emplace(event.deviceAddress, entry.devices.begin());
            return true;
        }
        const auto at = std::lower_bound(entry.unlisted.begin(), entry.unlisted.end(), event.deviceAddress);
        // Inserting at lower_bound keeps the list ascending and skips duplicates. The list stops
        // growing at 4096 addresses, so unlistedNow then stays at 4096.
        if ((at == entry.unlisted.end() || *at != event.deviceAddress) && entry.unlisted.size() < maxUnlistedCounted)
            entry.unlisted.insert(at, event.deviceAddress);
        unlistedNow = entry.unlisted.size();
        if (!entry.refusalLogged) {
            entry.refusalLogged = true;
            firstRefusal = true;
        } else if (unlistedNow < 2 * entry.unlistedLogged || entry.unlistedLogged >= maxUnlistedCounted) {
            return false;
        }
        entry.unlistedLogged = unlistedNow;
        // The label is built under the lock because entry.hub may be reset once the lock is
        // released.
        refusedHub = hubLabel(*entry.hub);
    }
    // Logged without the mirror lock: the log sinks take locks of their own.
    if (firstRefusal)
        wxLogWarning("Hub %s lists %lu devices, the most a hub may list; its further new devices are refused",
                     refusedHub, static_cast<unsigned long>(maxDevicesPerHub));
    else
        wxLogWarning("Hub %s has %s devices that are not listed", refusedHub, unlistedText(unlistedNow));
    // A refused device is not in the mirror, so the caller gets false.
    return false;
}

void Mirror::handleDeferUseDevice(const QualifiedAddressEvent& event)
{
    if (!isHubSlot(event.hubSlot))
        return;
    wxString refusedHub;
    {
        wxMutexLocker guard(mirrorLock);
        MirrorEntry& entry = mirror[event.hubSlot];
        if (!entry.hub)
            return;
        // Each accepted request is recorded three ways: a list entry, a per-device count and a
        // per-hub total. drainPendingUse and the hub-close cleanup undo all three together.
        if (entry.pendingUses < maxPendingUsesPerHub) {
            pendingUseList.emplace_back(event.deviceAddress, event.hubSlot);
            ++pendingCounts[deviceKey(event.hubSlot, event.deviceAddress)];
            ++entry.pendingUses;
            return;
        }
        // Only the first dropped deferral of a hub connection is logged. The flag resets when the
        // hub closes.
        if (entry.deferRefusalLogged)
            return;
        entry.deferRefusalLogged = true;
        refusedHub = hubLabel(*entry.hub);
    }
    wxLogWarning("Hub %s has %lu deferred use requests waiting, the most a hub may have; its further deferrals are "
                 "dropped",
                 refusedHub, static_cast<unsigned long>(maxPendingUsesPerHub));
}

bool Mirror::drainPendingUse(uint32_t deviceAddress, uint16_t hubSlot)
{
    wxMutexLocker guard(mirrorLock);
    // The count map answers "none waiting" without walking the list. Only a device that has a
    // count pays for the linear search.
    const auto counted = pendingCounts.find(deviceKey(hubSlot, deviceAddress));
    if (counted == pendingCounts.end())
        return false;
    // The list is walked oldest first, so the earliest deferral for this device is the one taken.
    for (auto it = pendingUseList.begin(); it != pendingUseList.end(); ++it) {
        if (it->deviceAddress == deviceAddress && it->hubSlot == hubSlot) {
            pendingUseList.erase(it);
            if (--counted->second == 0)
                pendingCounts.erase(counted);
            // Guards the array index before the slot's per-hub total is lowered.
            if (isHubSlot(hubSlot))
                --mirror[hubSlot].pendingUses;
            EventBus::post(ThreadEventId::UseDevice, std::make_unique<QualifiedAddressEvent>(deviceAddress, hubSlot));
            return true;
        }
    }
    return false;
}

wxString Mirror::hubLabel(const ConnectionEvent& hub)
{
    // Uses serverHost and falls back to host when serverHost is empty. For example, name "A", an
    // empty serverHost, host "hubhost" and port 5 give "A (hubhost:5)".
    return wxString::Format("%s (%s:%d)", hub.serverName, hub.serverHost.empty() ? hub.host : hub.serverHost,
                            static_cast<int>(hub.port));
}

std::size_t Mirror::unlistedCount(long long hubSlot) const
{
    // The slot is checked before the lock is taken, so bad slots cost no locking.
    if (!isHubSlot(hubSlot))
        return 0;
    wxMutexLocker guard(mirrorLock);
    return mirror[hubSlot].unlisted.size();
}

int Mirror::findHubSlotByName(const wxString& name) const
{
    if (name.empty())
        return -1;
    wxMutexLocker guard(mirrorLock);
    for (int slot = 0; slot < slotCount; ++slot) {
        const auto& hub = mirror[slot].hub;
        // Compares serverHost without regard to case, not serverName. When two slots match, the
        // lowest slot wins.
        if (hub && hub->serverHost.CmpNoCase(name) == 0)
            return slot;
    }
    return -1;
}

std::optional<ConnectionEvent> Mirror::hub(long long hubSlot) const
{
    if (!isHubSlot(hubSlot))
        return std::nullopt;
    wxMutexLocker guard(mirrorLock);
    const auto& hub = mirror[hubSlot].hub;
    if (!hub)
        return std::nullopt;
    // Copies the snapshot out, so the caller holds no reference into the mirror once the lock is
    // released.
    return *hub;
}

std::optional<DeviceEvent> Mirror::findDevice(long long hubSlot, uint32_t deviceAddress) const
{
    if (!isHubSlot(hubSlot))
        return std::nullopt;
    wxMutexLocker guard(mirrorLock);
    const MirrorEntry& entry = mirror[hubSlot];
    if (!entry.hub)
        return std::nullopt;
    const MirrorEntry::Device* device = findIn(entry, static_cast<uint16_t>(hubSlot), deviceAddress);
    if (!device)
        return std::nullopt;
    // Dereferences twice: once through the pointer into the list, then through the shared pointer.
    // The event is copied.
    return **device;
}

void Mirror::read(const std::function<void(const Entries&)>& reader) const
{
    wxMutexLocker guard(mirrorLock);
    // reader runs with the lock held, so it must not call Mirror members that take mirrorLock.
    // wxMutex is not recursive by default.
    reader(mirror);
}

std::vector<HubSnapshot> Mirror::snapshot() const
{
    std::vector<HubSnapshot> hubs;
    wxMutexLocker guard(mirrorLock);
    for (int slot = 0; slot < slotCount; ++slot) {
        const MirrorEntry& entry = mirror[slot];
        if (!entry.hub)
            continue;
        // Only the shared pointers are copied, not the events, so the work under the lock is one
        // pointer copy per device.
        hubs.push_back(HubSnapshot{static_cast<uint16_t>(slot), *entry.hub,
                                   std::vector<MirrorEntry::Device>(entry.devices.begin(), entry.devices.end())});
    }
    return hubs;
}

std::optional<std::pair<ConnectionEvent, MirrorEntry::Device>> Mirror::findWithHub(long long hubSlot,
                                                                                   uint32_t deviceAddress) const
{
    if (!isHubSlot(hubSlot))
        return std::nullopt;
    wxMutexLocker guard(mirrorLock);
    const MirrorEntry& entry = mirror[hubSlot];
    if (!entry.hub)
        return std::nullopt;
    const MirrorEntry::Device* device = findIn(entry, static_cast<uint16_t>(hubSlot), deviceAddress);
    if (!device)
        return std::nullopt;
    // The hub snapshot is copied, but the device travels as its shared pointer.
    return std::make_pair(*entry.hub, *device);
}

std::list<QualifiedAddressEvent> Mirror::pendingUses() const
{
    wxMutexLocker guard(mirrorLock);
    std::list<QualifiedAddressEvent> copy;
    for (const auto& use : pendingUseList)
        copy.emplace_back(use.deviceAddress, use.hubSlot);
    return copy;
}
