#pragma once

#include "usb/ModulePlatform.h"

// The real platform of the module loader: the file system, wxExecute, the
// init_module system call and the process's platform record.
//
// A platform made with kernelChanges false never changes the kernel: it runs
// no command and init_module fails with EPERM. The client uses it when a test
// has pointed the driver directory elsewhere, so that no test loads a module.
class LinuxModulePlatform : public ModulePlatform {
public:
    explicit LinuxModulePlatform(bool kernelChanges = true) : kernelChanges_(kernelChanges) {}

    bool directoryExists(const wxString& path) override;
    bool pathExists(const wxString& path) override;
    int runCommand(const wxString& command) override;
    FileImage readFile(const wxString& path, size_t maxBytes) override;
    long initModule(const std::vector<char>& image, const char* parameters, int& error) override;
    wxString kernelRelease() override;
    bool isAndroid() override;

private:
    const bool kernelChanges_;
};
