#include "usb/KernelModuleLoader.h"

#include "usb/ModulePlatform.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Shows the text to the user, then writes it as an error record of the named operation.
void reportFailure(const KernelModuleLoader::Reporter& report, const char* function, const wxString& text)
{
    if (report)
        report(text);
    wxLogger(wxLOG_Error, __FILE__, __LINE__, function, "LinuxClientDriver").Log("%s", text);
}

wxString systemText(int error) { return wxString(std::strerror(error), wxConvLibc); }

} // namespace

KernelModuleLoader::KernelModuleLoader(ModulePlatform& platform, const wxString& driverDirectory, int stopFd,
                                       std::chrono::milliseconds modprobeLimit)
    : platform_(platform), driverDirectory_(driverDirectory), stopFd_(stopFd), modprobeLimit_(modprobeLimit)
{
}

bool KernelModuleLoader::loadDrivers(const Reporter& report)
{
    stopped_ = false;
    if (platform_.directoryExists(driverDirectory_))
        return true;
    const bool android = platform_.isAndroid();
    int modprobeStatus = ModulePlatform::commandNotRun;
    if (!android) {
        // Only the directory decides; the status goes into the report below.
        modprobeStatus = platform_.runCommand("modprobe vhci_hcd", modprobeLimit_, stopFd_);
        if (modprobeStatus == ModulePlatform::commandStopped) {
            stopped_ = true;
            return false;
        }
        if (platform_.directoryExists(driverDirectory_))
            return true;
        if (modprobeStatus == ModulePlatform::commandTimedOut) {
            // The kernel's module loading is likely stuck: a load of our own
            // could hang the same way, beyond any limit.
            reportFailure(report, "loadDrivers",
                          wxString::Format("No USB/IP driver (vhci_hcd) could be loaded: \"modprobe vhci_hcd\" did "
                                           "not end within %g s and was stopped. What you can do: run "
                                           "\"modprobe vhci_hcd\" by hand to see where it hangs, then start the "
                                           "client again.",
                                           static_cast<double>(modprobeLimit_.count()) / 1000));
            return false;
        }
    }
    const wxString release = platform_.kernelRelease();
    const std::vector<ModuleFiles> searchList = moduleSearchList(release);
    for (const ModuleFiles& files : searchList) {
        if (!platform_.pathExists(files.core) || !platform_.pathExists(files.vhci))
            continue;
        if (!loadModule(files.core, report))
            return false;
        if (!loadModule(files.vhci, report))
            return false;
        return platform_.directoryExists(driverDirectory_);
    }
    reportFailure(report, "loadDrivers", noDriverText(android, modprobeStatus, release, searchList));
    return false;
}

wxString KernelModuleLoader::noDriverText(bool android, int modprobeStatus, const wxString& kernelRelease,
                                          const std::vector<ModuleFiles>& searchList)
{
    wxString text = "No USB/IP driver (vhci_hcd) could be loaded. Tried:\n";
    if (!android) {
        text += "- \"modprobe vhci_hcd\": ";
        if (modprobeStatus == ModulePlatform::commandNotRun)
            text += "modprobe could not be run (it comes with the kmod package)\n";
        else if (modprobeStatus == 0)
            text += "it ended without error, but vhci_hcd did not appear\n";
        else
            text += wxString::Format("it ended with status %d\n", modprobeStatus);
    }
    // The folders of the search list, each once, in the order searched.
    std::vector<wxString> folders;
    for (const ModuleFiles& files : searchList) {
        const wxString folder =
            files.core.Contains("/") ? files.core.BeforeLast('/') : wxString("the working directory");
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    text += "- the module files usbip-core and vhci-hcd (.ko or .o) in ";
    for (size_t i = 0; i < folders.size(); ++i)
        text += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    text += ": no folder holds both\n";
    const bool releaseSearched = std::any_of(searchList.begin(), searchList.end(),
                                             [](const ModuleFiles& files) { return files.core.StartsWith("/lib/"); });
    if (!releaseSearched)
        text += "- not /lib/modules: the running kernel's release is not known\n";
    const wxString modulesPackage =
        releaseSearched ? "linux-image-" + kernelRelease : wxString("linux-image-$(uname -r)");
    text += wxString::Format("What you can do: install kmod and the modules of the running kernel (on Debian: "
                             "apt-get install kmod %s), run \"modprobe vhci_hcd\" and start the client again; "
                             "in a container, load vhci_hcd on the host.",
                             modulesPackage);
    return text;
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
    // The advice is in the report that precedes it: what to install, or why the kernel refused.
    return "USBIP client drivers are not available";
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
