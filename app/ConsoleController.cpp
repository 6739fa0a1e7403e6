#include "app/ConsoleController.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/log.h>

ConsoleController::ConsoleController(Configuration* configuration, const wxString& target, Application* app,
                                     bool adminMode)
    : Controller(configuration, target, app, adminMode)
{
    subscriptions_.bind();
}

ConsoleController::~ConsoleController() = default;

void ConsoleController::handleDisplayMessageBox(wxThreadEvent& event)
{
    const auto* box = EventBus::payload<MessageBoxEvent>(event);
    if (box == nullptr)
        return;
    wxLogMessage("%s", box->text);
}
