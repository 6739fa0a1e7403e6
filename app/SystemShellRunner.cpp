#include "app/SystemShellRunner.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void SystemShellRunner::run(const wxString& command)
{
    if (std::system(command.utf8_str().data()) == -1) {
        const int error = errno;
        wxLogError("system: error %lu (%s)", static_cast<unsigned long>(error), std::strerror(error));
    }
}

void SystemShellRunner::sleepSeconds(int seconds)
{
    wxSleep(seconds);
}
