#pragma once

// The TCP (optionally TLS) connection to one hub.
//
// Threads:
// - main thread: construction, the event handlers, close() and destruction;
// - connect thread: resolves and connects (7 s per address), sets up TLS, then
//   start()s the connection; or reports the failure (closeOnConnectError);
// - writer (txThreadRoutine): frames and writes the messages of txQueue;
// - reader (rxThreadRoutine): reads frames, answers the hub's pings, hands the
//   first ServerHello to the handshake and every later message to the protocol
//   handler;
// - ping thread: sends Ping every pingInterval and posts CloseConnection after
//   pingTimeout seconds without a frame;
// - delayed-close thread: after a failed connect, posts CloseConnection 3 s later.
//
// Locks, in this order:
// - stateMutex (Connection): state changes with their events, closeStarted,
//   socketFd, the texts reported by the hub and the client id;
// - txQueueMutex: txQueue and txEnded's effect on it;
// - sslMutex: every call on `ssl` once the connection runs, so that the reader
//   and the writer never use it at the same time. It is never held while a
//   thread waits for the socket: the socket is non-blocking and threads wait in
//   poll() outside the lock;
// - pingMutex: pingStop for the ping thread's waits.
// close() marks the close under stateMutex, releases it, wakes every thread
// (wakeFd, socket shutdown) and joins them without holding any lock.

#include "hub/BridgeQueue.h"
#include "hub/Connection.h"

#include <wx/event.h>
#include <wx/string.h>

#include <boost/thread.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class Configuration;
class ProtocolHandler;
struct sockaddr;

// The fixed waits of a connection's set-up (tests shorten them).
struct TCPConnectionTiming {
    std::chrono::milliseconds connectTimeout{7000};   // the TCP connect
    std::chrono::milliseconds handshakeTimeout{7000}; // the TLS handshake
    std::chrono::milliseconds closeDelay{3000};       // from a failed set-up to the close
};

class TCPConnection : public Connection {
public:
    using Timing = TCPConnectionTiming;

    // socketFd -1: connect in a thread of its own; else a socket that a hub
    // opened towards the client, started at once and never with TLS.
    TCPConnection(int socketFd, Configuration* config, const wxString& host, int port,
                  const wxString& serverIdentity, uint16_t hubSlot, ClientDriverRef* clientDriverRef, bool useSsl,
                  const Timing& timing = Timing());
    ~TCPConnection() override;

    // Queues the message for the writer; takes ownership; never waits.
    void sendMsg(uint8_t* message) override;

    // Ends the connection for good and reports the closed state. Main thread;
    // idempotent.
    void close();

    // This connection's identity among all connections of the process; a
    // CloseConnection that carries another serial (GetExtraLong) is not for it.
    long serial() const override { return serial_; }
    wxString serverName() const;
    wxString serverHost() const;
    int64_t connectedSince() const { return connectedSince_.load(); }
    ClientDriverRef* clientDriverRef() const { return clientDriverRef_; }

    static uint8_t* buildClientHelloMsg(bool android);
    static uint8_t* buildSetDebugLevelMsg(bool debugOn, const wxString& marker);
    // Web address in the record of an unsupported protocol version.
    static const char* const kDownloadPage;

private:
    void initSettings(Configuration* config);
    void bindHandlers();
    void unbindHandlers();

    void connectThreadRoutine();
    bool connectWithTimeout(int socketFd, const sockaddr* address, unsigned addressLength);
    void setupTLS();
    void closeOnConnectError(const wxString& text);
    static void delayedCloseThreadRoutine(uint16_t hubSlot, long serial, std::chrono::milliseconds delay);
    void postClose();
    // From the reader or the writer: marks the connection closing and has the
    // main thread close it, unless a close has begun.
    void closeFromThread();
    // False when a close has begun: the connection is then left as it is.
    bool start();

    void txThreadRoutine();
    void rxThreadRoutine();
    void serverPingThreadRoutine();
    void handleServerPing(uint8_t* message);
    void handleServerHello(uint8_t* message);
    // True when a protocol handler was made.
    bool bindToProtocolHandler(uint8_t* message);
    void refuseHello();

    int readExact(uint8_t* buffer, size_t n);
    int writeAll(const uint8_t* buffer, size_t n);
    // Waits until the socket is ready for `events` or the timeout passes (-1:
    // none): 1 ready, 0 timed out, -1 woken by close, -2 poll failed.
    int waitSocket(short events, int timeoutMs);
    void logIoFailure(bool tx, bool frameHeader, int result, int error, int sslError);
    void touchLastReceive();
    int64_t millisSinceLastReceive() const;

    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetServerDebugLevel(wxThreadEvent& event);

    const long serial_;
    const Timing timing;
    wxString serverName_; // stateMutex
    wxString serverHost_; // stateMutex
    int socketFd = -1;    // stateMutex for writes; the threads read it after start
    int wakeFd = -1;      // an eventfd that becomes readable when the close begins
    int compressionLimit = 384;
    int pingInterval = 3;
    int pingTimeout = 10;
    wxString sslClientCert;
    std::atomic<int64_t> connectedSince_{0};
    std::atomic<bool> pingStop{false};
    std::atomic<bool> rxStop{false};
    std::atomic<bool> rxEnded{false};
    std::atomic<bool> txEnded{false};
    bool closeStarted = false; // stateMutex
    SSL* ssl = nullptr;
    SSL_CTX* sslCtx = nullptr;
    std::mutex sslMutex;
    std::vector<uint8_t> rxBuffer;      // reader only
    std::vector<uint8_t> inflateBuffer; // reader only
    std::vector<uint8_t> txBuffer;      // writer only
    int recvFlags = 0;
    int rxSslError = 0; // reader only: SSL_get_error of its last failed call
    int txSslError = 0; // writer only
    std::atomic<int64_t> lastReceiveMs{0}; // monotonic clock
    bool helloSeen = false;                // reader only

    std::mutex txQueueMutex;
    std::condition_variable txQueueNotEmpty;
    std::deque<uint8_t*> txQueue;

    std::mutex pingMutex;
    std::condition_variable pingWake;

    std::unique_ptr<boost::thread> delayedCloseThread;
    std::unique_ptr<boost::thread> txThread;
    std::unique_ptr<boost::thread> rxThread;
    std::unique_ptr<boost::thread> connectThread;
    std::unique_ptr<boost::thread> pingThread;

    std::unique_ptr<ProtocolHandler> protocolHandler;
    ClientDriverRef* clientDriverRef_;
};
