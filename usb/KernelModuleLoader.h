#pragma once

// Makes sure the kernel's USB/IP virtual host controller driver (vhci_hcd) is
// registered before the client starts. Runs once, on the main thread, during
// start-up; keeps no state between calls.

#include <wx/string.h>

#include <functional>

class ModulePlatform;

class KernelModuleLoader {
public:
    // Shows a text to the user (the application's response output).
    using Reporter = std::function<void(const wxString&)>;

    // The real platform and driver directory.
    KernelModuleLoader();
    KernelModuleLoader(ModulePlatform& platform, const wxString& driverDirectory);

    // The directory whose presence means the driver is registered. The
    // environment variable TAZ_VHCI_DRIVER_DIR, when set, names another one
    // (tests point it at a fake).
    static wxString defaultDriverDirectory();

    static bool needsDriverLoad() { return true; }

    // True when the driver is registered at the end; failures are reported.
    bool loadDrivers(const Reporter& report);

    static wxString getDriversUnavailableText();

private:
    ModulePlatform& platform_;
    wxString driverDirectory_;
};
