#pragma once

// ShellRunner over system(3) and wxSleep. Blocks the calling thread.

#include "app/ShellRunner.h"

class SystemShellRunner : public ShellRunner {
public:
    void run(const wxString& command) override;
    void sleepSeconds(int seconds) override;
};
