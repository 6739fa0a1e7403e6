#pragma once

// The hubs entered by hand: the list /Settings/ManualHubs ("host:port" entries
// separated by commas; an entry without a port means port 17575). Announces the
// list, its first maxHubs entries, at construction, on start and on every
// refresh. The list is changed through addManualHub and removeManualHub, on the
// command thread: each change is one step under the configuration's lock, seen
// at once by every reader of the list and written to the file soon after
// (Configuration::changeSoon). ThreadEventId::ManualHubAdd then has the main
// thread announce the hub that was added.
//
// A hub that can never be connected (no host, a host longer than a host name
// can be or holding a control character, a port outside 1-65535) is never
// stored; such an entry written into the file by hand is logged once and skipped.
//
// Threads: the announcements run on the main thread; the static members run on
// any thread, each list access under the configuration's lock.

#include "core/EventBus.h"
#include "hub/LookupService.h"

#include <cstddef>
#include <set>

class ManualLookupService : public LookupService {
public:
    // At most this many hubs are listed, as many as can be connected at once.
    static constexpr std::size_t maxHubs = 511;
    // The longest host name, in bytes, brackets around an address not counted.
    static constexpr std::size_t maxHostBytes = 253;
    // The port of an entry that names none.
    static constexpr int defaultPort = 17575;

    explicit ManualLookupService(Configuration* config);
    ~ManualLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    void loadManualHubs();

    enum class AddResult { Added, Listed, Full, Invalid };
    // Adds the entry "host:port", lower-cased, unless it is listed already
    // (Listed), the list holds maxHubs entries (Full) or the hub can never be
    // connected (Invalid, see hubFault; a host holding a comma too).
    static AddResult addManualHub(Configuration& config, const wxString& host, int port);
    // Takes out every entry that stands for "host:port", lower-cased; false when
    // there was none.
    static bool removeManualHub(Configuration& config, const wxString& host, int port);

    // One stored entry: host and port, split at the entry's last colon; an entry
    // without a port (no colon, or "[address]") has the default port. False,
    // with the reason in *fault when given, when the port is not a number or
    // hubFault finds fault with the hub.
    static bool parseEntry(const wxString& entry, wxString* host, int* port, wxString* fault = nullptr);
    // Whether a stored entry names its port (see parseEntry).
    static bool entryNamesPort(const wxString& entry);
    // Reads a port given as text: a whole decimal number; false when it is not
    // one or does not fit a long.
    static bool readPort(const wxString& text, long* port);
    // Why a hub at host and port can never be connected, or empty when it can:
    // a host of nothing but blanks (or "[]"), longer than a host name can be or
    // holding a control character, or a port outside 1-65535.
    static wxString hubFault(const wxString& host, long port);
    // A host longer than maxHostBytes (brackets around it not counted).
    static bool hostTooLong(const wxString& host);
    // Holds a C0 control character or DEL.
    static bool holdsControl(const wxString& text);

private:
    void handleManualHubAdd(wxThreadEvent& event);
    // Logs a skipped entry of the stored list the first time it is met.
    void reportSkipped(const wxString& entry, const wxString& fault);

    // Skipped entries already logged; every refresh meets them again.
    std::set<wxString> reported_;
    // The number of entries past the bound last logged.
    std::size_t reportedPastBound_ = 0;
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ManualLookupService> subscriptions_{this, {
        {ThreadEventId::ManualHubAdd, &ManualLookupService::handleManualHubAdd},
    }};
};
