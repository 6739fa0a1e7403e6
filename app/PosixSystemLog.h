#pragma once

#include "app/SystemLog.h"

// The real system log: syslog(3) and system(3).
class PosixSystemLog : public SystemLog {
public:
    void open(const char* identity, int option, int facility) override;
    void write(int priority, const char* text) override;
    void runCommand(const std::string& command) override;
};
