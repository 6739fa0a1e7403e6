#pragma once

// ShellRunner over system(3), posix_spawn and wxSleep. Blocks the calling thread.

#include "app/ShellRunner.h"

class SystemShellRunner : public ShellRunner {
public:
    void run(const wxString& command) override;
    bool runWithOutput(const wxString& command, int outputFd) override;
    void sleepSeconds(int seconds) override;
};
