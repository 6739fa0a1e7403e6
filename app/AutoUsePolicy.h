#pragma once

// Automatic use of devices and the user's use and stop requests. The marks
// live in the configuration group /AutoShare at five levels per device: on
// port, device, port, hub and all; exactly "1" means on.
//
// Threads and locks: every member runs on the main thread. The mirror is read
// through its own copying accessors first; configuration keys are read and
// written afterwards through Configuration (its lock), never while the mirror
// lock is held by this class, and the mirror is never read under the
// configuration lock. Events are posted through EventBus.
//
// A device that auto-use has requested is not requested again by its updates
// until the request is answered: the hub grants or refuses it (BindAck),
// defers it, reports the device gone, or the hub goes. A hub that never
// answers keeps its device marked for as long as it is connected.

#include "core/EventPayloads.h"
#include "core/ThreadEventId.h"

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_set>

class Configuration;
class Mirror;

class AutoUsePolicy {
public:
    // What the application provides.
    struct Hooks {
        std::function<bool()> hasClientDriver;
        std::function<void()> startClientDriver;
        std::function<bool()> admin;
        std::function<bool()> daemon;
    };

    AutoUsePolicy(Mirror& mirror, Configuration* config, Hooks hooks);

    // Writes "0" when the key holds exactly "1", otherwise "1", flushes and
    // returns the new value. Empty (and nothing written) for a key that would
    // leave /AutoShare.
    wxString toggleConfigValue(const wxString& key);

    // id is one of ToggleAutoUseDevicePort, ToggleAutoUseDevice, ToggleAutoUsePort.
    void postToggleAutoUse(uint32_t deviceAddress, uint16_t hubSlot, ThreadEventId id);

    // Every one of the device's five keys that holds "1" becomes "0".
    void clearAutoUseKeys(const wxString& serverIdentity, uint16_t productId, uint16_t vendorId,
                          uint32_t deviceAddress);

    // For a device update with bit 0 of its flags set, after the mirror took it:
    // requests the device when one of its keys is on and no request of
    // auto-use for it waits for its answer, else drains its deferred use
    // request.
    void evaluateAutoUse(const DeviceEvent& device);

    // What ends a request on its way: the hub's answer, its deferral, the
    // device leaving the mirror (an update that the mirror did not keep), the
    // hub's connection other than bound.
    void handleBindAck(const BindAckEvent& event);
    void handleDeferUseDevice(const QualifiedAddressEvent& event);
    void handleDeviceGone(uint32_t deviceAddress, uint16_t hubSlot);
    void handleConnectionStateChange(const ConnectionEvent& event);
    // Auto-use has requested the device and has had no answer yet.
    bool requestPending(uint32_t deviceAddress, uint16_t hubSlot) const;

    void handleToggleAutoUseAll();
    void handleAutoUseHub(const HostPortEvent& event);
    void handleToggleAutoUseHub(const wxString& serverIdentity);
    void handleAutoUseDevicePort(const QualifiedAddressEvent& event);
    void handleAutoUseDevice(const QualifiedAddressEvent& event);
    void handleAutoUsePort(const QualifiedAddressEvent& event);
    void handleToggleAutoUseDevicePort(const ToggleAutoUseEvent& event);
    void handleToggleAutoUseDevice(const ToggleAutoUseEvent& event);
    void handleToggleAutoUsePort(const ToggleAutoUseEvent& event);
    void handleUseDevice(const QualifiedAddressEvent& event);
    void handleStopUsingDevice(const QualifiedAddressEvent& event);

    // The one builder of auto-use keys, for every reader and writer of them:
    // the five keys of a device in the order on port, device, port, hub, all,
    // and a hub's key. A key that would leave /AutoShare (see isAutoShareKey)
    // is the empty text, which no caller reads or writes.
    static std::array<wxString, 5> deviceKeys(const wxString& serverIdentity, uint16_t productId, uint16_t vendorId,
                                              uint32_t deviceAddress);
    static wxString hubKey(const wxString& serverIdentity);
    // A key stays inside /AutoShare: one non-empty entry name, no further path
    // ("/", "." or ".."), no control character, trailing blank or leading "!"
    // (which the file would not keep as they are), which an identity from a hub
    // could otherwise bring in.
    static bool isAutoShareKey(const wxString& key);
    // Bit 1 of the device flags keeps a device out of the requests of a toggle.
    static bool excludedFromToggles(uint8_t deviceFlags) { return (deviceFlags & 0x2) != 0; }
    static bool requestsEvaluation(uint8_t deviceFlags) { return (deviceFlags & 0x1) != 0; }

private:
    // Which of the three device-level keys a toggle turns.
    enum KeyIndex { OnPortKey = 0, DeviceKey = 1, PortKey = 2, HubKey = 3, AllKey = 4 };
    void toggleDeviceKey(const ToggleAutoUseEvent& event, KeyIndex own);
    // Posts UseDevice for every device with bit 1 clear on every live hub that
    // accepts the hub's identity.
    void requestDevicesOfHubs(const std::function<bool(const ConnectionEvent&)>& accept);
    // Posts UseDevice and marks the request as on its way.
    void postUse(uint32_t deviceAddress, uint16_t hubSlot);
    static uint64_t requestKey(uint32_t deviceAddress, uint16_t hubSlot)
    {
        return (static_cast<uint64_t>(hubSlot) << 32) | deviceAddress;
    }

    Mirror& mirror_;
    Configuration* config_;
    Hooks hooks_;
    // Requests of auto-use and of the toggles not yet answered, by hub slot and
    // device address; only devices that the mirror holds are requested, so
    // this holds no more than the mirror does.
    std::unordered_set<uint64_t> requested_;
};
