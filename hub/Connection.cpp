#include "hub/Connection.h"

#include "app/EventBus.h"

#include <cstring>
#include <memory>

Connection::Connection(const wxString& host_, int port_, uint16_t hubSlot_, const wxString& serverIdentity,
                       bool useSsl_)
    : hubSlot(hubSlot_), host(host_), port(port_), useSsl(useSsl_), serverIdentity_(serverIdentity)
{
}

Connection::~Connection() = default;

bool Connection::matchesIdentity(const wxString& identity) const
{
    // Hubs that announce no identity are told apart by host and port.
    if (identity.empty())
        return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    return serverIdentity_ == identity;
}

bool Connection::matchesHostPort(const wxString& otherHost, int otherPort) const
{
    return host.Lower() == otherHost.Lower() && port == otherPort;
}

void Connection::getClientId(uint8_t out[16]) const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    std::memcpy(out, clientId_.data(), clientId_.size());
}

wxString Connection::serverIdentity() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return serverIdentity_;
}

void Connection::postConnectionEvent(const wxString& identity, int64_t connectedSince, const wxString& serverName,
                                     const wxString& serverHost)
{
    auto event = std::make_unique<ConnectionEvent>();
    event->serverName = serverName;
    event->serverHost = serverHost;
    event->host = host;
    event->serverIdentity = identity;
    event->serverVersionMajor = serverVersionMajor.load();
    event->serverVersionMinor = serverVersionMinor.load();
    event->serverVersionPatch = serverVersionPatch.load();
    event->port = port;
    event->closing = closing_.load();
    event->useSsl = useSsl;
    event->hubSlot = hubSlot;
    event->serial = serial();
    event->state = state_.load();
    event->connectedSince = connectedSince;
    event->clientId = clientId_;
    EventBus::post(ThreadEventId::ConnectionStateChange, std::move(event));
}
