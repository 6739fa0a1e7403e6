#pragma once

// Base of every way of finding hubs. A lookup announces each hub it finds with
// ThreadEventId::LookupStateChange and is driven through ThreadEventId::LookupStateControl
// (start, stop or refresh, addressed by name or to all lookups with an empty name).
//
// Threads: the control handler, start, stop and refresh run on the main thread;
// postLookupStateChange may be called from any thread and takes no lock here.

#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>

class Configuration;

class LookupService : public wxEvtHandler {
public:
    static constexpr int StateRunning = 0;
    static constexpr int StateStopped = 1;

    // transport: how the hubs this lookup finds are reached.
    LookupService(Configuration* config, const wxString& name, const wxString& description, bool autoFindDefault,
                  HubTransport transport = HubTransport::Plain);
    ~LookupService() override;

    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }
    int getState() const { return state.load(); }

    // Announces a hub that the connection manager connects to itself.
    void postLookupStateChange(const wxString& host, int port, const wxString& identity);
    // Announces a hub on a socket already connected to it; the socket passes to the
    // event's payload (see LookupStateChangeEvent::takeSocket).
    void postLookupStateChange(int socketFd, const wxString& host, int port, const wxString& identity);

    // Posts a LookupStateChange event for the named lookup; usable from threads that
    // must not touch the lookup object itself.
    static void postAnnouncement(int socketFd, const wxString& lookupName, HubTransport transport,
                                 const wxString& host, int port,
                                 const wxString& identity);

protected:
    void handleLookupStateControl(wxThreadEvent& event);

    wxString name;
    wxString description;
    Configuration* config;
    bool autoFindDefault;
    const HubTransport transport;
    std::atomic<int> state{StateStopped};

private:
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<LookupService> subscriptions_{this, {
        {ThreadEventId::LookupStateControl, &LookupService::handleLookupStateControl},
    }};
};
