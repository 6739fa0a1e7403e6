#pragma once

#include "app/Controller.h"
#include "core/EventBus.h"

// The console build's controller: every message box becomes one log record at
// message level. Its handler runs on the main thread.
class ConsoleController : public Controller {
public:
    ConsoleController(Configuration* config, const wxString& logTarget, Application* application, bool admin);
    ~ConsoleController() override;

    void start() override {}
    void stop() override {}

    void handleDisplayMessageBox(wxThreadEvent& event);

private:
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ConsoleController> subscriptions_{this, {
        {ThreadEventId::DisplayMessageBox, &ConsoleController::handleDisplayMessageBox},
    }};
};
