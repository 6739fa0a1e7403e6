#include "usb/LinuxModulePlatform.h"

#include <wx/filename.h>

LinuxModulePlatform& LinuxModulePlatform::instance()
{
    static LinuxModulePlatform platform;
    return platform;
}

bool LinuxModulePlatform::directoryExists(const wxString& path) { return wxFileName::DirExists(path); }
