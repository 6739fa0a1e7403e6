#include "hub/ManualLookupService.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/arrstr.h>
#include <wx/log.h>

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

bool ManualLookupService::readPort(const wxString& text, long* port)
{
    return !text.empty() && text.ToLong(port, 10);
}

wxString ManualLookupService::hubFault(const wxString& host, long port)
{
    wxString name = host;
    name.Trim(true).Trim(false);
    if (name.empty() || name == "[]")
        return "the host is empty";
    if (port < 1 || port > 65535)
        return wxString::Format("the port %ld is not in 1-65535", port);
    return wxString();
}

bool ManualLookupService::parseEntry(const wxString& entry, wxString* host, int* port, wxString* fault)
{
    wxString why;
    const size_t colon = entry.rfind(':');
    long value = 0;
    if (colon == wxString::npos)
        why = "it has no port";
    else if (!readPort(entry.substr(colon + 1), &value))
        why = "its port is not a number";
    else
        why = hubFault(entry.substr(0, colon), value);
    if (!why.empty()) {
        if (fault != nullptr)
            *fault = why;
        return false;
    }
    *host = entry.substr(0, colon);
    *port = static_cast<int>(value);
    return true;
}

void ManualLookupService::reportSkipped(const wxString& entry, const wxString& fault)
{
    if (reported_.insert(entry).second)
        wxLogError("Manual hub entry \"%s\" skipped: %s", entry, fault);
}

void ManualLookupService::loadManualHubs()
{
    const wxString list = config->readString(ManualHubsKey, "");
    for (const wxString& token : splitList(list)) {
        wxString host;
        int port = 0;
        wxString fault;
        if (parseEntry(token, &host, &port, &fault))
            postLookupStateChange(host, port, token);
        else if (!wxString(token).Trim(true).Trim(false).empty())
            reportSkipped(token, fault); // blank pieces only separate entries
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
    const wxString fault = hubFault(hub->host, hub->port);
    if (!fault.empty()) {
        wxLogError("Manual hub \"%s:%d\" not added: %s", hub->host, hub->port, fault);
        return;
    }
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
