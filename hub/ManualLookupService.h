#pragma once

// The hubs entered by hand: the list /Settings/ManualHubs ("host:port" entries
// separated by commas). Announces the whole list at construction, on start and on
// every refresh; keeps the list on ThreadEventId::ManualHubAdd / ManualHubRemove.
// A hub that can never be connected (no host, a port outside 1-65535) is never
// stored; such an entry written into the file by hand is logged once and skipped.
//
// Threads: everything runs on the main thread; the configuration wrapper's lock
// guards the list against the command thread's reads.

#include "core/EventBus.h"
#include "hub/LookupService.h"

#include <set>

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
    // False, with the reason in *fault when given, when the entry has no colon
    // or hubFault finds fault with it.
    static bool parseEntry(const wxString& entry, wxString* host, int* port, wxString* fault = nullptr);
    // Reads a port given as text: a whole decimal number; false when it is not
    // one or does not fit a long.
    static bool readPort(const wxString& text, long* port);
    // Why a hub at host and port can never be connected, or empty when it can:
    // a host of nothing but blanks (or "[]"), or a port outside 1-65535.
    static wxString hubFault(const wxString& host, long port);

private:
    void handleManualHubAdd(wxThreadEvent& event);
    // Logs a skipped entry of the stored list the first time it is met.
    void reportSkipped(const wxString& entry, const wxString& fault);
    void handleManualHubRemove(wxThreadEvent& event);

    // Skipped entries already logged; every refresh meets them again.
    std::set<wxString> reported_;
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ManualLookupService> subscriptions_{this, {
        {ThreadEventId::ManualHubAdd, &ManualLookupService::handleManualHubAdd},
        {ThreadEventId::ManualHubRemove, &ManualLookupService::handleManualHubRemove},
    }};
};
