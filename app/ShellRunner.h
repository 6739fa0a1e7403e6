#pragma once

// The seam to the shell and to the wall clock's sleep, so that the collection
// of the driver log can be tested without a shell and without waiting.

#include <wx/string.h>

class ShellRunner {
public:
    virtual ~ShellRunner() = default;
    // Runs one command line with /bin/sh; the exit status is not reported.
    virtual void run(const wxString& command) = 0;
    virtual void sleepSeconds(int seconds) = 0;
};
