#pragma once

// The connection to one hub, as the rest of the client sees it: its hub slot,
// the hub's identity, host, port and version, the connection's state and the id
// under which the hub knows this client. Every state change is reported on the
// event bus as a ConnectionEvent. TCPConnection is the implementation.
//
// Locking: stateMutex guards state changes with their event, serverIdentity
// and clientId (written on the reader thread, read from the main thread and
// the bridge). hubSlot, host, port and useSsl never change. The version bytes,
// state and closing are atomics and may be read without the lock.

#include "core/EventPayloads.h"
#include "wire/MessageFormat.h"

#include <wx/event.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class Connection : public wxEvtHandler {
public:
    Connection(const wxString& host, int port, uint16_t hubSlot, const wxString& serverIdentity, bool useSsl);
    ~Connection() override;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes ownership of the message (a heap message, see MessageFormat.h) and
    // sends it, or drops it where the implementation has given up on the hub
    // (closing, or a hub that does not take what it is sent; TCPConnection).
    // A null pointer is the implementation's stop marker.
    virtual void sendMsg(HubMessage message) = 0;

    // The hub's identity equals `identity` exactly (case matters); an empty
    // identity matches nothing.
    bool matchesIdentity(const wxString& identity) const;
    // Same host ignoring case, same port.
    bool matchesHostPort(const wxString& host, int port) const;
    void getClientId(uint8_t out[16]) const;
    wxString serverIdentity() const;

    // The connection's own number, never given to another one (0: none).
    virtual long serial() const { return 0; }
    int state() const { return state_.load(); }
    bool closing() const { return closing_.load(); }

    const uint16_t hubSlot;
    const wxString host;
    const int port;
    const bool useSsl;
    std::atomic<uint8_t> serverVersionMajor{0};
    std::atomic<uint8_t> serverVersionMinor{0};
    std::atomic<uint8_t> serverVersionPatch{0};

protected:
    // Posts ThreadEventId::ConnectionStateChange with a snapshot of this
    // connection. Callers hold stateMutex (except the new-name report).
    void postConnectionEvent(const wxString& identity, int64_t connectedSince, const wxString& serverName,
                             const wxString& serverHost);

    mutable std::mutex stateMutex;
    std::atomic<int> state_{ConnectionStateCreated};
    std::atomic<bool> closing_{false};
    wxString serverIdentity_;  // stateMutex
    ClientId clientId_{};      // stateMutex
};
