#include "hub/ManualLookupService.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include <wx/arrstr.h>
#include <wx/log.h>

namespace {

const char* const ManualHubsKey = "/Settings/ManualHubs";
// How much of a skipped entry its log line quotes.
const size_t quotedChars = 80;

// Splits at every comma; empty pieces count.
wxArrayString splitList(const wxString& list)
{
    return wxSplit(list, ',', '\0');
}

bool blank(const wxString& text)
{
    return wxString(text).Trim(true).Trim(false).empty();
}

wxString makeEntry(const wxString& host, int port)
{
    return wxString::Format("%s:%d", host, port).Lower();
}

// A stored entry as it compares with an entry the client makes: with the
// default port when it names none.
wxString entryKey(const wxString& piece)
{
    return ManualLookupService::entryNamesPort(piece)
               ? piece
               : wxString::Format("%s:%d", piece, ManualLookupService::defaultPort);
}

bool listed(const wxArrayString& pieces, const wxString& entry)
{
    for (const wxString& piece : pieces) {
        if (entryKey(piece) == entry)
            return true;
    }
    return false;
}

wxString quoted(const wxString& entry)
{
    return entry.length() <= quotedChars ? entry : entry.Left(quotedChars) + "...";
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

bool ManualLookupService::hostTooLong(const wxString& host)
{
    size_t bytes = host.utf8_str().length();
    if (host.StartsWith("[") && host.EndsWith("]") && bytes >= 2)
        bytes -= 2;
    return bytes > maxHostBytes;
}

bool ManualLookupService::holdsControl(const wxString& text)
{
    for (const wxUniChar c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

wxString ManualLookupService::hubFault(const wxString& host, long port)
{
    if (blank(host) || host == "[]")
        return "the host is empty";
    if (hostTooLong(host))
        return wxString::Format("the host is longer than %zu bytes", maxHostBytes);
    if (holdsControl(host))
        return "the host holds a control character";
    if (port < 1 || port > 65535)
        return wxString::Format("the port %ld is not in 1-65535", port);
    return wxString();
}

bool ManualLookupService::entryNamesPort(const wxString& entry)
{
    const size_t colon = entry.rfind(':');
    if (colon == wxString::npos)
        return false;
    const size_t bracket = entry.find(']');
    return bracket == wxString::npos || colon > bracket;
}

bool ManualLookupService::parseEntry(const wxString& entry, wxString* host, int* port, wxString* fault)
{
    const bool namesPort = entryNamesPort(entry);
    const size_t colon = namesPort ? entry.rfind(':') : entry.length();
    long value = defaultPort;
    wxString why;
    if (namesPort && !readPort(entry.substr(colon + 1), &value))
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
        wxLogError("Manual hub entry \"%s\" skipped: %s", quoted(entry), fault);
}

void ManualLookupService::loadManualHubs()
{
    const wxString list = config->readString(ManualHubsKey, "");
    size_t counted = 0;
    size_t pastBound = 0;
    for (const wxString& token : splitList(list)) {
        if (blank(token))
            continue; // blank pieces only separate entries
        if (counted == maxHubs) {
            ++pastBound;
            continue;
        }
        ++counted;
        wxString host;
        int port = 0;
        wxString fault;
        if (parseEntry(token, &host, &port, &fault))
            postLookupStateChange(host, port, token);
        else
            reportSkipped(token, fault);
    }
    if (pastBound != 0 && pastBound != reportedPastBound_)
        wxLogError("Manual hub list holds %zu entries, more than %zu: the last %zu are skipped", maxHubs + pastBound,
                   maxHubs, pastBound);
    reportedPastBound_ = pastBound;
}

ManualLookupService::AddResult ManualLookupService::addManualHub(Configuration& config, const wxString& host,
                                                                 int port)
{
    // A comma would split the entry in two on the next read of the list.
    if (host.find(',') != wxString::npos || !hubFault(host, port).empty())
        return AddResult::Invalid;
    const wxString entry = makeEntry(host, port);
    AddResult result = AddResult::Added;
    config.changeSoon([&](wxFileConfig& file) {
        const wxString list = file.Read(ManualHubsKey, wxString());
        const wxArrayString pieces = splitList(list);
        size_t entries = 0;
        for (const wxString& piece : pieces) {
            if (entryKey(piece) == entry) {
                result = AddResult::Listed;
                return false;
            }
            entries += blank(piece) ? 0 : 1;
        }
        if (entries >= maxHubs) {
            result = AddResult::Full;
            return false;
        }
        file.Write(ManualHubsKey, list.empty() ? entry : list + "," + entry);
        return true;
    });
    return result;
}

void ManualLookupService::handleManualHubAdd(wxThreadEvent& event)
{
    event.Skip();
    const auto* hub = EventBus::payload<HostPortEvent>(event);
    if (hub == nullptr)
        return;
    const wxString entry = makeEntry(hub->host, hub->port);
    // Taken out again meanwhile: not to be connected.
    if (!listed(splitList(config->readString(ManualHubsKey, "")), entry))
        return;
    postLookupStateChange(hub->host, hub->port, entry);
}

bool ManualLookupService::removeManualHub(Configuration& config, const wxString& host, int port)
{
    const wxString entry = makeEntry(host, port);
    return config.changeSoon([&](wxFileConfig& file) {
        const wxString list = file.Read(ManualHubsKey, wxString());
        wxArrayString pieces = splitList(list);
        bool found = false;
        for (wxString& piece : pieces) {
            if (entryKey(piece) == entry) {
                piece.clear();
                found = true;
            }
        }
        if (!found)
            return false;
        // One pass from the left; the search goes on after each comma put in,
        // so ",,," leaves ",,".
        wxString tidied = wxJoin(pieces, ',', '\0');
        tidied.Replace(",,", ",");
        if (tidied.EndsWith(","))
            tidied.RemoveLast();
        if (tidied.StartsWith(","))
            tidied.erase(0, 1);
        file.Write(ManualHubsKey, tidied);
        return true;
    });
}
