#include "hub/ManualLookupService.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/arrstr.h>

namespace {

const char* const ManualHubsKey = "/Settings/ManualHubs";

// Splits at every comma; empty pieces count.
wxArrayString splitList(const wxString& list)
{
    return wxSplit(list, ',', '\0');
}

wxString makeEntry(const wxString& host, int port)
{
    return wxString::Format("%s:%d", host, port).Lower();
}

} // namespace

ManualLookupService::ManualLookupService(Configuration* cfg)
    : LookupService(cfg, "Manual", "Manually specify servers", true, HubTransport::TlsByPort)
{
    subscriptions_.bind();
    loadManualHubs();
}

ManualLookupService::~ManualLookupService() = default;

void ManualLookupService::start() { loadManualHubs(); }

void ManualLookupService::stop() {}

void ManualLookupService::refresh() { loadManualHubs(); }

bool ManualLookupService::parseEntry(const wxString& entry, wxString* host, int* port)
{
    const size_t colon = entry.rfind(':');
    if (colon == wxString::npos)
        return false;
    const wxString portText = entry.substr(colon + 1);
    long value = 0;
    if (!portText.ToLong(&value, 10) || value < 0 || value > 65535)
        return false;
    *host = entry.substr(0, colon);
    *port = static_cast<int>(value);
    return true;
}

void ManualLookupService::loadManualHubs()
{
    const wxString list = config->readString(ManualHubsKey, "");
    for (const wxString& token : splitList(list)) {
        wxString host;
        int port = 0;
        if (parseEntry(token, &host, &port))
            postLookupStateChange(host, port, token);
    }
}

void ManualLookupService::handleManualHubAdd(wxThreadEvent& event)
{
    event.Skip();
    const auto* hub = EventBus::payload<HostPortEvent>(event);
    if (hub == nullptr)
        return;
    // A comma would split the entry in two on the next read of the list.
    if (hub->host.find(',') != wxString::npos)
        return;
    const wxString entry = makeEntry(hub->host, hub->port);
    bool listed = false;
    config->withLock([&](wxFileConfig& file) {
        const wxString list = file.Read(ManualHubsKey, wxString());
        for (const wxString& piece : splitList(list)) {
            if (piece == entry) {
                listed = true;
                return;
            }
        }
        file.Write(ManualHubsKey, list.empty() ? entry : list + "," + entry);
        file.Flush(false);
    });
    if (!listed)
        postLookupStateChange(hub->host, hub->port, entry);
}

void ManualLookupService::handleManualHubRemove(wxThreadEvent& event)
{
    event.Skip();
    const auto* hub = EventBus::payload<HostPortEvent>(event);
    if (hub != nullptr)
        removeManualHub(hub->host, hub->port);
}

void ManualLookupService::removeManualHub(const wxString& host, int port)
{
    const wxString entry = makeEntry(host, port);
    config->withLock([&](wxFileConfig& file) {
        const wxString list = file.Read(ManualHubsKey, wxString());
        wxArrayString pieces = splitList(list);
        bool found = false;
        for (wxString& piece : pieces) {
            if (piece == entry) {
                piece.clear();
                found = true;
            }
        }
        if (!found)
            return;
        // One pass from the left; the search goes on after each comma put in,
        // so ",,," leaves ",,".
        wxString tidied = wxJoin(pieces, ',', '\0');
        tidied.Replace(",,", ",");
        if (tidied.EndsWith(","))
            tidied.RemoveLast();
        if (tidied.StartsWith(","))
            tidied.erase(0, 1);
        file.Write(ManualHubsKey, tidied);
        file.Flush(false);
    });
}
