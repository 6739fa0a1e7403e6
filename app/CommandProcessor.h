#pragma once

// The command language of the command channel: turns one request line into
// posted thread events and a reply text. Runs on the command-pipe thread, one
// request at a time; it only reads the mirror and the configuration (each under
// its own lock) and never changes the client's state itself.

#include <wx/string.h>

#include <cstdint>
#include <optional>

class Configuration;
class Mirror;

class CommandProcessor {
public:
    static constexpr int defaultHubPort = 17575;
    static constexpr int defaultReverseClientPort = 17573;

    // programName: the name the running instance was started with (HELP examples).
    CommandProcessor(Configuration* config, const Mirror& mirror, bool isService, bool autoFindDefault,
                     const wxString& programName);

    wxString processRequest(const wxString& request);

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
    // A stored /Settings/ManualHubs entry: host before the last colon, atoi of the rest.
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
    Configuration* config;
    const Mirror& mirror;
    bool isService;
    bool autoFindDefault;
    wxString programName;
};
