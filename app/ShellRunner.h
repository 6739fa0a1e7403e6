#pragma once

// The seam to the shell and to the wall clock's sleep, so that the collection
// of the driver log can be tested without a shell and without waiting.

#include <wx/string.h>

class ShellRunner {
public:
    virtual ~ShellRunner() = default;
    // Runs one command line with /bin/sh; the exit status is not reported.
    virtual void run(const wxString& command) = 0;
    // Runs one command line with /bin/sh, its standard output going to
    // outputFd (never a redirection to a name); false when it could not be run.
    virtual bool runWithOutput(const wxString& command, int outputFd) = 0;
    virtual void sleepSeconds(int seconds) = 0;
};
