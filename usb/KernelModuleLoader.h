#pragma once

// Makes sure the kernel's USB/IP virtual host controller driver (vhci_hcd) is
// registered before the client starts: through "modprobe vhci_hcd", else by
// loading the usbip-core and vhci-hcd module files itself. Runs once, on the
// main thread, during start-up; keeps no state between calls.

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

class ModulePlatform;

class KernelModuleLoader {
public:
    // Shows a text to the user (the application's response output).
    using Reporter = std::function<void(const wxString&)>;

    // One place where both module files may lie.
    struct ModuleFiles {
        wxString core; // usbip-core
        wxString vhci; // vhci-hcd
    };

    // Largest module file read into memory.
    static constexpr size_t maxModuleBytes = 64u * 1024u * 1024u;

    // The directory whose presence means the driver is registered.
    static constexpr const char* driverDirectory = "/sys/bus/platform/drivers/vhci_hcd";

    // How long "modprobe vhci_hcd" may take: well inside the service's start
    // time-out, so that a start whose modprobe hangs ends with a status.
    static constexpr std::chrono::milliseconds modprobeTimeLimit{10000};

    // driverDirectory: the directory to watch (the one above, or a test's
    // stand-in). stopFd: readable once the start is to end (the SIGTERM
    // pipe), or negative.
    KernelModuleLoader(ModulePlatform& platform, const wxString& driverDirectory, int stopFd = -1,
                       std::chrono::milliseconds modprobeLimit = modprobeTimeLimit);

    static bool needsDriverLoad() { return true; }

    // True when the driver is registered at the end; failures are reported
    // through report and the error log, and when no place held both module
    // files, what was tried (noDriverText).
    bool loadDrivers(const Reporter& report);
    // True when the last loadDrivers ended early because a stop was asked;
    // nothing was reported then.
    bool stopped() const { return stopped_; }

    // Reads the module file at the path and hands it to the kernel; true when
    // the kernel accepted it or already holds it (EEXIST). Failures are reported.
    bool loadModule(const wxString& path, const Reporter& report);

    static wxString getDriversUnavailableText();

    // The places searched, in order. A kernel release that could name another
    // directory (empty, ".", "..", or holding '/') leaves out the places under
    // /lib/modules.
    static std::vector<ModuleFiles> moduleSearchList(const wxString& kernelRelease);

    // The text for the error number of a failed init_module.
    static wxString moduleErrorText(int error);

private:
    // What was tried when no row of the search list held both files, and what
    // the user can do. modprobeStatus: the exit status of "modprobe vhci_hcd",
    // or ModulePlatform::commandNotRun (also on Android, where it is not run).
    static wxString noDriverText(bool android, int modprobeStatus, const wxString& kernelRelease,
                                 const std::vector<ModuleFiles>& searchList);

    // Reads the module file whole; false (reported) when it cannot.
    bool grabFile(const wxString& path, const Reporter& report, std::vector<char>& image);

    ModulePlatform& platform_;
    wxString driverDirectory_;
    int stopFd_;
    std::chrono::milliseconds modprobeLimit_;
    bool stopped_ = false;
};
