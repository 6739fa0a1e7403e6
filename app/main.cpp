#include "app/ClientPlatform.h"
#include "app/ConsoleApplication.h"
#include "app/ExitStatus.h"
#include "core/LibraryAssert.h"
#include "core/PlatformRecord.h"
#include "core/Utf8Text.h"
#include "usb/SocketVhciPlatform.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

// Built by main before the wxWidgets start-up, which takes it into the application.
std::unique_ptr<ClientPlatform> chosenPlatform;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The arguments as UTF-8, whatever the locale: wxWidgets would decode them in
// the locale's encoding, which takes a caller's UTF-8 hub name for Latin-1 in
// the C locale. A byte that is not UTF-8 is kept as \xHH.
std::vector<std::wstring> argumentsFromUtf8(int argc, char** argv)
{
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(decodeCutUtf8(argv[i], std::strlen(argv[i]), TextEnd::Own).ToStdWstring());
    return arguments;
}

} // namespace

// The wxWidgets start-up creates its one application object through this factory.
wxAppConsole* createApplication() { return new ConsoleApplication(std::move(*chosenPlatform)); }

namespace {
wxAppInitializer registerApplication(createApplication);
}

int main(int argc, char** argv)
{
    // Every USB request allocates its message (a mass-storage transfer is
    // 120 KiB or more) and frees it once written. Freed memory stays in the
    // heap for the next one instead of going back to the kernel to be faulted
    // in again: without this, glibc gives back and re-faults the pages of
    // nearly every large transfer.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // Each thread that allocates may otherwise get an arena of its own (up to
    // eight per core), and each keeps what is freed in it: with hundreds of
    // hub threads passing long messages that is tens of MiB beside the
    // budgets that bound the messages themselves. A few arenas are plenty
    // for threads that mostly wait on sockets.
    mallopt(M_ARENA_MAX, 8);
    detectPlatform();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0)
            return exitCode(ExitStatus::Ok);
    }
    // The one place where the environment may put stand-ins in (the end-to-end tests do).
    chosenPlatform = std::make_unique<ClientPlatform>(ClientPlatform::choose(
        environment(SocketVhciPlatform::environmentName), environment("TAZ_VHCI_DRIVER_DIR"), environment("TAZ_MODPROBE")));
    // A library's assertion is logged once, never shown as a call stack.
    LibraryAssert::install();
    std::vector<std::wstring> arguments = argumentsFromUtf8(argc, argv);
    std::vector<wchar_t*> wideArgv;
    for (std::wstring& argument : arguments)
        wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    wxEntry(argc, wideArgv.data());
    // A client that ran ends in its own exit; this is how a start ended.
    return exitCode(Application::exitStatus);
}
