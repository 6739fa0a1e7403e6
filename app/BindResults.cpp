#include "app/BindResults.h"

#include "app/AutoUsePolicy.h"
#include "core/Configuration.h"
#include "core/EventBus.h"
#include "app/Mirror.h"

#include <wx/defs.h>
#include <wx/fileconf.h>

#include <array>
#include <memory>
#include <optional>

const char* const BindResults::errorSharingFormat = "There was a error sharing this device.%s";
const char* const BindResults::notAuthorizedText = "You are not authorized to access this device.";
const char* const BindResults::askIgnoreFormat =
    "Ignore all devices with VendorId/ProductId of 0x%04x/0x%04x on this server?";

namespace {

// Index into the five keys of a device (on port, device, port, hub, all).
enum { OnPort = 0, Device = 1, Port = 2, Hub = 3, All = 4 };

// Keys in the order in which they are read and switched off.
constexpr std::array<int, 5> clearOrder = {All, Hub, OnPort, Device, Port};

wxString noteFor(const std::array<bool, 5>& on)
{
    if (on[OnPort])
        return "\n(Auto-sharing now off for this device/port)";
    if (on[Device])
        return "\n(Auto-sharing now off for this device)";
    if (on[Port])
        return "\n(Auto-sharing now off for this port)";
    if (on[Hub])
        return "\n(Auto-sharing now off for this hub)";
    if (on[All])
        return "\n(Auto-sharing all is now off)";
    return wxString();
}

} // namespace

BindResults::BindResults(Mirror& mirror, Configuration* config, AskQuestion askQuestion)
    : mirror_(mirror), config_(config), askQuestion_(std::move(askQuestion))
{
}

void BindResults::handleBindAck(const BindAckEvent& event)
{
    if (event.resultCode == Bound)
        return;

    std::array<bool, 5> on{};
    std::optional<DeviceEvent> device;
    if (event.deviceAddress != 0)
        device = mirror_.findDevice(event.hubSlot, event.deviceAddress);
    if (device) {
        const auto keys = AutoUsePolicy::deviceKeys(device->serverIdentity, device->productId, device->vendorId,
                                                    device->deviceAddress);
        config_->withLock([&](wxFileConfig& config) {
            bool any = false;
            for (int index : clearOrder) {
                wxString value;
                on[index] = AutoUsePolicy::isAutoShareKey(keys[index]) && config.Read(keys[index], &value) &&
                            value == "1";
                any = any || on[index];
            }
            if (!any)
                return;
            for (int index : clearOrder) {
                if (AutoUsePolicy::isAutoShareKey(keys[index]))
                    config.Write(keys[index], wxString("0"));
            }
            config.Flush(false);
        });
    }

    switch (event.resultCode) {
    case SharingError:
        EventBus::post(ThreadEventId::DisplayMessageBox,
                       std::make_unique<MessageBoxEvent>(wxString::Format(errorSharingFormat, noteFor(on)),
                                                         wxOK | wxICON_ERROR));
        break;
    case NotAuthorized:
        EventBus::post(ThreadEventId::DisplayMessageBox,
                       std::make_unique<MessageBoxEvent>(notAuthorizedText, wxOK | wxICON_ERROR));
        break;
    case PasswordNeeded: {
        auto request = std::make_unique<RequestDevicePasswordPayload>();
        request->deviceAddress = event.deviceAddress;
        request->hubSlot = event.hubSlot;
        EventBus::post(ThreadEventId::RequestDevicePassword, std::move(request));
        break;
    }
    default:
        break;
    }
}

void BindResults::handleAskIgnoreDevice(const IgnoreDeviceEvent& event)
{
    // The answer goes to the protocol handler of a hub slot; there is none outside 1..511.
    if (!Mirror::isHubSlot(event.hubSlot))
        return;
    const wxString question =
        wxString::Format(askIgnoreFormat, static_cast<unsigned>(event.vendorId), static_cast<unsigned>(event.productId));
    if (askQuestion_(question) != wxYES)
        return;
    auto ignore = std::make_unique<IgnoreDeviceEvent>();
    ignore->vendorId = event.vendorId;
    ignore->productId = event.productId;
    ignore->hubSlot = event.hubSlot;
    EventBus::post(ThreadEventId::IgnoreDevice, std::move(ignore));
}
