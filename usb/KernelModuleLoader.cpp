#include "usb/KernelModuleLoader.h"

#include "usb/LinuxModulePlatform.h"

#include <wx/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* const driverEnvironment = "TAZ_VHCI_DRIVER_DIR";

// Shows the text to the user, then writes it as an error record of the named operation.
void reportFailure(const KernelModuleLoader::Reporter& report, const char* function, const wxString& text)
{
    if (report)
        report(text);
    wxLogger(wxLOG_Error, __FILE__, __LINE__, function, "LinuxClientDriver").Log("%s", text);
}

wxString systemText(int error) { return wxString(std::strerror(error), wxConvLibc); }

bool overriddenDriverDirectory()
{
    const char* overridden = std::getenv(driverEnvironment);
    return overridden != nullptr && *overridden != '\0';
}

} // namespace

KernelModuleLoader::KernelModuleLoader()
    : KernelModuleLoader(overriddenDriverDirectory() ? LinuxModulePlatform::withoutKernelChanges()
                                                     : LinuxModulePlatform::instance(),
                         defaultDriverDirectory())
{
}

KernelModuleLoader::KernelModuleLoader(ModulePlatform& platform, const wxString& driverDirectory)
    : platform_(platform), driverDirectory_(driverDirectory)
{
}

wxString KernelModuleLoader::defaultDriverDirectory()
{
    if (overriddenDriverDirectory())
        return wxString::FromUTF8(std::getenv(driverEnvironment));
    return "/sys/bus/platform/drivers/vhci_hcd";
}

bool KernelModuleLoader::loadDrivers(const Reporter& report)
{
    if (platform_.directoryExists(driverDirectory_))
        return true;
    if (!platform_.isAndroid()) {
        // Its exit status says nothing the directory does not.
        platform_.runCommand("modprobe vhci_hcd");
        if (platform_.directoryExists(driverDirectory_))
            return true;
    }
    for (const ModuleFiles& files : moduleSearchList(platform_.kernelRelease())) {
        if (!platform_.pathExists(files.core) || !platform_.pathExists(files.vhci))
            continue;
        if (!loadModule(files.core, report))
            return false;
        if (!loadModule(files.vhci, report))
            return false;
        return platform_.directoryExists(driverDirectory_);
    }
    return false;
}

bool KernelModuleLoader::grabFile(const wxString& path, const Reporter& report, std::vector<char>& image)
{
    ModulePlatform::FileImage file = platform_.readFile(path, maxModuleBytes);
    using Outcome = ModulePlatform::FileImage::Outcome;
    const long error = file.error;
    switch (file.outcome) {
    case Outcome::Read:
        image = std::move(file.bytes);
        return true;
    case Outcome::OpenFailed:
        reportFailure(report, "grab_file",
                      wxString::Format("Failed to load driver %s, %li (%s)", path, error, systemText(file.error)));
        break;
    case Outcome::Empty:
        reportFailure(report, "grab_file", wxString::Format("Error, zero byte %s, its probably corrupt", path));
        break;
    case Outcome::TooLarge:
        reportFailure(report, "grab_file",
                      wxString::Format("Error, %s is %lld bytes, too large for a driver", path, file.size));
        break;
    case Outcome::NoMemory:
        reportFailure(report, "grab_file", wxString::Format("Failed to allocate memory to load driver %s", path));
        break;
    case Outcome::ReadFailed:
        reportFailure(report, "grab_file", wxString::Format("Failed to read entire driver %s, %li (%s)", path, error,
                                                            systemText(file.error)));
        break;
    }
    reportFailure(report, "grab_file", wxString::Format("Cannot read '%s': %s", path, systemText(file.error)));
    return false;
}

bool KernelModuleLoader::loadModule(const wxString& path, const Reporter& report)
{
    std::vector<char> image;
    if (!grabFile(path, report, image))
        return false;
    int error = 0;
    const long result = platform_.initModule(image, "", error);
    // A module the kernel already holds is as good as one loaded now.
    if (result != 0 && error != EEXIST) {
        reportFailure(report, "loadModule",
                      wxString::Format("init_module error inserting '%s': %li %s. Your kernel probably was not "
                                       "compiled with dynamic module loading functionality",
                                       path, result, moduleErrorText(error)));
        return false;
    }
    return true;
}

wxString KernelModuleLoader::getDriversUnavailableText()
{
    return "USBIP client drivers are not available, you will have to compile/install your own from the linux "
           "kernel source";
}

std::vector<KernelModuleLoader::ModuleFiles> KernelModuleLoader::moduleSearchList(const wxString& kernelRelease)
{
    std::vector<ModuleFiles> list;
    const auto add = [&list](const wxString& directory, const char* extension) {
        list.push_back({directory + "usbip-core" + extension, directory + "vhci-hcd" + extension});
    };
    add("", ".ko");
    add("", ".o");
    const bool safeRelease = !kernelRelease.empty() && kernelRelease != "." && kernelRelease != ".." &&
                             !kernelRelease.Contains("/");
    if (safeRelease) {
        // Since Linux 3.17 the modules live under drivers/usb, before in staging.
        const wxString modules = "/lib/modules/" + kernelRelease + "/kernel/drivers/";
        add(modules + "usb/usbip/", ".ko");
        add(modules + "usb/usbip/", ".o");
        add(modules + "staging/usbip/", ".ko");
        add(modules + "staging/usbip/", ".o");
    }
    add("/system/lib/modules/", ".ko");
    add("/system/lib/modules/", ".o");
    return list;
}

wxString KernelModuleLoader::moduleErrorText(int error)
{
    switch (error) {
    case ENOENT:
        return "Unknown symbol in module";
    case ESRCH:
        return "Module has wrong symbol version";
    case ENOEXEC:
        return "Invalid module format";
    case EINVAL:
        return "Invalid parameters";
    default:
        return systemText(error);
    }
}
