#pragma once

// What the kernel-module check needs of the platform, as one small seam: the
// real one asks the file system, tests put a double in its place.

#include <wx/string.h>

class ModulePlatform {
public:
    virtual ~ModulePlatform() = default;
    // True when the directory at the path exists.
    virtual bool directoryExists(const wxString& path) = 0;
};
