#pragma once

#include "usb/VhciPlatform.h"

// The real controller: the sysfs files of vhci_hcd, and system() for the
// debug marker. Stateless; any thread.
//
// The files are those of the first controller directory under the root that
// holds a status file: vhci_hcd.0 since Linux 4.9 (vhci_hcd.1 ... hold none),
// vhci_hcd before. Its status files list the ports of every controller under
// the numbers that its attach and detach files take.
class LinuxVhciPlatform : public VhciPlatform {
public:
    static constexpr const char* defaultRoot = "/sys/devices/platform";
    // Largest status text read.
    static constexpr size_t maxStatusBytes = 64u * 1024u;

    explicit LinuxVhciPlatform(const std::string& root = defaultRoot);

    Io readStatus(std::vector<std::string>* texts) override;
    Io writeAttach(const std::string& line) override;
    Io writeDetach(const std::string& line) override;
    void setDebugLevel(bool debugOn, const wxString& marker) override;

    // The controller directory whose files are used, or "" when there is none.
    std::string controllerDirectory() const;
    // The names of its status files in order: status, status.1, status.2, ...
    static std::vector<std::string> statusFileNames(const std::string& directory);

    // The shell command of setDebugLevel. Characters that the shell would read
    // inside double quotes (" \ $ `) are left out of the marker.
    static std::string debugCommand(bool debugOn, const wxString& marker);

private:
    Io writeFile(const char* name, const std::string& line) const;

    const std::string root;
};
