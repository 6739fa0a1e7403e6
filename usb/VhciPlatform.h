#pragma once

// What the bridge needs of the kernel's USB/IP virtual host controller
// (vhci_hcd) and of the system around it, as one small seam: the status texts
// with the ports (one per controller, see VhciStatus.h), the attach and detach
// files that take those ports' numbers, and the debug marker that also switches
// the kernel's usbfs snooping. Which files these are is the platform's
// business. LinuxVhciPlatform is the real one; tools/fakevhci has an
// in-process kernel for tests.

#include <wx/string.h>

#include <string>
#include <vector>

class VhciPlatform {
public:
    // The outcome of one file operation.
    struct Io {
        enum class Outcome {
            Done,
            OpenFailed, // the file could not be opened; error says why
            IoFailed,   // the read or write failed or moved nothing; error says why (may be 0)
        };
        Outcome outcome = Outcome::Done;
        int error = 0;
        bool ok() const { return outcome == Outcome::Done; }
    };

    virtual ~VhciPlatform() = default;

    // Reads every status text of the controller, in order (status, status.1,
    // ...). OpenFailed when there is no controller.
    virtual Io readStatus(std::vector<std::string>* texts) = 0;
    // Writes the line (no line end) into the attach file. The socket named in it
    // is taken over by the controller, which keeps its own reference.
    virtual Io writeAttach(const std::string& line) = 0;
    // Writes the line (no line end) into the detach file.
    virtual Io writeDetach(const std::string& line) = 0;
    // Writes the marker line into the system log and switches usbfs snooping.
    // The outcome is not reported.
    virtual void setDebugLevel(bool debugOn, const wxString& marker) = 0;
};
