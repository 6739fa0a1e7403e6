#pragma once

// Direction words on the hub side: "tx" is towards the hub, "rx" from it.
//
// The TCP (optionally TLS) connection to one hub. Its bytes go through a
// StreamTransport (PlainTransport or TlsTransport), made once the socket is
// connected and freed by close() after every thread has ended.
//
// Threads:
// - main thread: construction, the event handlers, close() and destruction;
// - connect thread: waits for its turn among the connects in flight and for a
//   place among the connected hubs (the ConnectPacer, when one is given: a hub
//   past the bound is not connected until a place frees), resolves and
//   connects (7 s per address),
//   sets up TLS, then start()s the connection; or reports the failure
//   (closeOnConnectError). The reader joins it as soon as it has ended, else
//   close() does;
// - writer (txThreadRoutine): frames and writes the messages of txQueue, as
//   many as are queued in one write;
// - any thread that calls sendMsg: writes its message itself when nothing is
//   queued and nobody is writing, without waiting for the socket; what the
//   socket does not take at once is left to the writer;
// - reader (rxThreadRoutine): reads frames, answers the hub's pings, hands the
//   first ServerHello to the handshake and every later message to the protocol
//   handler (which has this thread write transfer replies to the kernel).
//   While the handler's queue is at its bound the reader does not read
//   (waitForHandler), so the hub's sending stalls in TCP;
// - ping thread: sends Ping every pingInterval and posts CloseConnection when
//   the keep-alive's rules (KeepAlive) find the hub silent, its Ping
//   unanswered or its end taking nothing, for pingTimeout seconds; the reader
//   and the writer tell it what they see. On a socket a hub opened towards
//   the client it also closes the connection once the hub has not greeted
//   (ServerHello) within the greeting time-out: anyone may connect there, and
//   each connection holds a place;
// - delayed-close thread: after a failed connect, posts CloseConnection 3 s later.
//
// Descriptors: until start() the connection holds no more than the socket it
// connects (the stop signal's eventfd and txReady are made by start()), so a
// hub that connects, waits for its turn or for its close costs one descriptor
// at most.
//
// Stopping: one StopSignal (`stop`). Every thread that waits does so in poll()
// on its eventfd, beside the socket (handshake, reader, writer), the writer's
// txReady, or in a timed sleep that the raise ends (the ping interval, the
// close delay); loops also look at it between calls. Before start() the
// connect thread waits on its socket alone, which close() shuts down. (The reader's writes of transfer replies to
// the kernel wait on the kernel's socket alone, 3 s at most; its pauses wait
// on the protocol handler, which close() releases with dropRx before it
// raises the signal.) close() marks the close under stateMutex,
// shuts the socket down, drops the handler's backlog, raises the signal once
// and joins every thread without holding any lock.
//
// Locks, in this order:
// - stateMutex (Connection): state changes with their events, closeStarted,
//   socketFd, connectingFd, the texts reported by the hub and the client id;
// - txQueueMutex: txQueue and its byte count, txEnded, txRefused, txSleeping
//   and the write side: txWriting
//   marks the one thread that frames and writes (txBatch, txGate); txHandoff
//   marks a batch that a sender left unfinished;
// - TlsTransport's own mutex: every call on the TLS handle, so that the reader
//   and the writer never use it at the same time. It is never held while a
//   thread waits for the socket: the socket is non-blocking and threads wait in
//   poll() outside the lock.

#include "core/BridgeQueue.h"
#include "core/EventBus.h"
#include "core/UniqueFd.h"
#include "hub/ConnectPacer.h"
#include "hub/Connection.h"
#include "hub/FrameBudget.h"
#include "hub/KeepAlive.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/StreamTransport.h"
#include "hub/StopSignal.h"
#include "wire/FrameCodec.h"

#include <wx/event.h>
#include <wx/string.h>

#include <boost/thread.hpp>

#include <atomic>
#include <chrono>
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
    // A hub that connected to the client: from the start to its ServerHello.
    std::chrono::milliseconds greetingTimeout{7000};
};

class TCPConnection : public Connection {
public:
    using Timing = TCPConnectionTiming;

    // socketFd -1: connect in a thread of its own; else a socket that a hub
    // opened towards the client, started at once and never with TLS.
    // failureLog: where a failed connect or set-up is told (repeats summed
    // up); without it each failure is logged. connectPacer: whose turn it is
    // to connect; without it the connect begins at once.
    TCPConnection(int socketFd, Configuration* config, const wxString& host, int port,
                  const wxString& serverIdentity, uint16_t hubSlot, std::atomic<BridgeQueue*>* clientDriverRef,
                  bool useSsl, const Timing& timing = Timing(),
                  std::shared_ptr<RepeatedFailureLog> failureLog = nullptr,
                  std::shared_ptr<ConnectPacer> connectPacer = nullptr);
    ~TCPConnection() override;

    // Sends the message or queues it for the writer; takes ownership; never
    // waits for the network. A message that finds the queue at its bound is
    // dropped and the connection closed as that of a hub that does not read
    // (one error record naming the hub); so is everything offered after it.
    void sendMsg(HubMessage message) override;

    // The send queue's bound: this many messages, or this many bytes (the
    // message in hand goes in below the byte bound, so one may pass it). A hub
    // that reads never lets the queue grow near it: what the bridge has in
    // flight towards a hub is bounded by the kernel's drivers (tens of
    // transfers per device, each far below the byte bound), and requests and
    // keep-alives are a few bytes each.
    static constexpr size_t kTxQueueMessages = 1024;
    static constexpr size_t kTxQueueBytes = 16 * 1024 * 1024;
    // What waits in the send queue now (not what the writer has in hand).
    size_t txQueuedMessages() const;
    size_t txQueuedBytes() const;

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
    // The pass of the connect thread once it has its turn and its place.
    void connectAndStart();
    // The hub waits for a place: told once a wait, then summed up.
    void logNoPlace();
    // Connects a socket to one of the addresses of the hub, in their order;
    // none when none connected or the close has begun.
    UniqueFd connectToHub();
    bool connectWithTimeout(int socketFd, const sockaddr* address, unsigned addressLength);
    void setupTLS();
    void closeOnConnectError(const wxString& text);
    void delayedCloseThreadRoutine();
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
    // The reader, before each frame: waits while the protocol handler's queue
    // is full. False once the close has dropped it.
    bool waitForHandler();
    void serverPingThreadRoutine();
    // The ping thread's sleep until untilMs, or until the greeting owed by
    // greetByMs (0: none) is late: then the connection is closed. False when
    // the stop ended the sleep or the greeting was late.
    bool sleepAwaitingGreeting(int64_t untilMs, int64_t& greetByMs);
    void handleServerPing();
    // Sends a Ping or a ServerPingReply unless one of its type still waits in
    // txQueue: a hub that pings and does not read gets one reply, not a queue
    // that grows with every ping.
    void sendKeepAlive(HubMessage message);
    void handleServerHello(const uint8_t* message);
    // True when a protocol handler was made.
    bool bindToProtocolHandler(const uint8_t* message);
    void refuseHello();

    // Frames ready to be written by the thread that holds the write side.
    // When the transport gathers pieces, the bytes of long uncompressed
    // messages are written from the messages themselves; everything else is
    // copied into `bytes`.
    struct TxBatch {
        struct Piece {
            const uint8_t* external; // null: `size` bytes of `bytes` from `offset`
            size_t offset;
            size_t size;
        };
        std::vector<HubMessage> messages; // released once written
        std::vector<Piece> pieces;
        std::vector<uint8_t> bytes;
        std::vector<iovec> iov;          // the pieces where they lie, once encoded
        std::vector<size_t> frameStarts; // stream offset of each frame header
        size_t size = 0;
        size_t written = 0;
        HubMessage oversize; // a message too big to send follows them
        IoResult failure;    // a sender's failed write (Closed or Failed), for the writer
        bool empty() const { return pieces.empty(); }
        bool failedInHeader() const;
    };
    // The writer's wait, txQueueMutex held by `lock` (released while it
    // sleeps): true once there is something to write and no sender writes;
    // false once the stop is raised and no sender writes.
    bool waitForTxWork(std::unique_lock<std::mutex>& lock);
    // Whether the writer sleeps and must be woken (it is then marked awake).
    // txQueueMutex held.
    bool takeTxSleeper();
    void wakeWriter();
    // Takes queued messages into txBatch, up to a bound. txQueueMutex held.
    void takeQueued();
    void encodeBatch();
    // Writes txBatch from its `written` offset (see writeAll).
    IoResult writeBatch(bool wait);
    void releaseBatch();
    bool mayWriteDirectly() const;

    void logIoFailure(bool tx, bool frameHeader, const IoResult& result);
    // What the keep-alive sees of the link now (ping thread).
    KeepAlive::Link linkNow() const;
    // The hub, as log records name it.
    wxString hubLabel() const;
    // Closes the connection whose send queue is full: not from close().
    void refuseSending(size_t queuedMessages, size_t queuedBytes);

    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetServerDebugLevel(wxThreadEvent& event);

    const long serial_;
    const std::shared_ptr<RepeatedFailureLog> failureLog_;
    const std::shared_ptr<ConnectPacer> connectPacer_;
    const Timing timing;
    // The hub connected to the client (the socket was given): it owes its
    // greeting within timing.greetingTimeout.
    const bool reverse_;
    wxString serverName_; // stateMutex
    wxString serverHost_; // stateMutex
    UniqueFd socketFd;    // stateMutex for writes; the threads read it after start
    int connectingFd = -1; // stateMutex: the socket the connect thread connects, for close() to shut down
    bool placeTaken = false; // start(), then the destructor: a place of connectPacer_ is held
    ConnectPacer::Turn connectTurn; // connect thread: its turn and place, until start() keeps the place
    StopSignal stop{StopSignal::Fd::Deferred}; // raised by close(); its eventfd made by start()
    // Set before the threads start (start()) and freed by close() after they
    // have ended; senders reach it only while they hold the write side.
    std::unique_ptr<StreamTransport> transport;
    int compressionLimit = 384;
    int pingInterval = 3;
    int pingTimeout = 10;
    wxString sslClientCert;
    std::atomic<int64_t> connectedSince_{0};
    // The reader has ended: the writer does not report the failure it causes.
    std::atomic<bool> rxEnded{false};
    bool closeStarted = false; // stateMutex
    FrameBody rxBody{FrameBudget::process()}; // reader only, then close()
    int recvFlags = 0;
    // Made with the settings; the reader, the writers and the ping thread tell it.
    std::unique_ptr<KeepAlive> keepAlive;
    bool budgetWaiting = false; // reader only: a wait for the frame budget is counted as a pause
    bool helloSeen = false;     // reader only

    mutable std::mutex txQueueMutex;
    std::deque<HubMessage> txQueue;
    size_t txQueueBytes_ = 0; // txQueueMutex: bytes of the messages in txQueue
    // The queue was found full: nothing more is queued and the close is posted.
    bool txRefused = false; // txQueueMutex
    // The writer has failed and ended by itself: senders queue nothing more
    // and the reader does not report the end that follows. Set under
    // txQueueMutex.
    std::atomic<bool> txEnded{false};
    bool txWriting = false;  // txQueueMutex
    bool txHandoff = false;  // txQueueMutex
    bool txDirect = false;   // txQueueMutex: the writer runs, senders may write
    bool txSleeping = false; // txQueueMutex: the writer waits in poll() for txReady
    uint8_t keepAliveQueued = 0; // txQueueMutex: the keep-alive types waiting in txQueue
    // Rung (an eventfd) for a writer that sleeps: a message was queued, a
    // batch handed off, or a sender let go of the write side during a close.
    // A queue needs a wake-up of its own; an eventfd rather than a condition
    // variable lets the writer wait for it and for the stop in one poll().
    UniqueFd txReady;
    TxBatch txBatch;        // the thread marked by txWriting
    CompressionGate txGate; // the thread marked by txWriting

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
