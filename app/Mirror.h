#pragma once

// The application's copy of what the hubs have told it: per hub slot the last
// connection snapshot and the devices that hub offers, plus the use requests
// that hubs deferred.
//
// Threads and locks: the handle* members and drainPendingUse run on the main
// thread, which is the only writer. Readers run on the main thread and on the
// command-pipe thread. mirrorLock guards every entry and the pending-use list;
// writers hold it for each change, readers for each whole read. Under it a
// thread may take the configuration lock (never the reverse) and may post
// events; no other lock is taken under it.

#include "core/EventPayloads.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

struct MirrorEntry {
    using Device = std::shared_ptr<const DeviceEvent>;

    // Last snapshot of the slot's hub connection; null when no hub is live there.
    std::unique_ptr<ConnectionEvent> hub;
    // The hub's devices, newest first. A copy is never changed once stored (an
    // update stores a new one in its place), so readers may keep it after the
    // mirror lock is released.
    std::list<Device> devices;
    // Where each device address stands in devices.
    std::unordered_map<uint32_t, std::list<Device>::iterator> byAddress;
    // The hub has been told once that it offers more devices than it may list.
    bool refusalLogged = false;
    // Addresses of the hub's devices that are not listed (ascending, at most
    // Mirror::maxUnlistedCounted), and how many of them the log last reported.
    std::vector<uint32_t> unlisted;
    std::size_t unlistedLogged = 0;
    // Deferred use requests of this hub in the pending-use list.
    std::size_t pendingUses = 0;
    bool deferRefusalLogged = false;
};

// What a text needs of one live hub, taken under the mirror lock in one step.
struct HubSnapshot {
    uint16_t hubSlot = 0;
    ConnectionEvent hub;
    std::vector<MirrorEntry::Device> devices; // newest first
};

class Mirror {
public:
    static constexpr int slotCount = 512;
    // The most devices one hub may list: far more than a hub has ports for (one
    // USB bus addresses at most 127 devices), few enough that the LIST of every
    // slot at this bound fits the command channel's reply limit (see ListText).
    static constexpr std::size_t maxDevicesPerHub = 256;
    // Beyond that bound a hub may list devices that this client uses, so that
    // each can be released: at most as many as the bridge can attach at once.
    static constexpr std::size_t maxInUsePastBound = 251;
    // The most unlisted devices of one hub that are counted one by one; past
    // it the log says "or more".
    static constexpr std::size_t maxUnlistedCounted = 4096;
    // The most device names that the line of a closed hub names.
    static constexpr std::size_t maxNamesLogged = 16;
    // The most deferred use requests of one hub that wait at a time: one for
    // each device it may list.
    static constexpr std::size_t maxPendingUsesPerHub = maxDevicesPerHub;
    using Entries = std::array<MirrorEntry, slotCount>;

    // Slots a hub can hold: the connection manager hands out 1..511.
    static bool isHubSlot(long long slot) { return slot >= 1 && slot < slotCount; }

    Mirror() = default;
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    // Main thread. Stores the snapshot while the hub is connecting or started;
    // on any other state removes the hub, its devices and its deferred use
    // requests, and logs the devices this client used on it and how many of
    // its devices were not listed. Events for slots outside 1..511 are ignored.
    void handleConnectionStateChange(const ConnectionEvent& event);

    // Main thread. Adds, updates (in place) or, for flags 0, removes the device;
    // the cost does not grow with the hub's list. Updates for a slot without a
    // live hub are ignored. A new device of a hub that lists maxDevicesPerHub
    // already is refused (not listed), unless this client uses it and the hub
    // lists fewer than maxInUsePastBound more. The first refusal of each hub
    // connection is logged, then the count of unlisted devices each time it
    // has doubled.
    // Returns true when the device is in the mirror after the update (the
    // caller then evaluates auto-use when bit 0 of its flags is set).
    bool handleDeviceChange(const DeviceEvent& event);

    // Main thread. Appends a deferred use request. A request for a slot without a
    // live hub is dropped: it could otherwise be taken by a later hub in that slot.
    // So is one of a hub that has maxPendingUsesPerHub waiting, with one warning
    // per hub connection.
    void handleDeferUseDevice(const QualifiedAddressEvent& event);

    // Main thread. Removes the first deferred request for the device and posts
    // ThreadEventId::UseDevice for it; returns whether there was one. Costs
    // nothing that grows with the list when the device has none.
    bool drainPendingUse(uint32_t deviceAddress, uint16_t hubSlot);

    // Any thread. The first slot whose hub reports serverHost equal to name
    // without regard to case, or -1. An empty name never matches.
    int findHubSlotByName(const wxString& name) const;

    // Any thread. Copies of a slot's hub and of one of its devices (the device
    // only while its hub is live).
    std::optional<ConnectionEvent> hub(long long hubSlot) const;
    std::optional<DeviceEvent> findDevice(long long hubSlot, uint32_t deviceAddress) const;

    // Any thread. Runs read over all entries as one step under the mirror lock.
    void read(const std::function<void(const Entries&)>& reader) const;

    // Any thread. Every live hub with its devices, slots ascending, taken as one
    // step; the lock is held only while the hub snapshots and device pointers
    // are copied.
    std::vector<HubSnapshot> snapshot() const;
    // Any thread. The hub of a slot and one of its devices, taken as one step;
    // none when the slot has no live hub or the hub no such device.
    std::optional<std::pair<ConnectionEvent, MirrorEntry::Device>> findWithHub(long long hubSlot,
                                                                               uint32_t deviceAddress) const;

    // How many of a slot's devices are not listed now (counted up to maxUnlistedCounted).
    std::size_t unlistedCount(long long hubSlot) const;

    // "<name> (<host>:<port>)", the hub as LIST shows it.
    static wxString hubLabel(const ConnectionEvent& hub);

    // The device with that address in an entry's list, or null.
    static const MirrorEntry::Device* findIn(const MirrorEntry& entry, uint16_t hubSlot, uint32_t deviceAddress);

    // Copy of the deferred use requests, oldest first.
    std::list<QualifiedAddressEvent> pendingUses() const;

private:
    mutable wxMutex mirrorLock;
    Entries mirror;
    std::list<QualifiedAddressEvent> pendingUseList;
    // How many entries of pendingUseList each device (slot << 32 | address) has.
    std::unordered_map<uint64_t, std::size_t> pendingCounts;
};
