#pragma once

// The component that presents messages meant for the user. Created, started,
// stopped and deleted by the application on the main thread.

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>

class Application;
class Configuration;

class Controller : public wxEvtHandler {
public:
    Controller(Configuration* config, const wxString& logTarget, Application* application, bool admin);
    ~Controller() override = default;

    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    wxString logTarget;
    Application* application;
    Configuration* config;
    int32_t admin;
};
