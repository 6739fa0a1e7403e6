#include "hub/ConnectionManager.h"

#include "app/EventBus.h"

ConnectionManager::ConnectionManager(Configuration* config, ClientDriverRef* clientDriverRef,
                                     bool autoFindDefault, bool preferIPv6)
    : config_(config), clientDriverRef_(clientDriverRef), autoFindDefault_(autoFindDefault), preferIPv6_(preferIPv6)
{
    EventBus::bind(this, ThreadEventId::Shutdown, &ConnectionManager::handleShutdown);
}

ConnectionManager::~ConnectionManager()
{
    EventBus::unbind(this, ThreadEventId::Shutdown, &ConnectionManager::handleShutdown);
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    // A repeated request while a shutdown runs changes nothing.
    if (stopping_)
        return;
    stopping_ = true;
    // No lookups or connections exist yet, so there is nothing to close.
    EventBus::post(ThreadEventId::ShutdownComplete);
}
