#include "support/TestLocales.h"

#include "support/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <optional>

namespace TestLocales {

bool makeLatin1(const std::string& dir)
{
    const std::string target = dir + "/" + latin1Name;
    ChildProcess build = ChildProcess::fork([&] {
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, 1);
            dup2(quiet, 2);
        }
        execlp("localedef", "localedef", "-i", "de_DE", "-f", "ISO-8859-1", target.c_str(), nullptr);
        _exit(127);
    });
    if (!build)
        return false;
    std::optional<int> status = build.wait(std::chrono::seconds(60));
    if (!status)
        build.kill();
    // localedef warns (status 1) about parts of the sources it skips; the
    // locale is there all the same.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) <= 1 &&
           access((target + "/LC_CTYPE").c_str(), R_OK) == 0;
}

Scoped::Scoped(const std::string& name, const std::string& locPath)
{
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = current != nullptr ? current : "C";
    if (const char* path = std::getenv("LOCPATH")) {
        hadLocPath_ = true;
        previousLocPath_ = path;
    }
    if (!locPath.empty())
        setenv("LOCPATH", locPath.c_str(), 1);
    ok_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
}

Scoped::~Scoped()
{
    std::setlocale(LC_ALL, previous_.c_str());
    if (hadLocPath_)
        setenv("LOCPATH", previousLocPath_.c_str(), 1);
    else
        unsetenv("LOCPATH");
}

} // namespace TestLocales
