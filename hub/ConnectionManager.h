#pragma once

// Decides which hubs the client is connected to. This first form only takes part
// in start-up and shutdown: it binds ThreadEventId::Shutdown on the event bus and
// answers it with ThreadEventId::ShutdownComplete. Main thread only.

#include "hub/BridgeQueue.h"

#include <wx/event.h>
#include <wx/object.h>

#include <atomic>

class Configuration;

class ConnectionManager : private wxObject {
public:
    ConnectionManager(Configuration* config, ClientDriverRef* clientDriverRef, bool autoFindDefault,
                      bool preferIPv6);
    ~ConnectionManager() override;

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void handleShutdown(wxThreadEvent& event);

    // Number of occupied hub slots; no slot is occupied in this form.
    int getConnectionCount() const { return 0; }

private:
    Configuration* config_;
    ClientDriverRef* clientDriverRef_;
    bool autoFindDefault_;
    bool preferIPv6_;
    bool stopping_ = false;
};
