#pragma once

#include "usb/ModulePlatform.h"

#include <string>
#include <utility>

// The real platform of the module loader: the file system, child processes
// (posix_spawn, waited for through a pidfd), the init_module system call and
// the process's platform record.
//
// A platform made with kernelChanges false never changes the kernel: it runs
// no command and init_module fails with EPERM. The client uses it when a test
// has pointed the driver directory elsewhere, so that no test loads a module.
// A test may name a stand-in program (commandStandIn), which is then run in
// place of each command's program, with the command's arguments.
class LinuxModulePlatform : public ModulePlatform {
public:
    explicit LinuxModulePlatform(bool kernelChanges = true, std::string commandStandIn = {})
        : kernelChanges_(kernelChanges), commandStandIn_(std::move(commandStandIn))
    {
    }

    bool directoryExists(const wxString& path) override;
    bool pathExists(const wxString& path) override;
    int runCommand(const wxString& command, std::chrono::milliseconds limit, int stopFd) override;
    FileImage readFile(const wxString& path, size_t maxBytes) override;
    long initModule(const std::vector<char>& image, const char* parameters, int& error) override;
    wxString kernelRelease() override;
    bool isAndroid() override;

private:
    const bool kernelChanges_;
    const std::string commandStandIn_;
};
