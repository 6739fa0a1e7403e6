#pragma once

// The hubs entered by hand: the list /Settings/ManualHubs ("host:port" entries
// separated by commas). Announces the whole list at construction, on start and on
// every refresh; keeps the list on ThreadEventId::ManualHubAdd / ManualHubRemove.
//
// Threads: everything runs on the main thread; the configuration wrapper's lock
// guards the list against the command thread's reads.

#include "core/EventBus.h"
#include "hub/LookupService.h"

class ManualLookupService : public LookupService {
public:
    explicit ManualLookupService(Configuration* config);
    ~ManualLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    void loadManualHubs();
    void removeManualHub(const wxString& host, int port);

    // One entry of the list: host and port, split at the entry's last colon.
    // False when the entry has no colon or its port is not a whole decimal number
    // from 0 to 65535.
    static bool parseEntry(const wxString& entry, wxString* host, int* port);

private:
    void handleManualHubAdd(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);

    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ManualLookupService> subscriptions_{this, {
        {ThreadEventId::ManualHubAdd, &ManualLookupService::handleManualHubAdd},
        {ThreadEventId::ManualHubRemove, &ManualLookupService::handleManualHubRemove},
    }};
};
