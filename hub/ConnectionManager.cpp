/*
 * Keeps the table of hub connections by slot, which the main thread fills from lookup
 * announcements and empties as connections report themselves closed. The constructor sizes a
 * ConnectPacer from the descriptor limit, initialises OpenSSL, binds the bus handlers and builds
 * the lookups, then starts the refresh thread, whose ticks the main thread turns into refresh
 * commands. Shutdown runs on its own thread: it sets stopping, stops the refresh thread, posts the
 * stop and close-all requests, and polls the count until the main thread has removed every
 * connection.
 */
#include "hub/ConnectionManager.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "hub/DescriptorBudget.h"
#include "hub/LinuxLookupService.h"
#include "hub/ManualLookupService.h"
#include "wire/MessageFormat.h"
#include "hub/ReverseLookupService.h"
#include "hub/TCPConnection.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <algorithm>

namespace {

// Slot 0 of the table is never used, so 0 and anything above MaxHubSlot, such as 512, are refused.
bool validSlot(uint16_t hubSlot) { return hubSlot >= 1 && hubSlot <= ConnectionManager::MaxHubSlot; }

// A burst of hub traffic leaves its memory free inside malloc's arenas, of
// which glibc gives back only the top of each; malloc_trim returns every free
// page. Done from the refresh thread, off every hub's path, at most this often
// and only when enough is free to be worth its walk over the arenas.
constexpr long long kTrimEveryMs = 10000;
constexpr size_t kTrimAboveBytes = 4 * 1024 * 1024;

void returnFreeHeap()
{
    // fordblks is glibc's count of the bytes in free chunks; below 4 MiB the trim is skipped.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks >= kTrimAboveBytes)
        malloc_trim(0);
}

} // namespace

ConnectionManager::ConnectionManager(Configuration* config_, std::atomic<BridgeQueue*>* clientDriverRef_,
                                     bool autoFindDefault, bool preferIPv6_, ConnectionFactory factory_, const Timing& timing_)
    : preferIPv6(preferIPv6_), clientDriverRef(clientDriverRef_), config(config_), timing(timing_),
      factory(std::move(factory_)),
      failureLog(std::make_shared<RepeatedFailureLog>(RepeatedFailureLog::defaultCapacity,
                                                      timing_.failureSummaryPeriod))
{
    const rlim_t descriptors = DescriptorBudget::softLimit();
    const DescriptorBudget::Bounds bounds = DescriptorBudget::bounds(descriptors, MaxHubSlot);
    // The pacer is shared with every connection that the default factory makes. With a soft limit
    // of 1024, bounds gives 256 hubs, fewer than 511, so the warning is logged.
    connectPacer_ = std::make_shared<ConnectPacer>(bounds.connects, static_cast<size_t>(bounds.hubs));
    if (bounds.hubs < MaxHubSlot)
        wxLogWarning("The open file limit (%llu) holds %d connected hubs at once",
                     static_cast<unsigned long long>(descriptors), bounds.hubs);

    SSL_load_error_strings();
    SSL_library_init();
    OpenSSL_add_all_algorithms();

    subscriptions_.bind();
    createLookupServices(autoFindDefault);

    // Read once; a change takes effect at the next start. Ticks never come back to back.
    refreshPeriod = config->readNumber(ConfigKeys::AutoRefreshLookupPeriod);
    // Started last, since its routine reads refreshPeriod and timing as it begins.
    refreshThread = std::make_unique<boost::thread>(&ConnectionManager::refreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager()
{
    subscriptions_.unbind();
    if (shutdownThread) {
        shutdownThread->join();
        shutdownThread.reset();
    }
    // Without a shutdown (a test, a start that went wrong later) the refresh
    // thread still runs.
    stopping = true;
    stopRefreshThread();
    // Stopped lookups keep no thread that uses them, so they can go.
    for (auto& lookup : lookupServices_)
        lookup->stop();
    lookupServices_.clear();
    // The table is empty after a shutdown; otherwise close what is left.
    std::array<std::unique_ptr<Connection>, MaxHubSlot + 1> left;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // The bridge's threads that take the lock from here on find every slot empty.
        left.swap(connections);
    }
    for (auto& connection : left)
        connection.reset();

    ERR_free_strings();
    EVP_cleanup();
}

void ConnectionManager::createLookupServices(bool autoFindDefault)
{
    // Created in the order that lookupServices() reports; the second is the one that names
    // HubTransport::Tls.
    lookupServices_.push_back(
        std::make_unique<LinuxLookupService>(config, "Bonjour", "Bonjour", "_korbl._tcp", autoFindDefault));
    lookupServices_.push_back(
        std::make_unique<LinuxLookupService>(config, "Bonjour SSL", "Bonjour SSL", "_ssl_korbl._tcp", autoFindDefault,
                                             HubTransport::Tls));
    lookupServices_.push_back(std::make_unique<ManualLookupService>(config));
    lookupServices_.push_back(std::make_unique<ReverseLookupService>(config, preferIPv6));
}

// ---- the table ----

bool ConnectionManager::sendToConnection(uint16_t hubSlot, HubMessage message)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // The connection is used while the lock is held, so handleConnectionStateChange cannot delete
    // it in between.
    if (validSlot(hubSlot) && connections[hubSlot]) {
        connections[hubSlot]->sendMsg(std::move(message));
        return true;
    }
    return false;
}

bool ConnectionManager::withConnection(uint16_t hubSlot, const std::function<void(Connection&)>& use)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (!validSlot(hubSlot) || !connections[hubSlot])
        return false;
    use(*connections[hubSlot]);
    return true;
}

int ConnectionManager::getConnectionCount()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    int count = 0;
    for (int slot = 1; slot <= MaxHubSlot; ++slot)
        count += connections[slot] ? 1 : 0;
    return count;
}

std::unique_ptr<Connection> ConnectionManager::makeConnection(const ConnectionRequest& r)
{
    // A set factory replaces TCPConnection entirely; it gets the request but neither the pacer nor
    // the failure log.
    if (factory)
        return factory(r);
    return std::make_unique<TCPConnection>(r.socketFd, r.config, r.host, r.port, r.serverIdentity, r.hubSlot,
                                           r.clientDriverRef, r.useSsl, timing.connection, failureLog, connectPacer_);
}

bool ConnectionManager::isSSLPort(int port, const wxString& list)
{
    // Empty pieces are returned and then skipped: for port 443 and the list "17574,,443" the
    // pieces are 17574, an empty one and 443, and the third matches.
    wxStringTokenizer pieces(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (pieces.HasMoreTokens()) {
        const wxString piece = pieces.GetNextToken();
        long value = 0;
        if (!piece.empty() && piece.ToLong(&value, 10) && value == port)
            return true;
    }
    return false;
}

bool ConnectionManager::chooseSsl(HubTransport transport, int port, const wxString& sslPorts)
{
    switch (transport) {
    case HubTransport::Tls:
        return true;
    case HubTransport::TlsByPort:
        return isSSLPort(port, sslPorts);
    case HubTransport::Plain:
        break;
    }
    return false;
}

// ---- handlers (main thread) ----

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event)
{
    // Skipped so that the event still reaches any other handler bound to it.
    event.Skip();
    auto* found = EventBus::payload<LookupStateChangeEvent>(event);
    // Once the shutdown has begun no connection is added, so that it ends; a
    // socket that is not taken is closed with the payload.
    if (found == nullptr || stopping.load())
        return;

    // Only hubs of the manual list look at the TLS port list.
    const wxString sslPorts =
        found->transport == HubTransport::TlsByPort ? config->readString("/General/SSLPort", "17574") : wxString();

    std::lock_guard<std::mutex> lock(connectionsMutex);
    int freeSlot = 0;
    bool known = false;
    // One pass finds the lowest free slot and checks every occupied one for this hub; it goes on
    // past the first free slot, so a hub in slot 7 is still found when slot 2 is free.
    for (int slot = 1; slot <= MaxHubSlot; ++slot) {
        const Connection* connection = connections[slot].get();
        if (connection == nullptr) {
            if (freeSlot == 0)
                freeSlot = slot;
            continue;
        }
        if (connection->matchesIdentity(found->serverIdentity) || connection->matchesHostPort(found->host, found->port))
            known = true;
    }
    // A known hub is ignored without a log line, whether or not a slot is free.
    if (known)
        return;
    // A hub that connected to the client comes from another port each time:
    // its refusals are counted by its address, and end once it is connected
    // (it may still find no place after a slot).
    const bool reverse = found->socket.valid();
    const wxString slotKey = reverse ? RepeatedFailureLog::reverseKey(found->host)
                                     : RepeatedFailureLog::slotKey(found->host, found->port);
    // failed returns only the lines to log now, so a repeated refusal may log nothing; a reverse
    // hub's refusals are grouped by its address key, the others by their text.
    if (freeSlot == 0) {
        const wxString text = wxString::Format("Maximum number of server connections exceeded, cannot connect to %s:%d",
                                               found->host, found->port);
        for (const wxString& line : failureLog->failed(
                 slotKey, text, reverse ? RepeatedFailureLog::Repeat::SameKey : RepeatedFailureLog::Repeat::SameText))
            wxLogError("%s", line);
        return;
    }
    // A hub given a slot after refusals ends its refusal run; ended returns the summary lines, if
    // any.
    if (!reverse)
        for (const wxString& line : failureLog->ended(slotKey, "then given a slot"))
            wxLogMessage("%s", line);
    const bool useSsl = chooseSsl(found->transport, found->port, sslPorts);
    // The socket is taken only here, after every return that refuses the hub.
    const ConnectionRequest request{found->takeSocket(),   config,
                                    found->host,           found->port,
                                    found->serverIdentity, static_cast<uint16_t>(freeSlot),
                                    clientDriverRef,       useSsl};
    // The connection is constructed while connectionsMutex is held.
    connections[freeSlot] = makeConnection(request);
}

void ConnectionManager::handleConnectionStateChange(wxThreadEvent& event)
{
    event.Skip();
    const auto* change = EventBus::payload<ConnectionEvent>(event);
    // Any report with the Started bit set ends the hub's connect-failure run, whatever its other
    // bits.
    if (change != nullptr && (change->state & ConnectionStateStarted) != 0) {
        for (const wxString& line :
             failureLog->ended(RepeatedFailureLog::connectKey(change->host, change->port), "then connected"))
            wxLogMessage("%s", line);
    }
    // Only a state equal to ConnectionStateClosed, with no other bit, leads to a removal.
    if (change == nullptr || change->state != ConnectionStateClosed || !validSlot(change->hubSlot))
        return;
    std::unique_ptr<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        std::unique_ptr<Connection>& slot = connections[change->hubSlot];
        // Checked again against the connection's own state: a repeated Closed event finds the slot
        // empty, and a connection whose state no longer reads Closed is kept.
        if (slot && slot->state() == ConnectionStateClosed)
            closed = std::move(slot);
    }
    // Out of the table, the connection can no longer be reached: delete it
    // without holding the lock.
    closed.reset();
}

void ConnectionManager::handleManualHubRemove(wxThreadEvent& event)
{
    event.Skip();
    if (const auto* hub = EventBus::payload<HostPortEvent>(event)) {
        // Only asks for the close; the slot is emptied later, when the connection reports itself
        // closed.
        closeConnectionTo(hub->host, hub->port);
        // A removed hub's failures end here; a hub added again starts afresh.
        for (const wxString& key :
             {RepeatedFailureLog::connectKey(hub->host, hub->port), RepeatedFailureLog::slotKey(hub->host, hub->port),
              RepeatedFailureLog::placeKey(hub->host, hub->port)})
            for (const wxString& line : failureLog->ended(key, "then removed"))
                wxLogMessage("%s", line);
    }
}

void ConnectionManager::closeConnectionTo(const wxString& host, int port)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (int slot = 1; slot <= MaxHubSlot; ++slot) {
        if (connections[slot] && connections[slot]->matchesHostPort(host, port)) {
            EventBus::postInt(ThreadEventId::CloseConnection, slot);
            return;
        }
    }
}

// Only posts, so the shutdown thread can call it; the connections close as the request is handled.
void ConnectionManager::closeAllConnections() { EventBus::postInt(ThreadEventId::CloseConnection, -1); }

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&) { closeAllConnections(); }

void ConnectionManager::handleLookupRefreshTick(wxThreadEvent&)
{
    EventBus::post(ThreadEventId::LookupStateControl,
                   std::make_unique<LookupStateControlEvent>(wxString(), LookupCommandRefresh));
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    // A repeated request while a shutdown runs changes nothing.
    if (shutdownThread)
        return;
    shutdownThread = std::make_unique<boost::thread>(&ConnectionManager::shutdownThreadRoutine, this);
}

// ---- threads ----

void ConnectionManager::refreshThreadRoutine()
{
    // A zero refreshPeriod in timing falls back to the configured seconds: 30 gives 30000 ms,
    // which is 120 steps of 250 ms.
    const long long periodMs = timing.refreshPeriod.count() > 0 ? timing.refreshPeriod.count() : refreshPeriod * 1000LL;
    const long long stepMs = std::max<long long>(1, timing.pollStep.count());
    // The period is rounded down to whole steps (1100 ms with 250 ms steps gives 4 steps, 1000
    // ms), and a period shorter than a step, zero included, still gives one step.
    const long long steps = std::max<long long>(1, periodMs / stepMs);
    long long sinceTrimMs = 0;
    try {
        while (!stopping.load()) {
            for (long long step = 0; step < steps; ++step) {
                // The sleep is an interruption point: the interrupt from stopRefreshThread ends it
                // with thread_interrupted, which is caught below.
                boost::this_thread::sleep(boost::posix_time::milliseconds(stepMs));
                if (stopping.load())
                    return;
                sinceTrimMs += stepMs;
                // Counted in steps, so with 250 ms steps the trim check runs every 40 steps.
                if (sinceTrimMs >= kTrimEveryMs) {
                    sinceTrimMs = 0;
                    returnFreeHeap();
                }
            }
            EventBus::post(ThreadEventId::LookupRefreshTick);
        }
    } catch (const boost::thread_interrupted&) {
        // stopRefreshThread
    }
}

void ConnectionManager::stopRefreshThread()
{
    // Returns at once on a second call, such as the destructor's after a shutdown has stopped the
    // thread.
    if (!refreshThread)
        return;
    refreshThread->interrupt();
    refreshThread->join();
    refreshThread.reset();
}

void ConnectionManager::stopLookupServices()
{
    EventBus::post(ThreadEventId::LookupStateControl,
                   std::make_unique<LookupStateControlEvent>(wxString(), LookupCommandStop));
}

void ConnectionManager::waitUntilNoConnections()
{
    // The count falls only as the main thread handles each connection's Closed report, so the main
    // thread must keep handling events meanwhile.
    while (getConnectionCount() != 0)
        boost::this_thread::sleep(boost::posix_time::milliseconds(std::max<long long>(1, timing.pollStep.count())));
}

void ConnectionManager::shutdownThreadRoutine()
{
    // Set first, so that handleLookupStateChange refuses new hubs and the table can empty.
    stopping = true;
    stopRefreshThread();
    stopLookupServices();
    closeAllConnections();
    waitUntilNoConnections();
    EventBus::post(ThreadEventId::ShutdownComplete);
}
