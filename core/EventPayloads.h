#pragma once

// Payload objects carried by thread events. Each is a plain value object; the
// event owns it (see EventBus.h) and frees it after the last handler has run.

#include "core/UniqueFd.h"

#include <wx/object.h>
#include <wx/string.h>
#include <wx/log.h>

#include <array>
#include <cstdint>
#include <vector>

#include <unistd.h>

using ClientId = std::array<uint8_t, 16>;

class QualifiedAddressEvent : public wxObject {
public:
    QualifiedAddressEvent() = default;
    QualifiedAddressEvent(uint32_t address, uint16_t slot) : deviceAddress(address), hubSlot(slot) {}
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
};

// Connection state values carried in ConnectionEvent::state.
enum ConnectionStateValue : int32_t {
    ConnectionStateCreated = 0,
    ConnectionStateStarted = 1,
    ConnectionStateBound = 3,
    ConnectionStateConnecting = 4,
    ConnectionStateClosed = 8,
};

class ConnectionEvent : public wxObject {
public:
    wxString serverName;
    wxString serverHost;
    wxString host;
    wxString serverIdentity;
    uint8_t serverVersionMajor = 0;
    uint8_t serverVersionMinor = 0;
    uint8_t serverVersionPatch = 0;
    int32_t port = 0;
    bool closing = false;
    bool useSsl = false;
    uint16_t hubSlot = 0;
    long serial = 0; // the connection's serial (Connection::serial)
    int32_t state = ConnectionStateCreated;
    int64_t connectedSince = 0;
    ClientId clientId{};
};

class DeviceEvent : public wxObject {
public:
    wxString vendorName;
    wxString productName;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    uint8_t deviceFlags = 0;
    wxString serverIdentity;
    wxString serial;
    ClientId clientId{};
    ClientId inUseByClientId{};
    std::array<uint8_t, 4> inUseByIpv4{};
    std::array<uint8_t, 16> inUseByIpv6{};
    wxString inUseByHost;
    std::array<char, 64> nickname{};
    std::array<char, 64> inUseByUser{};
    std::array<uint8_t, 5> extraBytes{};
};

// How the hubs that a lookup finds are reached.
enum class HubTransport : int32_t {
    Plain,     // never TLS
    Tls,       // always TLS (the DNS-SD service type of TLS hubs)
    TlsByPort, // TLS when the port is listed in /General/SSLPort (the manual list)
};

// A hub announced by a lookup. socket is empty, or a socket already connected
// to the hub: whoever uses it calls takeSocket(); a socket that nobody took is
// closed with the payload.
class LookupStateChangeEvent : public wxObject {
public:
    LookupStateChangeEvent() = default;
    LookupStateChangeEvent(const LookupStateChangeEvent&) = delete;
    LookupStateChangeEvent& operator=(const LookupStateChangeEvent&) = delete;
    // Hands the socket (or -1) to the caller, who closes it from then on.
    int32_t takeSocket() { return socket.release(); }
    UniqueFd socket;
    wxString host;
    int32_t port = 0;
    wxString lookupName;
    HubTransport transport = HubTransport::Plain;
    wxString serverIdentity;
};

enum LookupCommand : int32_t { LookupCommandStart = 0, LookupCommandStop = 1, LookupCommandRefresh = 2 };

class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;
    LookupStateControlEvent(const wxString& name, int32_t cmd) : lookupName(name), command(cmd) {}
    wxString lookupName;
    int32_t command = LookupCommandStart;
};

class HostPortEvent : public wxObject {
public:
    HostPortEvent() = default;
    HostPortEvent(const wxString& h, int32_t p) : host(h), port(p) {}
    wxString host;
    int32_t port = 0;
};

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent(const wxString& t, int32_t s) : text(t), style(s) {}
    wxString text;
    int32_t style = 0;
};

class AppExitRequestPayload : public wxObject {
public:
    explicit AppExitRequestPayload(bool ask = false) : askUser(ask) {}
    bool askUser = false;
};

class BindAckEvent : public wxObject {
public:
    // The result code of a grant that the client could not attach.
    static constexpr int32_t attachFailed = -1;
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    int32_t resultCode = 0;
};

class IgnoreDeviceEvent : public wxObject {
public:
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t hubSlot = 0;
};

class RequestDevicePasswordPayload : public wxObject {
public:
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
};

class DevicePasswordPayload : public wxObject {
public:
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    wxString password;
};

class SetDebugLevelEvent : public wxObject {
public:
    bool debugOn = false;
    wxString marker;
};

class ToggleAutoUseEvent : public wxObject {
public:
    wxString serverIdentity;
    uint16_t productId = 0;
    uint16_t vendorId = 0;
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    uint8_t deviceFlags = 0;
};

class ReverseAddRemovePayload : public wxObject {
public:
    wxString hubHost;
    int32_t hubPort = 0;
    wxString clientHost;
    int32_t clientPort = 0;
};

class ServerConfigChangedEvent : public wxObject {
public:
    uint16_t hubSlot = 0;
    wxString serverName;
    wxString serverIdentity;
};

// The byte buffers below are owned by their payload; length() is their size.
class StartServerAdminPayload : public wxObject {
public:
    std::vector<uint8_t> data;
    uint16_t hubSlot = 0;
    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

class RemoteExecResponse : public wxObject {
public:
    std::vector<uint8_t> data;
    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

class RemoteExecRequest : public wxObject {
public:
    std::vector<uint8_t> data;
    int32_t hubSlot = 0;
    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

class LogItemEvent : public wxObject {
public:
    LogItemEvent(wxLogLevel l, const wxString& m, const wxLogRecordInfo& i) : level(l), message(m), info(i) {}
    wxLogLevel level;
    wxString message;
    wxLogRecordInfo info;
};

class RenameServerEvent : public wxObject {
public:
    wxString serverIdentity;
    wxString newName;
};

class SetDeviceNicknameEvent : public wxObject {
public:
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    wxString serial;
    wxString nickname;
};

class PortPowerControlEvent : public wxObject {
public:
    uint32_t deviceAddress = 0;
    uint16_t hubSlot = 0;
    uint8_t powerOn = 0;
};

class SetCustomDeviceEventHandlerEvent : public wxObject {
public:
    uint16_t hubSlot = 0;
    wxString handlerText;
};

class ListReverseClientsPayload : public wxObject {
public:
    wxString hubHost;
    int32_t hubPort = 0;
};
