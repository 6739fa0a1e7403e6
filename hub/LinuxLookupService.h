#pragma once

// LinuxLookupService is the DNS-SD lookup.
// Finds hubs by DNS-SD (multicast DNS in "local.") with a private, in-process
// Avahi core: browses one service type, resolves every instance to an IPv4
// address and announces it with the first TXT string as the hub's identity.
//
// Browsing runs in bursts: each lookup thread creates its own core, browses until
// its third wait of a full second without activity (or until asked to stop), then
// frees the core. refresh replaces an ended or running burst by a new one.
//
// Threads: start/stop/refresh run on the main thread under startStopMutex, which
// guards lookupThread and burst. Everything of a burst (core, browser, resolvers,
// callbacks) lives on its lookup thread; the thread and this object share only the
// burst's small state (its stop flag), owned jointly, so a thread that outlives its
// join limit never touches a later burst or this object.

#include "hub/LookupService.h"

#include <boost/thread/thread.hpp>
#include <wx/thread.h>

#include <memory>
#include <string>

struct AvahiStringList;

class LinuxLookupService : public LookupService {
public:
    LinuxLookupService(Configuration* config, const wxString& name, const wxString& description,
                       const wxString& serviceType, bool autoFindDefault, HubTransport transport = HubTransport::Plain);
    ~LinuxLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // True while a lookup thread of this lookup is browsing.
    bool isBrowsing();

    // The hub's identity from a resolved TXT record: its first string on the wire,
    // at most 63 bytes, up to the first zero byte. Avahi's list holds the strings in
    // the reverse of their wire order.
    static wxString identityFromTxt(const AvahiStringList* txt);

    struct Burst;

private:
    void startLookupThread();
    void stopLookupThread();
    static void lookupThreadRoutine(const std::shared_ptr<Burst>& burst);

    wxMutex startStopMutex;
    std::string serviceType;
    std::shared_ptr<Burst> burst;
    std::unique_ptr<boost::thread> lookupThread;
};
