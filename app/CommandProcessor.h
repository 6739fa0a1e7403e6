#pragma once

// The command language of the command channel: turns one request line into
// posted thread events and a reply text. Runs on the command-pipe thread, one
// request at a time; it reads the mirror and the configuration (each under its
// own lock). It changes one thing itself, the list of hubs entered by hand
// (ManualLookupService), so that a hub is listed before its add is answered;
// everything else is carried out on the main thread from the posted events.
//
// With an event budget, the events posted and not yet handled are bounded: a
// caller that sends faster than the main thread works them off waits for it, so
// the main thread's queue never holds more than that of the pipe's requests.

#include "core/EventBus.h"
#include "core/LogRateLimit.h"

#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class Configuration;
class Mirror;

class CommandProcessor {
public:
    static constexpr int defaultHubPort = 17575;
    static constexpr int defaultReverseClientPort = 17573;
    // The events of the pipe's requests waiting for the main thread, at most.
    static constexpr std::size_t eventsInFlight = 64;

    // programName: the name the running instance was started with (HELP examples).
    // eventBudget: bounds the events posted and not yet handled; without one
    // (a processor run on the main thread) posting never waits.
    CommandProcessor(Configuration* config, const Mirror& mirror, bool isService, bool autoFindDefault,
                     const wxString& programName, std::shared_ptr<EventBus::Budget> eventBudget = nullptr);

    wxString processRequest(const wxString& request);
    // From now on posting never waits: the main thread is about to stop the
    // thread that runs this processor and handles no more events.
    void stopWaiting();

    struct HostPort {
        wxString host;
        int32_t port = 0;
    };
    // Manual-hub form: stripped; "[v6]:port", "host:port", "host", bare IPv6.
    static HostPort parseHostPort(const wxString& argument, int32_t defaultPort);
    // The same split: returns the host; *portText is the text after the port's
    // colon, or nothing when the argument names no port.
    static wxString splitManualHub(const wxString& argument, std::optional<wxString>* portText);
    // Last-colon form: not stripped; brackets get no special treatment.
    static HostPort parseHostPortLastColon(const wxString& argument, int32_t defaultPort);
    // A stored /Settings/ManualHubs entry: host before the last colon, atoi of
    // the rest; an entry that names no port (see ManualLookupService::parseEntry)
    // is the host with the default port.
    static HostPort parseStoredEntry(const wxString& entry);

    bool parseAddress(const wxString& argument, uint32_t& deviceAddress, uint16_t& hubSlot) const;

    wxString handleUseCommand(const wxString& address, const wxString& password);
    wxString handleStopUsingCommand(const wxString& address);
    wxString handleDeviceInfoCommand(const wxString& address);
    wxString handleListCommand();
    wxString handleHelpCommand();
    wxString handleIsServiceCommand();
    wxString handleShowCommand();
    wxString handleAutoFindCommand();
    wxString handleClearLogCommand();
    wxString handleReverseCommand();
    wxString handleAutoUseAllCommand();
    wxString handleAutoUseHubCommand(const wxString& argument);
    wxString handleAutoUseCommand(const wxString& address, int threadEventId);
    wxString handleManualHubAddCommand(const wxString& argument);
    wxString handleManualHubRemoveCommand(const wxString& argument);
    wxString handleManualHubRemoveAllCommand();
    wxString handleManualHubListCommand();
    wxString handleReverseClientCommand(bool add, const wxString& server, const wxString& client);
    wxString handleExitCommand();

private:
    void post(ThreadEventId id);
    template <class T>
    void post(ThreadEventId id, std::unique_ptr<T> payload)
    {
        if (eventBudget)
            EventBus::post(id, std::move(payload), eventBudget);
        else
            EventBus::post(id, std::move(payload));
    }

    // A caller may send refused adds as fast as the pipe takes them: their log
    // lines come from a bucket of refusedAddBurst that refills one a second,
    // and those left out are counted in the next line.
    static constexpr unsigned refusedAddBurst = 32;
    void logRefusedAdd(const wxString& text);
    LogRateLimit refusedAddLog{refusedAddBurst, std::chrono::seconds(1)};

    Configuration* config;
    const Mirror& mirror;
    bool isService;
    bool autoFindDefault;
    wxString programName;
    std::shared_ptr<EventBus::Budget> eventBudget;
};
