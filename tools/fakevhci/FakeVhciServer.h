#pragma once

// Puts a FakeVhci behind a local stream socket at a path, for a client in
// another process that reaches its controller through SocketVhciPlatform: it
// answers status requests with the fake's status texts, takes the socket
// passed with an attach line (SCM_RIGHTS) and hands it to the fake, which keeps
// its own reference before the answer goes back, and detaches on request.
//
// Threads: one serve thread accepts connections and answers each one in turn
// (one request each, every wait bounded); start, stop and the accessors run on
// the test's thread. `mutex` guards the recorded requests and errors.

#include "fakevhci/FakeVhci.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeVhciServer {
public:
    FakeVhciServer(FakeVhci& vhci, const std::string& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~FakeVhciServer();

    FakeVhciServer(const FakeVhciServer&) = delete;
    FakeVhciServer& operator=(const FakeVhciServer&) = delete;

    // Listens at the path (a stale entry there is removed); false when that
    // fails, errors() says why.
    bool start();
    // Ends the serve thread and removes the socket's entry. Idempotent.
    void stop();
    const std::string& path() const { return socketPath; }

    struct Received {
        int kind = 0;            // SocketVhciPlatform::Request as a number
        std::string line;        // as the client sent it (its own socket number in an attach)
        bool withSocket = false; // a descriptor came with it
    };
    std::vector<Received> requests();
    // Malformed requests and failed calls of the server itself.
    std::vector<std::string> errors();

private:
    void serveThreadRoutine();
    void serveConnection(int fd);
    // Receives exactly size bytes; a descriptor that comes along is kept in *passed.
    bool receiveExactly(int fd, uint8_t* bytes, size_t size, std::chrono::steady_clock::time_point end,
                        int* passed);
    void addError(const std::string& text);

    FakeVhci& vhci;
    const std::string socketPath;
    const std::chrono::milliseconds limit;
    int listenFd = -1;
    std::thread serveThread;

    std::mutex mutex;
    std::vector<Received> received;
    std::vector<std::string> failures;
};
