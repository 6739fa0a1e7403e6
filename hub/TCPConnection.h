#pragma once

// Direction words on the hub side: "tx" is towards the hub, "rx" from it.
//
// The TCP (optionally TLS) connection to one hub.
//
// Threads:
// - main thread: construction, the event handlers, close() and destruction;
// - connect thread: resolves and connects (7 s per address), sets up TLS, then
//   start()s the connection; or reports the failure (closeOnConnectError).
//   The reader joins it as soon as it has ended, else close() does;
// - writer (txThreadRoutine): frames and writes the messages of txQueue, as
//   many as are queued in one write;
// - any thread that calls sendMsg: writes its message itself when nothing is
//   queued and nobody is writing, without waiting for the socket; what the
//   socket does not take at once is left to the writer;
// - reader (rxThreadRoutine): reads frames, answers the hub's pings, hands the
//   first ServerHello to the handshake and every later message to the protocol
//   handler (which has this thread write transfer replies to the kernel);
// - ping thread: sends Ping every pingInterval and posts CloseConnection after
//   pingTimeout seconds without a frame;
// - delayed-close thread: after a failed connect, posts CloseConnection 3 s later.
//
// Locks, in this order:
// - stateMutex (Connection): state changes with their events, closeStarted,
//   socketFd, the texts reported by the hub and the client id;
// - txQueueMutex: txQueue, txEnded's effect on it, and the write side:
//   txWriting marks the one thread that frames and writes (txBatch, txGate,
//   txSslError); txHandoff marks a batch that a sender left unfinished;
// - sslMutex: every call on `ssl` once the connection runs, so that the reader
//   and the writer never use it at the same time. It is never held while a
//   thread waits for the socket: the socket is non-blocking and threads wait in
//   poll() outside the lock;
// - pingMutex: pingStop for the ping thread's waits.
// close() marks the close under stateMutex, releases it, wakes every thread
// (wakeFd, socket shutdown) and joins them without holding any lock.

#include "core/BridgeQueue.h"
#include "core/EventBus.h"
#include "core/UniqueFd.h"
#include "hub/Connection.h"
#include "wire/FrameCodec.h"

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
                  const wxString& serverIdentity, uint16_t hubSlot, std::atomic<BridgeQueue*>* clientDriverRef,
                  bool useSsl, const Timing& timing = Timing());
    ~TCPConnection() override;

    // Sends the message or queues it for the writer; takes ownership; never
    // waits for the network.
    void sendMsg(HubMessage message) override;

    // Ends the connection for good and reports the closed state. Main thread;
    // idempotent.
    void close();

    // This connection's identity among all connections of the process; a
    // CloseConnection that carries another serial (GetExtraLong) is not for it.
    long serial() const override { return serial_; }
    wxString serverName() const;
    wxString serverHost() const;
    int64_t connectedSince() const { return connectedSince_.load(); }
    std::atomic<BridgeQueue*>* clientDriverRef() const { return clientDriverRef_; }

    static HubMessage buildClientHelloMsg(bool android);
    static HubMessage buildSetDebugLevelMsg(bool debugOn, const wxString& marker);
    // Web address in the record of an unsupported protocol version.
    static const char* const kDownloadPage;

private:
    void initSettings(Configuration* config);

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
    // Joins the connect thread once it has ended (from the reader or close).
    void joinConnectThread();

    void txThreadRoutine();
    void rxThreadRoutine();
    void serverPingThreadRoutine();
    void handleServerPing();
    void handleServerHello(const uint8_t* message);
    // True when a protocol handler was made.
    bool bindToProtocolHandler(const uint8_t* message);
    void refuseHello();

    // Frames ready to be written by the thread that holds the write side.
    // Without TLS the bytes of long uncompressed messages are written from
    // the messages themselves; everything else is copied into `bytes`.
    struct TxBatch {
        struct Piece {
            const uint8_t* external; // null: `size` bytes of `bytes` from `offset`
            size_t offset;
            size_t size;
        };
        std::vector<HubMessage> messages; // released once written
        std::vector<Piece> pieces;
        std::vector<uint8_t> bytes;
        std::vector<size_t> frameStarts; // stream offset of each frame header
        size_t size = 0;
        size_t written = 0;
        bool stop = false;   // the queue has ended after these frames
        HubMessage oversize; // a message too big to send follows them
        int failResult = 1;  // a sender's failed write, for the writer
        int failErrno = 0;
        bool empty() const { return pieces.empty(); }
        bool failedInHeader() const;
    };
    // Takes queued messages into txBatch, up to a bound. txQueueMutex held.
    void takeQueued();
    void encodeBatch();
    // Writes txBatch from its `written` offset: 1 all written, 2 the socket
    // is full and `wait` is false, else the failing call's result (0 or
    // negative, errno set).
    int writeBatch(bool wait);
    void releaseBatch();
    bool mayWriteDirectly() const;

    int readExact(uint8_t* buffer, size_t n);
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
    UniqueFd socketFd;    // stateMutex for writes; the threads read it after start
    UniqueFd wakeFd;      // an eventfd that becomes readable when the close begins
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
    int recvFlags = 0;
    int rxSslError = 0; // reader only: SSL_get_error of its last failed call
    int txSslError = 0; // writer only
    std::atomic<int64_t> lastReceiveMs{0}; // monotonic clock
    bool helloSeen = false;                // reader only
    bool rxDrained = false;                // reader only: its last receive emptied the socket

    std::mutex txQueueMutex;
    std::condition_variable txQueueNotEmpty;
    std::deque<HubMessage> txQueue;
    bool txStop = false;    // txQueueMutex: the writer ends once txQueue is sent
    bool txWriting = false; // txQueueMutex
    bool txHandoff = false; // txQueueMutex
    bool txDirect = false;  // txQueueMutex: the writer runs, senders may write
    TxBatch txBatch;        // the thread marked by txWriting
    CompressionGate txGate; // the thread marked by txWriting

    std::mutex pingMutex;
    std::condition_variable pingWake;
    std::mutex connectJoinMutex; // setting and joining connectThread

    std::unique_ptr<boost::thread> delayedCloseThread;
    std::unique_ptr<boost::thread> txThread;
    std::unique_ptr<boost::thread> rxThread;
    std::unique_ptr<boost::thread> connectThread;
    std::unique_ptr<boost::thread> pingThread;

    std::unique_ptr<ProtocolHandler> protocolHandler;
    std::atomic<BridgeQueue*>* clientDriverRef_;
    // The bus handlers, declared last so that they are unbound before the rest goes.
    EventBus::Subscriptions<TCPConnection> subscriptions_{
        this,
        {
            {ThreadEventId::CloseConnection, &TCPConnection::handleCloseConnection},
            {ThreadEventId::ServerConfigChanged, &TCPConnection::handleServerConfigChanged},
            {ThreadEventId::SetServerDebugLevel, &TCPConnection::handleSetServerDebugLevel},
        }};
};
