#pragma once

// Decides which hubs the client is connected to: creates the four lookups, turns
// every hub they announce into a connection in a hub slot (1 to 511) of its
// table, deletes every connection that reports itself closed, makes the lookups
// announce again every refresh period, and closes lookups and connections at
// shutdown.
//
// Threads:
// - main thread: construction, destruction and every event handler; it alone
//   adds connections to the table and removes them;
// - refresh thread: posts ThreadEventId::LookupRefreshTick every period, and
//   gives free heap back to the system (malloc_trim) at most every 10 s;
// - shutdown thread (from ThreadEventId::Shutdown): posts the stop and close
//   requests, polls the table until it is empty, posts ShutdownComplete;
// - the bridge's threads: hand messages to a hub through sendToConnection or
//   withConnection.
//
// Descriptors: a round's connects are paced and the connected hubs counted
// (ConnectPacer, shared with the connections) within what the open-file limit
// holds (DescriptorBudget): a bounded number of connects in flight at once,
// each with a place for its hub; the others wait without a descriptor, those
// past the bound in their slot until a place frees (a hub announced again
// meanwhile is known, and not connected again).
//
// Repeated failures: a hub that cannot be connected, finds the table full, or
// waits for a place, at each announcement is logged once and then summed up
// (RepeatedFailureLog, shared with the connections, which log their connect
// failures and waits through it).
// A hub that connected to the client is refused from another port each time:
// its refusals are summed up by its address.
//
// Locks: connectionsMutex guards `connections`. It is taken before a
// connection's own locks and never while one of them is held. A connection
// taken out of the table is deleted after the lock is released, so that no
// caller can reach it any more and its destruction never waits under the lock.

#include "core/BridgeQueue.h"
#include "core/EventBus.h"
#include "hub/Connection.h"
#include "hub/ConnectPacer.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/TCPConnection.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include <boost/thread.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Configuration;
class LookupService;

// The fixed waits of the connection manager's threads (tests shorten them).
struct ConnectionManagerTiming {
    // Between two refreshes instead of /General/AutoRefreshLookupPeriod's
    // seconds, when not zero (the key is read all the same).
    std::chrono::milliseconds refreshPeriod{0};
    // How often the refresh and shutdown threads look again.
    std::chrono::milliseconds pollStep{250};
    // For the connections that the default factory makes.
    TCPConnectionTiming connection;
    // How often a failure that one hub repeats is summed up in the log.
    std::chrono::seconds failureSummaryPeriod = RepeatedFailureLog::defaultPeriod;
};

class ConnectionManager : private wxObject {
public:
    static constexpr int MaxHubSlot = 511;

    // What a new connection is made of, in the order of the TCPConnection constructor.
    struct ConnectionRequest {
        int socketFd;
        Configuration* config;
        wxString host;
        int port;
        wxString serverIdentity;
        uint16_t hubSlot;
        std::atomic<BridgeQueue*>* clientDriverRef;
        bool useSsl;
    };
    // Makes the connection for a request; the default makes a TCPConnection.
    using ConnectionFactory = std::function<std::unique_ptr<Connection>(const ConnectionRequest&)>;

    using Timing = ConnectionManagerTiming;

    ConnectionManager(Configuration* config, std::atomic<BridgeQueue*>* clientDriverRef, bool autoFindDefault,
                      bool preferIPv6, ConnectionFactory factory = ConnectionFactory(), const Timing& timing = Timing());
    ~ConnectionManager() override;

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Hands the message (ownership included) to the connection of the hub slot
    // while the table's lock is held. False when the slot is empty or out of
    // range; the message is then freed. Any thread.
    bool sendToConnection(uint16_t hubSlot, HubMessage message);
    // Runs `use` on the connection of the hub slot while the table's lock is held,
    // so the connection cannot be deleted meanwhile. `use` must not block, take
    // the table's lock or keep the reference. False when the slot is empty or out
    // of range. Any thread.
    bool withConnection(uint16_t hubSlot, const std::function<void(Connection&)>& use);
    // Number of occupied hub slots. Any thread.
    int getConnectionCount();

    // TLS for a hub announced by a lookup of that transport; TlsByPort hubs use
    // TLS when their port is listed in sslPorts (the text of /General/SSLPort).
    static bool chooseSsl(HubTransport transport, int port, const wxString& sslPorts);
    // True when a comma-separated piece of `list` is a whole decimal number equal to port.
    static bool isSSLPort(int port, const wxString& list);

    // Asks the connection to host:port (host ignoring case) to close. Main thread.
    void closeConnectionTo(const wxString& host, int port);
    // Asks every connection to close. Any thread.
    void closeAllConnections();

    // The lookups in the order of creation (for tests and diagnostics).
    const std::vector<std::unique_ptr<LookupService>>& lookupServices() const { return lookupServices_; }
    bool isStopping() const { return stopping.load(); }
    long refreshPeriodSeconds() const { return refreshPeriod; }

    void handleLookupStateChange(wxThreadEvent& event);
    void handleManualHubRemove(wxThreadEvent& event);
    void handleConnectionStateChange(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleLookupRefreshTick(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);

private:
    void createLookupServices(bool autoFindDefault);
    std::unique_ptr<Connection> makeConnection(const ConnectionRequest& request);

    void refreshThreadRoutine();
    void shutdownThreadRoutine();
    void stopRefreshThread();
    void stopLookupServices();
    void waitUntilNoConnections();

    std::unique_ptr<boost::thread> refreshThread; // main thread, then the shutdown thread
    std::unique_ptr<boost::thread> shutdownThread; // main thread
    std::mutex connectionsMutex;
    std::vector<std::unique_ptr<LookupService>> lookupServices_;
    bool preferIPv6;
    std::atomic<bool> stopping{false};
    std::atomic<BridgeQueue*>* clientDriverRef;
    Configuration* config;
    long refreshPeriod = 30;
    const Timing timing;
    ConnectionFactory factory;
    std::array<std::unique_ptr<Connection>, MaxHubSlot + 1> connections; // connectionsMutex
    std::shared_ptr<ConnectPacer> connectPacer_;
    // The failures of each hub to connect or to find a slot, logged once and then summed up.
    std::shared_ptr<RepeatedFailureLog> failureLog;
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<ConnectionManager> subscriptions_{this, {
        {ThreadEventId::LookupStateChange, &ConnectionManager::handleLookupStateChange},
        {ThreadEventId::ManualHubRemove, &ConnectionManager::handleManualHubRemove},
        {ThreadEventId::ConnectionStateChange, &ConnectionManager::handleConnectionStateChange},
        {ThreadEventId::Shutdown, &ConnectionManager::handleShutdown},
        {ThreadEventId::LookupRefreshTick, &ConnectionManager::handleLookupRefreshTick},
        {ThreadEventId::CloseAllConnections, &ConnectionManager::handleCloseAllConnections},
    }};
};
