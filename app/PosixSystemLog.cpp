#include "app/PosixSystemLog.h"

#include <syslog.h>

#include <cstdlib>

void PosixSystemLog::open(const char* identity, int option, int facility) { openlog(identity, option, facility); }

void PosixSystemLog::write(int priority, const char* text) { syslog(priority, "%s", text); }

void PosixSystemLog::runCommand(const std::string& command)
{
    const int result = std::system(command.c_str());
    (void)result;
}
