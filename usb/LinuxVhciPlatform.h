#pragma once

#include "usb/VhciPlatform.h"

// The real controller: the sysfs files of vhci_hcd, and system() for the
// debug marker. Stateless; any thread.
class LinuxVhciPlatform : public VhciPlatform {
public:
    static constexpr const char* statusPath = "/sys/devices/platform/vhci_hcd/status";
    static constexpr const char* attachPath = "/sys/devices/platform/vhci_hcd/attach";
    static constexpr const char* detachPath = "/sys/devices/platform/vhci_hcd/detach";

    Io readStatus(std::string* text, size_t maxBytes) override;
    Io writeAttach(const std::string& line) override;
    Io writeDetach(const std::string& line) override;
    void setDebugLevel(bool debugOn, const wxString& marker) override;

    // The shell command of setDebugLevel. Characters that the shell would read
    // inside double quotes (" \ $ `) are left out of the marker.
    static std::string debugCommand(bool debugOn, const wxString& marker);

private:
    static Io writeFile(const char* path, const std::string& line);
};
