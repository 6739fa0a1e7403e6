#include "app/ConsoleApplication.h"
#include "core/PlatformRecord.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstring>

// The wxWidgets start-up creates its one application object through this factory.
wxAppConsole* createApplication() { return new ConsoleApplication; }

namespace {
wxAppInitializer registerApplication(createApplication);
}

int main(int argc, char** argv)
{
    detectPlatform();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0)
            return 0;
    }
    wxEntry(argc, argv);
    return 0;
}
