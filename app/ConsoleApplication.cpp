#include "app/ConsoleApplication.h"

#include "core/EventBus.h"

#include <wx/log.h>

ConsoleApplication::ConsoleApplication(ClientPlatform host) : wxAppConsole(), Application(this, std::move(host))
{
    EventBus::setTarget(this);
}

ConsoleApplication::~ConsoleApplication()
{
    // The components unbind from the bus target, so they go while it is still set.
    releaseAfterFailedStart();
    if (EventBus::target() == this)
        EventBus::setTarget(nullptr);
}

void ConsoleApplication::QueueEvent(wxEvent* event) { wxEvtHandler::QueueEvent(event); }

void ConsoleApplication::ProcessPendingEvents()
{
    wxAppConsole::ProcessPendingEvents();
    wxLog::FlushActive();
}

bool ConsoleApplication::OnInit() { return OnInitImpl(); }

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser) { Application::OnInitCmdLine(parser); }

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser) { return Application::OnCmdLineParsed(parser); }

bool ConsoleApplication::OnCmdLineHelp(wxCmdLineParser& parser) { return Application::OnCmdLineHelp(parser); }

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser) { return Application::OnCmdLineError(parser); }
