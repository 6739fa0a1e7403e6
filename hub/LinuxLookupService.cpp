/*
 * Finds hubs on the local network with an embedded Avahi core that browses one DNS-SD service type
 * over IPv4, in bursts on a thread of their own. start, stop and refresh are serialized by
 * startStopMutex and create or end a burst. A Burst is shared between the caller and the lookup
 * thread and carries the stop request and the finished flag. The thread builds a poller, a
 * browse-only server and a browser; each new service is resolved and posted as an announcement
 * with its IPv4 host, its port and an identity taken from its TXT record. A burst ends when asked
 * to, on a poll error, after three idle one-second waits, or at once if its setup fails.
 */
#include "hub/LinuxLookupService.h"

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/ThreadLog.h"
#include "core/Utf8Text.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <wx/log.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <poll.h>

// Held by a shared_ptr on both sides, so a lookup thread that outlives its service, or a stop that
// timed out, still has a valid burst.
struct LinuxLookupService::Burst {
    Burst(const wxString& lookupName, HubTransport transport_, const std::string& type)
        : name(lookupName.Clone()), transport(transport_), serviceType(type)
    {
    }

    // Shared with the main thread.
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> finished{false};

    // Used by the lookup thread only.
    const wxString name;
    const HubTransport transport;
    const std::string serviceType;
    AvahiServer* server = nullptr;
    // Set by countingPoll during one pass; the lookup loop clears it before each pass.
    bool fullIdleWait = false;
    int pollResult = 0;
    int pollErrno = 0;
};

namespace {

constexpr int WaitMs = 1000;
constexpr int IdleWaitsPerBurst = 3;
constexpr size_t IdentityMaxBytes = 63;

// The core's own chatter (interfaces joined, other stacks seen) stays out of the
// client's log; its errors go in.
void avahiLog(AvahiLogLevel level, const char* text)
{
    // Avahi's levels rise from errors to debug, so only errors reach the log.
    if (level <= AVAHI_LOG_ERROR)
        THREAD_LOG_MESSAGE("DNS-SD: %s", text);
}

void quietAvahiLog()
{
    static std::once_flag once;
    // The log function is process-wide in Avahi, so it is installed once, whatever number of
    // services are built.
    std::call_once(once, [] { avahi_set_log_function(avahiLog); });
}

// The core's poll: notes whether this wait ran its full second without activity.
int countingPoll(pollfd* fds, unsigned int count, int timeout, void* userdata)
{
    auto* burst = static_cast<LinuxLookupService::Burst*>(userdata);
    int result;
    do {
        result = poll(fds, count, timeout);
    } while (result < 0 && errno == EINTR && !burst->stopRequested);
    burst->pollResult = result;
    burst->pollErrno = result < 0 ? errno : 0;
    // Only a wait given the full WaitMs that ended with nothing ready counts as idle. A shorter
    // wait, as when the core has a timer due sooner, never counts.
    if (result == 0 && timeout >= WaitMs)
        burst->fullIdleWait = true;
    return result;
}

void resolveCallback(AvahiSServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                     const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                     AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
{
    auto* burst = static_cast<LinuxLookupService::Burst*>(userdata);
    // Only IPv4 answers are announced, to match the IPv4-only server and browser. The address is
    // in network byte order, so its bytes in memory order give the dotted form.
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address->data.ipv4.address);
        const wxString host = wxString::Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        LookupService::postAnnouncement(-1, burst->name, burst->transport, host, port,
                                        LinuxLookupService::identityFromTxt(txt));
    }
    // One resolve announces a hub at most once.
    avahi_s_service_resolver_free(resolver);
}

void browseCallback(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata)
{
    auto* burst = static_cast<LinuxLookupService::Burst*>(userdata);
    // Removals and the browser's end-of-cache or failure events are ignored; a hub that goes away
    // is not withdrawn here.
    if (event != AVAHI_BROWSER_NEW)
        return;
    // Every answer starts a resolve of its own; one that cannot start is dropped.
    // The server frees resolvers still running when the burst ends.
    avahi_s_service_resolver_new(burst->server, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                 static_cast<AvahiLookupFlags>(0), resolveCallback, burst);
}

} // namespace

LinuxLookupService::LinuxLookupService(Configuration* cfg, const wxString& lookupName, const wxString& desc,
                                       const wxString& type, bool autoFind, HubTransport transport_)
    : LookupService(cfg, lookupName, desc, autoFind, transport_), serviceType(type.utf8_string())
{
    quietAvahiLog();
    // The setting decides whether a burst starts now; start itself takes startStopMutex.
    if (config->readBool("/General/AutoFind", autoFindDefault))
        start();
}

LinuxLookupService::~LinuxLookupService()
{
    // Not stopped here (the owner stops it first); a thread left running ends at its
    // next pass and touches nothing of this object.
    wxMutexLocker lock(startStopMutex);
    if (burst)
        burst->stopRequested = true;
    if (lookupThread)
        lookupThread->detach();
}

void LinuxLookupService::start()
{
    wxMutexLocker lock(startStopMutex);
    // A second start while running does nothing, so two lookup threads never run for one service.
    if (state != StateStopped)
        return;
    startLookupThread();
    state = StateRunning;
    THREAD_LOG_MESSAGE("Auto-find using %s - on", name);
}

void LinuxLookupService::stop()
{
    wxMutexLocker lock(startStopMutex);
    if (state != StateRunning)
        return;
    stopLookupThread();
    state = StateStopped;
    THREAD_LOG_MESSAGE("Auto-find using %s - off", name);
}

void LinuxLookupService::refresh()
{
    // A stopped service stays stopped; a running one gets a new burst, with a fresh idle count and
    // fresh browse answers.
    if (!config->readBool("/General/AutoFind", autoFindDefault))
        return;
    wxMutexLocker lock(startStopMutex);
    if (state != StateRunning)
        return;
    stopLookupThread();
    startLookupThread();
}

bool LinuxLookupService::isBrowsing()
{
    wxMutexLocker lock(startStopMutex);
    // True from start until the thread's routine returns, including one that failed during setup.
    return burst && !burst->finished;
}

void LinuxLookupService::startLookupThread()
{
    auto next = std::make_shared<Burst>(name, transport, serviceType);
    // The lambda holds its own copy of the shared_ptr, so the thread keeps the Burst alive after
    // the service drops its pointer.
    lookupThread = std::make_unique<boost::thread>([next] { lookupThreadRoutine(next); });
    burst = std::move(next);
}

void LinuxLookupService::stopLookupThread()
{
    if (burst)
        burst->stopRequested = true;
    if (lookupThread) {
        // A pass waits at most WaitMs, so a thread that saw the stop flag normally ends well
        // within the two seconds.
        if (lookupThread->timed_join(boost::posix_time::seconds(2))) {
            lookupThread.reset();
        } else {
            // The thread keeps its own burst and ends at its next pass.
            THREAD_LOG_MESSAGE("DNSLookup thread timed out waiting for exit");
            lookupThread->detach();
            lookupThread.reset();
        }
    }
    // After this, isBrowsing reports false even for a detached thread still winding down.
    burst.reset();
}

wxString LinuxLookupService::identityFromTxt(const AvahiStringList* txt)
{
    const AvahiStringList* first = txt;
    // The identity is taken from the last entry of the list.
    while (first != nullptr && first->next != nullptr)
        first = first->next;
    if (first == nullptr)
        return wxString();
    const size_t length = std::min(first->size, IdentityMaxBytes);
    // At most IdentityMaxBytes bytes are kept; when the entry is longer, the decoder is told the
    // text was cut there.
    return decodeCutUtf8(reinterpret_cast<const char*>(first->text), length,
                         length < first->size ? TextEnd::Cut : TextEnd::Own);
}

void LinuxLookupService::lookupThreadRoutine(const std::shared_ptr<Burst>& burst)
{
    // Declared first so that it is destroyed last: finished turns true only after the browser,
    // server and poller are freed, on every return path.
    struct Finish {
        Burst* b;
        ~Finish()
        {
            b->stopRequested = true;
            b->finished = true;
        }
    } finish{burst.get()};

    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poller(avahi_simple_poll_new(),
                                                                      avahi_simple_poll_free);
    if (!poller) {
        // The same empty status is posted on success, so the event marks the end of the thread's
        // setup, not its outcome.
        EventBus::postString(ThreadEventId::LookupThreadStatus, wxString());
        // avahi_simple_poll_new reports no error code, so Avahi's out-of-memory code is logged.
        THREAD_LOG_ERROR("Error %d calling mDNS_init, try turning off auto-find", AVAHI_ERR_NO_MEMORY);
        return;
    }
    // Set before the server exists, so every wait of the core goes through countingPoll with this
    // burst.
    avahi_simple_poll_set_func(poller.get(), countingPoll, burst.get());

    // Browse only: nothing of our own is published, and other mDNS stacks of this
    // machine keep their sockets.
    AvahiServerConfig serverConfig;
    avahi_server_config_init(&serverConfig);
    serverConfig.use_ipv4 = 1;
    // IPv4 only, matching the browser, the resolvers and the IPv4-only announcements.
    serverConfig.use_ipv6 = 0;
    serverConfig.publish_hinfo = 0;
    serverConfig.publish_addresses = 0;
    serverConfig.publish_workstation = 0;
    serverConfig.publish_domain = 0;
    serverConfig.publish_a_on_ipv6 = 0;
    serverConfig.publish_aaaa_on_ipv4 = 0;
    serverConfig.disable_publishing = 1;
    serverConfig.enable_wide_area = 0;
    serverConfig.enable_reflector = 0;
    serverConfig.disallow_other_stacks = 0;
    int error = 0;
    std::unique_ptr<AvahiServer, void (*)(AvahiServer*)> server(
        avahi_server_new(avahi_simple_poll_get(poller.get()), &serverConfig, nullptr, nullptr, &error),
        avahi_server_free);
    avahi_server_config_free(&serverConfig);
    if (!server) {
        EventBus::postString(ThreadEventId::LookupThreadStatus, wxString());
        THREAD_LOG_ERROR("Error %d calling mDNS_init, try turning off auto-find", error);
        return;
    }
    // Needed before the browser starts: browseCallback starts its resolvers on burst->server.
    burst->server = server.get();

    std::unique_ptr<AvahiSServiceBrowser, void (*)(AvahiSServiceBrowser*)> browser(
        avahi_s_service_browser_new(server.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, burst->serviceType.c_str(),
                                    "local", static_cast<AvahiLookupFlags>(0), browseCallback, burst.get()),
        avahi_s_service_browser_free);
    if (!browser) {
        EventBus::postString(ThreadEventId::LookupThreadStatus, wxString());
        THREAD_LOG_ERROR("Error %d starting mDNS_StartBrowse, try turning off auto-find",
                         avahi_server_errno(server.get()));
        return;
    }
    EventBus::postString(ThreadEventId::LookupThreadStatus, wxString());

    int idleWaits = 0;
    while (!burst->stopRequested) {
        burst->fullIdleWait = false;
        const int result = avahi_simple_poll_iterate(poller.get(), WaitMs);
        // Non-zero is either a poll failure, which is logged, or the core asking to quit; either
        // ends the burst.
        if (result != 0) {
            if (burst->pollResult < 0)
                THREAD_LOG_ERROR("lookupThreadRoutine->select returned %d, error %lu (%s)", burst->pollResult,
                                 static_cast<unsigned long>(burst->pollErrno), strerror(burst->pollErrno));
            break;
        }
        // Idle waits are counted over the whole burst and never reset. For example: idle, busy,
        // idle, idle ends the burst after the fourth pass.
        if (burst->fullIdleWait && ++idleWaits >= IdleWaitsPerBurst)
            break;
    }
    // Browser first, then the core (which frees the resolvers still running).
    browser.reset();
    server.reset();
}
