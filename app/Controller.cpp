#include "app/Controller.h"

Controller::Controller(Configuration* configuration, const wxString& target, Application* app, bool adminMode)
    : logTarget(target), application(app), config(configuration), admin(adminMode ? 1 : 0)
{
}
