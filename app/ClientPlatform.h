#pragma once

// What the client drives outside its own process: the kernel's USB/IP host
// controller, the kernel module calls and the driver's directory, the system
// log and the shell. main builds one and hands it down; nothing below chooses
// a stand-in for itself.

#include <wx/string.h>

#include <memory>
#include <string>

class ModulePlatform;
class ShellRunner;
class SystemLog;
class VhciPlatform;

struct ClientPlatform {
    std::unique_ptr<VhciPlatform> controller;
    std::unique_ptr<ModulePlatform> modules;
    // Present once the kernel's driver is registered.
    wxString driverDirectory;
    std::unique_ptr<SystemLog> systemLog;
    std::unique_ptr<ShellRunner> shell;

    ClientPlatform();
    ClientPlatform(ClientPlatform&&) noexcept;
    ClientPlatform& operator=(ClientPlatform&&) noexcept;
    ~ClientPlatform();

    // The real machine, with the stand-ins the tests may name: a non-empty
    // vhciSocket puts the controller behind that local socket; a non-empty
    // driverDirectory replaces the driver's directory, and then the module
    // calls never change the kernel, and a non-empty modprobe names the
    // program run in place of modprobe (nothing is run without it).
    static ClientPlatform choose(const std::string& vhciSocket, const std::string& driverDirectory,
                                 const std::string& modprobe = {});
};
