#pragma once

#include "usb/ModulePlatform.h"

// The real platform of the module check.
class LinuxModulePlatform : public ModulePlatform {
public:
    static LinuxModulePlatform& instance();

    bool directoryExists(const wxString& path) override;
};
