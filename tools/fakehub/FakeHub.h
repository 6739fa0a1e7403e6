#pragma once

// FakeHub: an in-process test hub that speaks the hub protocol on loopback.
//
//   fakehub::FakeHub::Options options;          // defaults: 127.0.0.1, port 0, plain TCP
//   fakehub::FakeHub hub(options);
//   ASSERT_TRUE(hub.start());                    // listen; hub.port() is the bound port
//   ... let the client connect to 127.0.0.1:hub.port() ...
//   auto hello = hub.waitForMessage(fakehub::msg::ClientHello, std::chrono::seconds(5));
//   hub.waitForMessage(fakehub::msg::ClientReady, 5s);  // the client accepted our ServerHello
//   hub.setSilent(true); hub.closeConnections(true /*abrupt*/); hub.sendMalformed(...);
//   hub.stop();                                  // also done by the destructor
//
// What the hub does by itself (each switchable in Options or at run time):
// - answers a ClientHello with a ServerHello built from `hello` (autoServerHello);
// - answers every Ping with a PingReply (answerPings) and sends its own
//   ServerPing every pingIntervalMs (0: never), the first one interval after connect;
// - after the client's ClientReady sends one DeviceUpdate per device (sendDevicesOnReady);
// - answers UseDevice / UseDeviceWithPassword with a BindAck following the
//   BindPolicy and the device's password, StopUsingDevice with a DeviceUnbindAck;
// - serves the transfers (control, bulk/interrupt, clear-halt, abort) of every
//   device that has a model (Device::model, UsbDeviceModel.h): the model's
//   answers go back as replies, and a request it holds is answered when it
//   completes it; a grant also takes the model's speed and descriptors and
//   resets it (unless the device is granted already), as do StopUsingDevice
//   and the end of the session that used it;
// - a handler set with setHandler(type, ...) runs before that default and can replace it.
// Every received message is recorded with its frame sizes and connection id.
// Other hub messages are sent with the builders of HubWire.h, for example
// hub.sendMessage(buildServerMessage("text")) or buildUseDeviceRequest(address).
// TestCertificate.h makes a throwaway certificate for the TLS options; the
// command-line hub (tools/fakehub/main.cpp, binary "fakehub") wraps this class.
//
// Connections: each accepted (or, with connectTo, outgoing) connection is a
// session with its own id, counting from 1. Calls that take `connection` act
// on that session; -1 means the newest session that is still open.
//
// Threads: one accept thread while listening, and one I/O thread per session
// (see HubSession). Message handlers run on the session's I/O thread, without
// any lock of the hub held: they may call every function of the hub but stop()
// (to reply, pass m.connectionId) and should not block, since that session
// reads nothing meanwhile. Every public function may be called from any
// thread. m_mutex guards the sessions,
// the recorded messages, the errors, the devices and the settings that change
// at run time; m_changed is signalled on every new message, session or error.
// No wait in here is unbounded: stop() and the destructor always return.

#include "fakehub/HubSession.h"
#include "fakehub/HubWire.h"
#include "fakehub/UsbDeviceModel.h"

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakehub {

enum class BindMode {
    Grant,           // result 1 with descriptors (unless the device has a password)
    Refuse,          // result BindPolicy::refuseCode
    Defer,           // result -6
    RequirePassword, // result -7 for UseDevice; UseDeviceWithPassword is checked
    NoAnswer         // never answer
};

struct BindPolicy {
    BindMode mode = BindMode::Grant;
    int32_t refuseCode = bind::Error;
    int32_t unbindResult = 0; // result of the DeviceUnbindAck
    // After a granted bind, mark the device as used by the session's client id
    // and send its DeviceUpdate; after a successful release, mark it free and
    // send it again.
    bool announceInUse = false;
};

class FakeHub : private HubSession::Listener {
public:
    struct Options {
        std::string bindAddress = "127.0.0.1"; // or "::1"
        uint16_t port = 0;                     // 0: an ephemeral port
        bool listen = true;                    // false: only connectTo()
        // TLS as the server on accepted connections: both PEM file paths set.
        std::string tlsCertFile;
        std::string tlsKeyFile;
        // Protocol bounds of the TLS server (TLS1_2_VERSION etc.); 0: OpenSSL's default.
        int tlsMinVersion = 0;
        int tlsMaxVersion = 0;
        // Accept TCP, then never read, write or answer the TLS handshake.
        bool stallAfterAccept = false;

        ServerHelloConfig hello;
        bool autoServerHello = true;
        bool answerPings = true;
        int pingIntervalMs = 2000; // own ServerPing; 0: none
        bool sendDevicesOnReady = true;
        Compression compression = Compression::Auto;
        uint32_t compressionLimit = 384;
        std::vector<Device> devices;
        BindPolicy bindPolicy;
        bool verbose = false; // print events to stderr
        // false: transfer messages and their replies are not recorded (long runs).
        bool recordTransfers = true;
        // False: received messages are recorded without their payload (the
        // handlers still see it), for long runs of large messages.
        bool recordPayloads = true;
    };

    using Handler = std::function<bool(FakeHub& hub, const Message& message)>;

    FakeHub();
    explicit FakeHub(Options options);
    ~FakeHub() override;
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // Starts listening (when Options::listen). False when the socket, the TLS
    // context or the thread cannot be set up; errors() says why.
    bool start();
    // Closes every connection and the listener and joins all threads. Idempotent.
    void stop();
    uint16_t port() const { return m_port; }

    // Reverse direction: connects to a client listening on host:port (loopback)
    // and serves that connection like an accepted one, always without TLS.
    // `from`: the local address to connect from (on loopback, 127.x.y.z makes
    // a hub of an address of its own); empty: the system's choice.
    // Returns the connection id, or -1.
    int connectTo(const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& from = std::string());

    // --- connections -----------------------------------------------------
    size_t connectionCount() const;        // sessions ever made
    size_t openConnectionCount() const;    // sessions still open
    int newestConnection() const;          // newest open session id, or -1
    bool waitForConnection(std::chrono::milliseconds timeout, size_t count = 1);
    // Waits until no session is open (after at least one was made).
    bool waitForDisconnect(std::chrono::milliseconds timeout);
    // True once the session has finished its TLS handshake (at once for plain TCP).
    bool connectionReady(int connection = -1) const;
    // Sessions ever made that finished their TLS handshake (all of them for plain TCP).
    size_t handshakeCount() const;

    // --- received messages ---------------------------------------------------
    std::vector<Message> messages() const;
    std::vector<Message> messagesOfType(uint8_t type) const;
    size_t count(uint8_t type) const;
    size_t messageCount() const;
    // The nth (from 0) message of the type received since start or clearMessages(),
    // waiting up to timeout for it.
    std::optional<Message> waitForMessage(uint8_t type, std::chrono::milliseconds timeout, size_t nth = 0);
    bool waitForCount(uint8_t type, size_t count, std::chrono::milliseconds timeout);
    void clearMessages();
    // Framing faults found in the client's stream, socket and TLS errors.
    std::vector<std::string> errors() const;
    std::optional<ClientHello> clientHello(int connection = -1) const;

    // --- behaviour at run time ---------------------------------------------
    void setHello(const ServerHelloConfig& hello);
    void setAutoServerHello(bool on);
    void setAnswerPings(bool on);
    void setPingInterval(int ms);
    void setCompression(Compression compression, uint32_t limit = 384);
    void setSendDevicesOnReady(bool on);
    void setBindPolicy(const BindPolicy& policy);
    // Replaces the default reaction to a type; return false from the handler to
    // let the default run as well. An empty handler removes it.
    void setHandler(uint8_t type, Handler handler);
    // Silent: nothing more is sent (queued output too is dropped), the socket stays open.
    void setSilent(bool silent, int connection = -1);

    // --- sending (false when there is no such open connection) -------------
    bool sendServerHello(int connection = -1);
    bool sendServerHello(const ServerHelloConfig& hello, int connection = -1);
    // Length field = payload size.
    bool sendMessage(const Message& message, int connection = -1);
    // Length field as given in message.payloadLength.
    bool sendRawMessage(const Message& message, int connection = -1);
    // Frames message bytes with the given compression.
    bool sendFramed(const Bytes& messageBytes, Compression compression, int connection = -1);
    // Bytes as they are, no framing.
    bool sendRawBytes(const Bytes& bytes, int connection = -1);
    bool sendServerPing(int connection = -1);
    // A broken frame; TruncatedFrameThenClose closes the connection after it.
    bool sendMalformed(Malformed kind, int connection = -1);
    // Closes with a reset (abrupt) or a plain close.
    bool closeConnection(bool abrupt, int connection = -1);
    void closeConnections(bool abrupt);

    // --- devices --------------------------------------------------------------
    std::vector<Device> devices() const;
    // Adds or replaces the device of the same address; announce: send its DeviceUpdate.
    void addDevice(const Device& device, bool announce = true);
    // Removes it; announce: send its DeviceUpdate with flags 0.
    void removeDevice(uint32_t address, bool announce = true);
    bool sendDeviceUpdate(uint32_t address, int connection = -1);
    bool sendDeviceUpdates(int connection = -1);

private:
    class ReplySink;
    struct SessionEntry {
        std::unique_ptr<HubSession> session;
        std::optional<ClientHello> clientHello;
    };

    void onSessionMessage(HubSession& session, Message&& message) override;
    void onSessionError(HubSession& session, const std::string& error) override;
    void onSessionTick(HubSession& session) override;
    void onSessionEnded(HubSession& session) override;

    void acceptLoop();
    int addSession(int fd, bool tls);
    void addError(const std::string& error);
    HubSession* findSession(int connection) const; // m_mutex held
    bool sendTo(int connection, Bytes frameBytes);
    Bytes frame(const Message& message) const;
    // The frame of a bulk or interrupt reply (bulkReply's bytes).
    Bytes bulkReplyFrame(uint64_t tag, uint32_t deviceAddress, uint8_t endpoint, TransferResult&& result) const;
    void defaultReaction(HubSession& session, const Message& message);
    void answerBind(HubSession& session, const Message& message);
    std::shared_ptr<UsbDeviceModel> modelOf(uint32_t address) const;
    void serveTransfer(HubSession& session, const Message& message, UsbDeviceModel& model);
    void log(const std::string& text) const;

    Options m_options;
    std::atomic<uint16_t> m_port{0};
    int m_listenFd = -1;
    int m_wakeFd = -1;
    SSL_CTX* m_tlsContext = nullptr;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false; // guarded by m_stopMutex
    std::mutex m_stopMutex;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, SessionEntry> m_sessions;
    int m_nextId = 1;
    std::vector<Message> m_messages;
    std::array<size_t, 256> m_typeCounts{}; // of m_messages, by type
    uint64_t m_sequence = 0;
    std::vector<std::string> m_errors;
    std::map<uint8_t, Handler> m_handlers;
    std::map<uint32_t, int> m_boundBy; // device address -> session that was granted it
    std::shared_ptr<ReplySink> m_replySink; // completes held transfers; detached by stop()
};

} // namespace fakehub
