#include "app/ConsoleController.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/log.h>

ConsoleController::ConsoleController(Configuration* configuration, const wxString& target, Application* app,
                                     bool adminMode)
    : Controller(configuration, target, app, adminMode)
{
    EventBus::bind(this, ThreadEventId::DisplayMessageBox, &ConsoleController::handleDisplayMessageBox);
}

ConsoleController::~ConsoleController()
{
    EventBus::unbind(this, ThreadEventId::DisplayMessageBox, &ConsoleController::handleDisplayMessageBox);
}

void ConsoleController::handleDisplayMessageBox(wxThreadEvent& event)
{
    const auto* box = EventBus::payload<MessageBoxEvent>(event);
    if (box == nullptr)
        return;
    wxLogMessage("%s", box->text);
}
