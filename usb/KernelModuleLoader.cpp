#include "usb/KernelModuleLoader.h"

#include "usb/LinuxModulePlatform.h"

#include <cstdlib>

KernelModuleLoader::KernelModuleLoader() : KernelModuleLoader(LinuxModulePlatform::instance(), defaultDriverDirectory())
{
}

KernelModuleLoader::KernelModuleLoader(ModulePlatform& platform, const wxString& driverDirectory)
    : platform_(platform), driverDirectory_(driverDirectory)
{
}

wxString KernelModuleLoader::defaultDriverDirectory()
{
    const char* overridden = std::getenv("TAZ_VHCI_DRIVER_DIR");
    if (overridden != nullptr && *overridden != '\0')
        return wxString::FromUTF8(overridden);
    return "/sys/bus/platform/drivers/vhci_hcd";
}

bool KernelModuleLoader::loadDrivers(const Reporter&)
{
    if (platform_.directoryExists(driverDirectory_))
        return true;
    // Loading the modules (modprobe, then the module files) is not built yet:
    // without the driver the check fails.
    return false;
}

wxString KernelModuleLoader::getDriversUnavailableText()
{
    return "USBIP client drivers are not available, you will have to compile/install your own from the linux "
           "kernel source";
}
