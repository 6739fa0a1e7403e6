#include "app/SystemShellRunner.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

void SystemShellRunner::run(const wxString& command)
{
    if (std::system(command.utf8_str().data()) == -1) {
        const int error = errno;
        wxLogError("system: error %lu (%s)", static_cast<unsigned long>(error), std::strerror(error));
    }
}

bool SystemShellRunner::runWithOutput(const wxString& command, int outputFd)
{
    const wxScopedCharBuffer text = command.utf8_str();
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    char* const argv[] = {shell, flag, const_cast<char*>(text.data()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    pid_t child = -1;
    const int error = posix_spawn(&child, shell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        wxLogError("posix_spawn: error %lu (%s)", static_cast<unsigned long>(error), std::strerror(error));
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            wxLogError("waitpid: error %lu (%s)", static_cast<unsigned long>(errno), std::strerror(errno));
            return false;
        }
    }
    return true;
}

void SystemShellRunner::sleepSeconds(int seconds)
{
    wxSleep(seconds);
}
