#pragma once

#include "app/Application.h"

#include <wx/app.h>

// The one application object: the wxWidgets console application that is also the
// client's Application. It is the event bus target while it lives.
class ConsoleApplication : public wxAppConsole, public Application {
public:
    explicit ConsoleApplication(ClientPlatform host);
    ~ConsoleApplication() override;

    void QueueEvent(wxEvent* event) override;
    // Also writes the log records of other threads: wxWidgets does so only
    // when the loop goes idle, which a steady flow of events can put off.
    void ProcessPendingEvents() override;
    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
};
