#include "hub/LookupService.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <memory>

LookupService::LookupService(Configuration* cfg, const wxString& lookupName, const wxString& desc, bool autoFind,
                             HubTransport transport_)
    : name(lookupName), description(desc), config(cfg), autoFindDefault(autoFind), transport(transport_)
{
    subscriptions_.bind();
}

LookupService::~LookupService() = default;

void LookupService::postLookupStateChange(const wxString& host, int port, const wxString& identity)
{
    postAnnouncement(-1, name, transport, host, port, identity);
}

void LookupService::postLookupStateChange(int socketFd, const wxString& host, int port, const wxString& identity)
{
    postAnnouncement(socketFd, name, transport, host, port, identity);
}

void LookupService::postAnnouncement(int socketFd, const wxString& lookupName, HubTransport transport,
                                     const wxString& host, int port, const wxString& identity)
{
    auto payload = std::make_unique<LookupStateChangeEvent>();
    payload->socket.reset(socketFd);
    payload->host = host.Clone();
    payload->port = port;
    payload->lookupName = lookupName.Clone();
    payload->transport = transport;
    payload->serverIdentity = identity.Clone();
    EventBus::post(ThreadEventId::LookupStateChange, std::move(payload));
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    event.Skip();
    const auto* control = EventBus::payload<LookupStateControlEvent>(event);
    if (control == nullptr)
        return;
    if (!control->lookupName.empty() && control->lookupName != name)
        return;
    switch (control->command) {
    case LookupCommandStart:
        start();
        break;
    case LookupCommandStop:
        stop();
        break;
    case LookupCommandRefresh:
        refresh();
        break;
    default:
        break;
    }
}
