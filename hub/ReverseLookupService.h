#pragma once

// Accepts hubs that connect to the client: listens on /General/ReverseLookupPort
// and announces each accepted socket (the socket travels with the announcement).
// The listener's backlog is the system's (SOMAXCONN), so that hubs that connect
// at once all wait for their accept: past a short backlog the kernel drops
// their handshakes, and a hub whose connect it completed waits half-open.
//
// Threads: start/stop/refresh run on the main thread under startStopMutex, which
// also guards serverThread; the server thread owns the listening socket and reads
// stopRequested (atomic) after every wait of at most one second.

#include "hub/LookupService.h"

#include <boost/thread/thread.hpp>
#include <wx/thread.h>

#include <atomic>
#include <memory>

class ReverseLookupService : public LookupService {
public:
    ReverseLookupService(Configuration* config, bool preferIPv6);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // The port the listener is bound to, 0 while there is none (for tests and logs).
    int getListeningPort() const { return listeningPort.load(); }

    // Host text of a peer as announced: upper case, and on a dual-stack socket an
    // IPv4 peer without its "::FFFF:" prefix.
    static wxString announcedHost(const char* numericHost);

    // Accept errors after which the listener goes on (the failure is the peer's or
    // a passing lack of resources).
    static bool isTransientAcceptError(int error);

private:
    void serverThreadRoutine();
    int setupTCPServer();
    void serveSockets(int listenSocket);

    wxMutex startStopMutex;
    std::atomic<bool> stopRequested{false};
    bool preferIPv6;
    std::unique_ptr<boost::thread> serverThread;
    std::atomic<int> listeningPort{0};
};
