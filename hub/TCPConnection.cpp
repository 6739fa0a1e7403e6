#include "hub/TCPConnection.h"

#include "core/CoarseClock.h"
#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "core/PlatformRecord.h"
#include "core/ThreadLog.h"
#include "core/Utf8Text.h"
#include "wire/FrameCodec.h"
#include "wire/MessageFormat.h"
#include "hub/ConnectPacer.h"
#include "hub/FrameBudget.h"
#include "hub/PlainTransport.h"
#include "hub/ProtocolHandler.h"
#include "hub/TlsTransport.h"

#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/utils.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

const char* const TCPConnection::kDownloadPage = "https://www.morvalent.com/connector/download";

namespace {

// Added to the started state once the hub's ServerHello has been handled.
constexpr int kBoundBit = ConnectionStateBound - ConnectionStateStarted;
// Without its txReady eventfd the writer looks at its queue this often.
constexpr int kNoTxReadyPollMs = 100;

std::atomic<long> nextSerial{1};

// The reader, the writer, the ping and the delayed-close thread need little
// stack (LZ4's 16 KiB state, a transfer reply written to the kernel and a log
// record at most); hundreds of hubs reserve it several times each.
boost::thread::attributes smallStack()
{
    boost::thread::attributes attributes;
    attributes.set_stack_size(256 * 1024);
    return attributes;
}

// The name to resolve: a host given as "[address]" (the only way to give an
// IPv6 address with a port) without its brackets, which name resolution
// does not take.
wxString hostToResolve(const wxString& host)
{
    if (host.length() > 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.Mid(1, host.length() - 2);
    return host;
}

bool setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

wxString tlsReason()
{
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return wxString::FromUTF8(reason != nullptr ? reason : "");
}

// TLS writes go through write(), which raises SIGPIPE on a socket that the hub
// or close() has shut. The client ignores SIGPIPE for the whole process; the
// connection's own threads block it as well, so that they never depend on it.
void blockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void postCloseConnection(uint16_t hubSlot, long serial)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(ThreadEventId::CloseConnection));
    event->SetInt(hubSlot);
    event->SetExtraLong(serial);
    wxQueueEvent(EventBus::target(), event);
}

} // namespace

TCPConnection::TCPConnection(int socketFd_, Configuration* config, const wxString& host_, int port_,
                             const wxString& serverIdentity, uint16_t hubSlot_,
                             std::atomic<BridgeQueue*>* clientDriverRef, bool useSsl_, const Timing& timing_,
                             std::shared_ptr<RepeatedFailureLog> failureLog,
                             std::shared_ptr<ConnectPacer> connectPacer)
    : Connection(host_, port_, hubSlot_, serverIdentity, useSsl_), serial_(nextSerial.fetch_add(1)),
      failureLog_(std::move(failureLog)), connectPacer_(std::move(connectPacer)), timing(timing_),
      reverse_(socketFd_ != -1), clientDriverRef_(clientDriverRef)
{
    initSettings(config);
    subscriptions_.bind();
    if (socketFd_ == -1) {
        std::lock_guard<std::mutex> lock(connectJoinMutex);
        connectThread = std::make_unique<boost::thread>(&TCPConnection::connectThreadRoutine, this);
    } else {
        socketFd.reset(socketFd_);
        start();
    }
}

TCPConnection::~TCPConnection()
{
    // The owner deletes a connection once it has reported the closed state;
    // one deleted before that is closed here first.
    if (state() != ConnectionStateClosed)
        close();
    subscriptions_.unbind();
    txQueue.clear();
    txQueueBytes_ = 0;
    if (placeTaken) {
        txReady.reset();
        connectPacer_->leavePlace();
    }
}

void TCPConnection::initSettings(Configuration* config)
{
    const wxPlatformInfo& platform = wxPlatformInfo::Get();
    recvFlags = platform.GetOSMajorVersion() == 5 && platform.GetOSMinorVersion() == 1 ? 0 : MSG_WAITALL;
    if (config != nullptr) {
        compressionLimit = static_cast<int>(config->readNumber(ConfigKeys::CompressionLimit));
        pingInterval = static_cast<int>(config->readNumber(ConfigKeys::PingInterval));
        pingTimeout = static_cast<int>(config->readNumber(ConfigKeys::PingTimeout));
        sslClientCert = config->readString("/General/SSLClientCert", wxString());
    }
    keepAlive = std::make_unique<KeepAlive>(pingTimeout);
}

wxString TCPConnection::serverName() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return serverName_;
}

wxString TCPConnection::serverHost() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return serverHost_;
}

// ---- connect ----

void TCPConnection::connectThreadRoutine()
{
    blockSigpipe();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closeStarted)
            return;
        state_ = ConnectionStateConnecting;
        postConnectionEvent(serverIdentity_, connectedSince_.load(), serverName_, serverHost_);
    }
    if (port < 1 || port > 65535) {
        closeOnConnectError(wxString::Format("Could not connect to %s:%d", host, port));
        return;
    }
    // The resolver's and the socket's descriptors are held only in turn, and
    // only with a place for the connected hub.
    if (connectPacer_) {
        const bool retry = failureLog_ && failureLog_->failing(RepeatedFailureLog::connectKey(host, port));
        connectTurn = connectPacer_->take(stop, retry, [this] { logNoPlace(); });
        if (!connectTurn)
            return; // the close has begun
    }
    // The turn is held until the hub is started or has failed; the place
    // after that only when it is started.
    connectAndStart();
    connectTurn.release();
}

void TCPConnection::logNoPlace()
{
    const wxString text =
        wxString::Format("Maximum number of server connections exceeded, cannot connect to %s:%d", host, port);
    if (!failureLog_)
        THREAD_LOG_MESSAGE("%s", text);
    else
        for (const wxString& line : failureLog_->failed(RepeatedFailureLog::placeKey(host, port), text))
            THREAD_LOG_MESSAGE("%s", line);
}

void TCPConnection::connectAndStart()
{
    UniqueFd fd = connectToHub();
    if (stop.raised())
        return;
    if (!fd.valid())
        return; // reported
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closeStarted)
            return;
        socketFd = std::move(fd);
    }
    if (useSsl)
        setupTLS();
    else
        start();
}

UniqueFd TCPConnection::connectToHub()
{
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    const int rc = getaddrinfo(hostToResolve(host).utf8_str(), portText, &hints, &addresses);
    if (rc != 0) {
        closeOnConnectError(wxString::Format("Error '%s' getaddrinfo failed for %s:%s", gai_strerror(rc), host, portText));
        return UniqueFd();
    }
    UniqueFd fd;
    for (addrinfo* a = addresses; a != nullptr && !stop.raised(); a = a->ai_next) {
        UniqueFd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid())
            continue;
        {
            // From here close() shuts the socket down, which ends the wait for its connect.
            std::lock_guard<std::mutex> lock(stateMutex);
            if (closeStarted)
                break;
            connectingFd = s.get();
        }
        const int one = 1;
        const bool connected = setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0
                               && connectWithTimeout(s.get(), a->ai_addr, static_cast<unsigned>(a->ai_addrlen));
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            connectingFd = -1;
        }
        if (connected) {
            fd = std::move(s);
            break;
        }
    }
    freeaddrinfo(addresses);
    if (!fd.valid())
        closeOnConnectError(wxString::Format("Could not connect to %s:%d", host, port));
    return fd;
}

bool TCPConnection::connectWithTimeout(int fd, const sockaddr* address, unsigned addressLength)
{
    if (!setNonBlocking(fd))
        return false;
    if (connect(fd, address, addressLength) != 0) {
        if (errno != EINPROGRESS)
            return false;
        // Failed, timed out or interrupted by close otherwise.
        if (stop.wait(fd, POLLOUT, static_cast<int>(timing.connectTimeout.count())) != StopSignal::Wait::Ready)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    return true; // the socket stays non-blocking: every wait is a poll()
}

void TCPConnection::setupTLS()
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ctx) {
        closeOnConnectError(
            wxString::Format("Failed to create SSL context when connecting to %s:%d, %s", host, port, tlsReason()));
        return;
    }
    // A hub that drops the TCP stream without a TLS close alert reads as an end
    // of stream, as it does without TLS.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!sslClientCert.empty()) {
        const wxScopedCharBuffer path = sslClientCert.utf8_str();
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), path.data()) != 1) {
            closeOnConnectError(wxString::Format("Failed to load client certificate when connecting to %s:%d, %s",
                                                 host, port, tlsReason()));
            return;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), path.data(), SSL_FILETYPE_PEM) != 1) {
            closeOnConnectError(wxString::Format("Failed to load client private key when connecting to %s:%d, %s",
                                                 host, port, tlsReason()));
            return;
        }
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    if (!ssl) {
        closeOnConnectError(
            wxString::Format("Failed to create SSL handle when connecting to %s:%d, %s", host, port, tlsReason()));
        return;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    if (SSL_set_fd(ssl.get(), socketFd.get()) == 0) {
        closeOnConnectError(wxString::Format("SSL_set_fd error %d(%d) when connecting to %s:%d, %s",
                                             SSL_get_error(ssl.get(), 0), 0, host, port, tlsReason()));
        return;
    }
    auto tls = std::make_unique<TlsTransport>(socketFd.get(), ctx.release(), ssl.release());
    // The handshake runs on the connect thread before the reader and the
    // writer exist.
    const int64_t deadline = CoarseClock::millis() + timing.handshakeTimeout.count();
    for (;;) {
        const IoResult step = tls->handshake();
        if (step.status == IoResult::Status::Done)
            break;
        if (step.status != IoResult::Status::WouldBlock) {
            closeOnConnectError(wxString::Format("SSL_connect error %d(%d) when connecting to %s:%d, %s",
                                                 step.tlsError, step.returned, host, port, tlsReason()));
            return;
        }
        const int64_t left = deadline - CoarseClock::millis();
        const StopSignal::Wait ready =
            left > 0 ? stop.wait(socketFd.get(), step.waitFor, static_cast<int>(left)) : StopSignal::Wait::TimedOut;
        if (ready == StopSignal::Wait::Stopped)
            return; // the close has begun
        if (ready != StopSignal::Wait::Ready) {
            closeOnConnectError(wxString::Format("SSL_connect error %d(%d) when connecting to %s:%d, %s",
                                                 step.tlsError, step.returned, host, port, "handshake timed out"));
            return;
        }
    }
    transport = std::move(tls);
    start();
}

void TCPConnection::closeOnConnectError(const wxString& text)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closeStarted)
            return;
        closing_ = true;
    }
    // A hub that connected to the client is refused only for want of a place,
    // from another port each time.
    if (!failureLog_)
        THREAD_LOG_MESSAGE("%s", text);
    else if (reverse_)
        for (const wxString& line :
             failureLog_->failed(RepeatedFailureLog::reverseKey(host), text, RepeatedFailureLog::Repeat::SameKey))
            THREAD_LOG_MESSAGE("%s", line);
    else
        for (const wxString& line : failureLog_->failed(RepeatedFailureLog::connectKey(host, port), text))
            THREAD_LOG_MESSAGE("%s", line);
    delayedCloseThread = std::make_unique<boost::thread>(smallStack(), [this] { delayedCloseThreadRoutine(); });
}

void TCPConnection::delayedCloseThreadRoutine()
{
    // A close that begins first ends the wait, and nothing is posted.
    if (stop.sleepFor(timing.closeDelay))
        postClose();
}

void TCPConnection::postClose() { postCloseConnection(hubSlot, serial_); }

bool TCPConnection::start()
{
    // A connected hub holds its socket and two eventfds: one of the places
    // that the process's descriptors hold. A hub that we connect has its place
    // from its turn; one that connected to us, without a place, is refused
    // (its socket closed at once) and tried again at a later announcement.
    if (connectPacer_ && !placeTaken && connectTurn) {
        connectTurn.keepPlace();
        placeTaken = true;
    } else if (connectPacer_ && !placeTaken) {
        if (!connectPacer_->takePlace()) {
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                if (closeStarted)
                    return false;
                transport.reset();
                socketFd.reset();
            }
            closeOnConnectError(
                wxString::Format("Maximum number of server connections exceeded, cannot connect to %s:%d", host, port));
            return false;
        }
        placeTaken = true;
    }
    if (reverse_ && failureLog_)
        for (const wxString& line : failureLog_->ended(RepeatedFailureLog::reverseKey(host), "then connected"))
            THREAD_LOG_MESSAGE("%s", line);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closeStarted)
        return false;
    if (!setNonBlocking(socketFd.get()))
        THREAD_LOG_ERROR("fcntl failed with error %lu (%s)", static_cast<unsigned long>(errno), strerror(errno));
    // The descriptors of a started connection; without them its waits look at
    // their flags now and then.
    stop.arm();
    {
        std::lock_guard<std::mutex> txLock(txQueueMutex);
        txReady = makeEventFd();
    }
    if (!transport)
        transport = std::make_unique<PlainTransport>(socketFd.get(), recvFlags);
    connectedSince_ = static_cast<int64_t>(wxGetLocalTime());
    state_ = ConnectionStateStarted;
    postConnectionEvent(serverIdentity_, connectedSince_.load(), serverName_, serverHost_);
    // The ClientHello goes first: ahead of what was queued while connecting,
    // and of any answer of the reader to a hub that pings at once.
    HubMessage hello = buildClientHelloMsg(platform().isAndroid != 0);
    if (hello) {
        std::lock_guard<std::mutex> txLock(txQueueMutex);
        txQueueBytes_ += static_cast<size_t>(messageTotalSize(hello.get()));
        txQueue.push_front(std::move(hello));
    }
    txThread = std::make_unique<boost::thread>(smallStack(), [this] { txThreadRoutine(); });
    {
        std::lock_guard<std::mutex> txLock(txQueueMutex);
        txDirect = true;
    }
    rxThread = std::make_unique<boost::thread>(smallStack(), [this] { rxThreadRoutine(); });
    pingThread = std::make_unique<boost::thread>(smallStack(), [this] { serverPingThreadRoutine(); });
    return true;
}

void TCPConnection::joinConnectThread()
{
    std::lock_guard<std::mutex> lock(connectJoinMutex);
    if (connectThread && connectThread->joinable())
        connectThread->join();
}

// ---- close ----

void TCPConnection::close()
{
    ProtocolHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (state_ == ConnectionStateClosed || closeStarted)
            return;
        closeStarted = true;
        if (socketFd.valid())
            shutdown(socketFd.get(), SHUT_RDWR);
        if (connectingFd >= 0)
            shutdown(connectingFd, SHUT_RDWR);
        // Made under this lock before closeStarted, or never.
        handler = protocolHandler.get();
    }
    // What the hub sent and was not handled yet goes unhandled; a reader
    // paused for the handler, and a handler waiting for this thread, go on.
    if (handler != nullptr)
        handler->dropRx();
    stop.raise();
    if (connectPacer_)
        connectPacer_->wake(stop); // the connect thread may wait for its turn
    FrameBudget::process().wakeAll(); // a reader may wait for the frame budget
    // The connect thread first: it may have started the others.
    joinConnectThread();
    for (std::unique_ptr<boost::thread>* thread : {&rxThread, &pingThread, &txThread, &delayedCloseThread}) {
        if (*thread) {
            (*thread)->join();
            thread->reset();
        }
    }
    if (protocolHandler) {
        protocolHandler->endRx();
        protocolHandler.reset();
    }
    transport.reset();
    rxBody.release();
    releaseBatch();
    {
        // What was queued for the hub goes with it, also where no writer ran
        // (a connect that failed): senders queue nothing once the stop is raised.
        std::lock_guard<std::mutex> txLock(txQueueMutex);
        txQueue.clear();
        txQueueBytes_ = 0;
        keepAliveQueued = 0;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    socketFd.reset();
    state_ = ConnectionStateClosed;
    postConnectionEvent(serverIdentity_, connectedSince_.load(), serverName_, serverHost_);
}

// ---- event handlers ----

void TCPConnection::handleCloseConnection(wxThreadEvent& event)
{
    const int slot = event.GetInt();
    const long serial = event.GetExtraLong();
    if ((slot == -1 || slot == static_cast<int>(hubSlot)) && (serial == 0 || serial == serial_))
        close();
    event.Skip();
}

void TCPConnection::handleServerConfigChanged(wxThreadEvent& event)
{
    auto* changed = EventBus::payload<ServerConfigChangedEvent>(event);
    if (changed != nullptr && changed->hubSlot == hubSlot) {
        std::lock_guard<std::mutex> lock(stateMutex);
        serverName_ = changed->serverName;
        postConnectionEvent(serverIdentity_, connectedSince_.load(), serverName_, serverHost_);
    }
    event.Skip();
}

void TCPConnection::handleSetServerDebugLevel(wxThreadEvent& event)
{
    if (auto* level = EventBus::payload<SetDebugLevelEvent>(event))
        sendMsg(buildSetDebugLevelMsg(level->debugOn, level->marker));
}

// ---- messages of the connection ----

HubMessage TCPConnection::buildClientHelloMsg(bool android)
{
    wxString user;
    {
        // Both read getpwuid's one static record, and the connect threads of
        // several hubs build their hellos at the same time.
        static std::mutex passwdMutex;
        std::lock_guard<std::mutex> lock(passwdMutex);
        user = android ? wxString("android") : wxGetUserName();
        user << " (" << wxGetUserId() << ")";
    }
    const wxString host = wxGetHostName();
    return buildClientHello(user.utf8_string(), host.utf8_string());
}

HubMessage TCPConnection::buildSetDebugLevelMsg(bool debugOn, const wxString& marker)
{
    return buildSetDebugLevel(debugOn ? 1 : 0, marker.utf8_string());
}

// ---- send queue and writer ----

namespace {

// One write takes at most this many frames or bytes (a frame may pass it).
constexpr size_t kBatchFrames = 128;
constexpr size_t kBatchBytes = 256 * 1024;
// Without TLS, uncompressed messages up to this size are copied next to their
// frame header; longer ones are written from where they are.
constexpr uint32_t kCopyBelow = 2048;

// What the keep-alive is told of a message that we frame, by type: a Ping, or
// a request that the hub answers; and whether a message of the hub answers one.
enum : uint8_t { kFramedOther, kFramedPing, kFramedRequest };

struct KeepAliveTypes {
    uint8_t framed[256] = {};
    bool answer[256] = {};

    constexpr KeepAliveTypes()
    {
        framed[toByte(MessageType::Ping)] = kFramedPing;
        for (MessageType request : {MessageType::ControlTransfer, MessageType::BulkInterruptTransfer,
                                    MessageType::IsochronousTransfer, MessageType::ClearHalt, MessageType::AbortEndpoint})
            framed[toByte(request)] = kFramedRequest;
        for (MessageType reply : {MessageType::ControlTransferReply, MessageType::BulkInterruptTransferReply,
                                  MessageType::IsochronousTransferReply, MessageType::ClearHaltReply,
                                  MessageType::AbortEndpointReply})
            answer[toByte(reply)] = true;
    }
};

constexpr KeepAliveTypes kKeepAliveTypes;

// The bit of a keep-alive message type in keepAliveQueued, 0 for other types.
uint8_t keepAliveBit(const uint8_t* message)
{
    const uint8_t type = messageType(message);
    if (type == toByte(MessageType::Ping))
        return 1;
    if (type == toByte(MessageType::ServerPingReply))
        return 2;
    return 0;
}

// SSL_write writes with write(): a thread may do so only where SIGPIPE cannot
// end the process.
bool sigpipeHeldOff()
{
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGPIPE) == 1)
        return true;
    struct sigaction action {};
    return sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

} // namespace

void TCPConnection::sendMsg(HubMessage message)
{
    if (!message)
        return;
    // Read before the lock: the message is this thread's.
    const uint64_t total = messageTotalSize(message.get());
    std::unique_lock<std::mutex> lock(txQueueMutex);
    // Nobody will send it: a stopping or dead writer must not collect a queue.
    if (txEnded || txRefused || stop.raised())
        return;
    if (!txDirect || txWriting || txHandoff || !txQueue.empty() || total > kMaxFrameBytes || !mayWriteDirectly()) {
        // The bound is looked at only here: a message written at once finds
        // the queue empty.
        const size_t queuedMessages = txQueue.size();
        if (queuedMessages >= kTxQueueMessages || txQueueBytes_ >= kTxQueueBytes) {
            // The hub has not taken what waits for it: it does not read.
            txRefused = true;
            const size_t queuedBytes = txQueueBytes_;
            lock.unlock();
            message.reset();
            refuseSending(queuedMessages, queuedBytes);
            return;
        }
        keepAliveQueued |= keepAliveBit(message.get());
        txQueueBytes_ += static_cast<size_t>(total);
        txQueue.push_back(std::move(message));
        const bool wake = takeTxSleeper();
        lock.unlock();
        if (wake)
            wakeWriter();
        return;
    }
    // Nothing queued and nobody writing: this thread writes the message, as
    // far as the socket takes it without waiting.
    txWriting = true;
    lock.unlock();
    txBatch.messages.push_back(std::move(message));
    encodeBatch();
    const IoResult result = writeBatch(false);
    if (result.status == IoResult::Status::Closed || result.status == IoResult::Status::Failed)
        txBatch.failure = result;
    const bool handoff = result.status != IoResult::Status::Done;
    if (!handoff)
        releaseBatch();
    lock.lock();
    txWriting = false;
    txHandoff = handoff;
    // A writer that stops waits for the write side to be let go.
    const bool wake = (handoff || !txQueue.empty() || stop.raised()) && takeTxSleeper();
    lock.unlock();
    if (wake)
        wakeWriter();
}

void TCPConnection::refuseSending(size_t queuedMessages, size_t queuedBytes)
{
    // Any thread, some with stateMutex held (the handler's ClientReady is sent
    // under it): the close is posted without it, and close() frees the queue.
    THREAD_LOG_ERROR("Hub %s is not reading: %lu messages (%lu bytes) wait to be sent to it, shutting down connection "
                     "%u...",
                     hubLabel(), static_cast<unsigned long>(queuedMessages), static_cast<unsigned long>(queuedBytes),
                     static_cast<unsigned>(hubSlot));
    closing_ = true;
    postClose();
}

size_t TCPConnection::txQueuedMessages() const
{
    std::lock_guard<std::mutex> lock(txQueueMutex);
    return txQueue.size();
}

size_t TCPConnection::txQueuedBytes() const
{
    std::lock_guard<std::mutex> lock(txQueueMutex);
    return txQueueBytes_;
}

wxString TCPConnection::hubLabel() const { return wxString::Format("%s:%d", host, port); }

bool TCPConnection::mayWriteDirectly() const { return !transport->writeMayRaiseSigpipe() || sigpipeHeldOff(); }

bool TCPConnection::takeTxSleeper()
{
    const bool sleeping = txSleeping;
    txSleeping = false;
    return sleeping;
}

void TCPConnection::wakeWriter()
{
    if (txReady.valid()) {
        const uint64_t one = 1;
        if (write(txReady.get(), &one, sizeof one) < 0) {
            // The counter is full: the writer is woken anyway.
        }
    }
}

bool TCPConnection::waitForTxWork(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        const bool stopping = stop.raised();
        if (!txWriting) {
            if (stopping)
                return false;
            if (txHandoff || !txQueue.empty())
                return true;
        }
        txSleeping = true;
        lock.unlock();
        const int timeoutMs = txReady.valid() ? -1 : kNoTxReadyPollMs;
        if (stopping) {
            // The stop signal stays raised: only the sender that holds the
            // write side can end this wait, by letting it go.
            pollfd ready{txReady.get(), POLLIN, 0};
            poll(&ready, 1, timeoutMs);
        } else {
            stop.wait(txReady.get(), POLLIN, timeoutMs);
        }
        uint64_t count;
        if (txReady.valid() && read(txReady.get(), &count, sizeof count) < 0) {
            // Not rung: woken by the stop or the timeout.
        }
        lock.lock();
        txSleeping = false;
    }
}

void TCPConnection::takeQueued()
{
    // The bytes taken leave the queue's count once, for the whole batch.
    size_t bytes = 0;
    while (!txQueue.empty() && txBatch.messages.size() < kBatchFrames && bytes < kBatchBytes) {
        HubMessage message = std::move(txQueue.front());
        txQueue.pop_front();
        keepAliveQueued &= static_cast<uint8_t>(~keepAliveBit(message.get()));
        const uint64_t total = messageTotalSize(message.get());
        bytes += static_cast<size_t>(total);
        if (total > kMaxFrameBytes) {
            txBatch.oversize = std::move(message);
            break;
        }
        txBatch.messages.push_back(std::move(message));
    }
    txQueueBytes_ -= std::min(txQueueBytes_, bytes);
}

void TCPConnection::encodeBatch()
{
    TxBatch& b = txBatch;
    const bool copyAll = !transport->gathers();
    // Every batch before this one has been written whole.
    const uint64_t streamAt = transport->sent();
    auto addBytes = [&b](size_t offset, size_t size) {
        if (!b.pieces.empty() && b.pieces.back().external == nullptr
            && b.pieces.back().offset + b.pieces.back().size == offset)
            b.pieces.back().size += size;
        else
            b.pieces.push_back({nullptr, offset, size});
        b.size += size;
    };
    for (const HubMessage& owned : b.messages) {
        const uint8_t* message = owned.get();
        const uint32_t total = static_cast<uint32_t>(messageTotalSize(message));
        const size_t headerAt = b.bytes.size();
        b.frameStarts.push_back(b.size);
        FrameHeader frame;
        frame.uncompressedSize = total;
        const uint32_t device = getU32(message + 25);
        if (FrameCodec::overLimit(total, compressionLimit) && txGate.shouldTry(device)) {
            b.bytes.resize(headerAt + kFrameHeaderSize + total);
            frame.compressedSize = FrameCodec::compress(message, total, b.bytes.data() + headerAt + kFrameHeaderSize);
            txGate.record(device, total, frame.compressedSize);
        }
        const bool copied = frame.compressedSize != 0 || copyAll || total < kCopyBelow;
        const size_t body = frame.compressedSize != 0 ? frame.compressedSize : total;
        b.bytes.resize(headerAt + kFrameHeaderSize + (copied ? body : 0));
        frame.write(b.bytes.data() + headerAt);
        if (frame.compressedSize == 0 && copied)
            std::memcpy(b.bytes.data() + headerAt + kFrameHeaderSize, message, total);
        if (copied) {
            addBytes(headerAt, kFrameHeaderSize + body);
        } else {
            addBytes(headerAt, kFrameHeaderSize);
            b.pieces.push_back({message, 0, total});
            b.size += total;
        }
        const uint8_t framed = kKeepAliveTypes.framed[messageType(message)];
        if (framed == kFramedRequest)
            keepAlive->requestFramed(streamAt + b.size);
        else if (framed == kFramedPing)
            keepAlive->pingFramed(streamAt + b.frameStarts.back(), streamAt + b.size, CoarseClock::millis());
    }
    // `bytes` no longer moves: the pieces can point into it.
    b.iov.clear();
    for (const TxBatch::Piece& piece : b.pieces) {
        const uint8_t* base = piece.external != nullptr ? piece.external : b.bytes.data() + piece.offset;
        b.iov.push_back({const_cast<uint8_t*>(base), piece.size});
    }
}

bool TCPConnection::TxBatch::failedInHeader() const
{
    // The frame that the first unwritten byte belongs to.
    const auto next = std::upper_bound(frameStarts.begin(), frameStarts.end(), written);
    return next == frameStarts.begin() || written - *(next - 1) < kFrameHeaderSize;
}

void TCPConnection::releaseBatch()
{
    txBatch.messages.clear();
    txBatch.pieces.clear();
    txBatch.bytes.clear();
    txBatch.iov.clear();
    txBatch.frameStarts.clear();
    txBatch.size = 0;
    txBatch.written = 0;
    txBatch.failure = IoResult();
}

IoResult TCPConnection::writeBatch(bool wait)
{
    return writeAll(*transport, stop, txBatch.iov, txBatch.written, wait,
                    [this](bool moved) { keepAlive->wrote(moved); });
}

void TCPConnection::txThreadRoutine()
{
    blockSigpipe();
    bool failed = false;
    for (;;) {
        bool handoff;
        {
            std::unique_lock<std::mutex> lock(txQueueMutex);
            if (!waitForTxWork(lock))
                break; // the close has begun: the socket is shut, nothing more goes out
            txWriting = true;
            handoff = txHandoff;
            txHandoff = false;
            if (!handoff)
                takeQueued();
        }
        if (!handoff)
            encodeBatch();
        IoResult result;
        if (handoff && txBatch.failure.status != IoResult::Status::Done)
            result = txBatch.failure;
        else if (!txBatch.empty())
            result = writeBatch(true);
        const bool inHeader = txBatch.failedInHeader();
        releaseBatch();
        if (result.status != IoResult::Status::Done) {
            if (!rxEnded)
                logIoFailure(true, inHeader, result);
            failed = true;
            break;
        }
        if (txBatch.oversize) {
            const uint64_t total = messageTotalSize(txBatch.oversize.get());
            closing_ = true;
            THREAD_LOG_ERROR("Msg too big (%u bytes) to send!", static_cast<unsigned>(total > UINT_MAX ? UINT_MAX : total));
            failed = true;
            break;
        }
        std::lock_guard<std::mutex> lock(txQueueMutex);
        txWriting = false;
    }
    txBatch.oversize.reset();
    {
        std::lock_guard<std::mutex> lock(txQueueMutex);
        // Ended by the stop, the writer leaves the reader to report the end.
        if (failed)
            txEnded = true;
        txWriting = false;
        txQueue.clear();
        txQueueBytes_ = 0;
        keepAliveQueued = 0;
    }
    keepAlive->wrote(true); // nothing waits to be written any more
    // A connection that can no longer send is closed at once: a hub that goes
    // on pinging would otherwise keep it open, and every request to it lost.
    if (failed)
        closeFromThread();
}

void TCPConnection::closeFromThread()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closeStarted)
            return;
    }
    closing_ = true;
    postClose();
}

// ---- reader ----

void TCPConnection::logIoFailure(bool tx, bool frameHeader, const IoResult& result)
{
    const int slot = hubSlot;
    const char* direction = tx ? "tx" : "rx";
    const int error = result.error;
    if (result.status == IoResult::Status::Closed) {
        THREAD_LOG_MESSAGE("Connection %d remotely disconnected gracefully (%s)", slot, direction);
    } else if (error == ECONNRESET) {
        THREAD_LOG_MESSAGE("Connection %d remotely disconnected abruptly (%s)", slot, direction);
    } else if (error == EINTR) {
        THREAD_LOG_MESSAGE("Connection %d socket closed (%s)", slot, direction);
    } else if (error == 0) {
        THREAD_LOG_MESSAGE("Connection %d closed (%s)", slot, direction);
    } else {
        // The TLS error where a TLS call failed (never SSL_ERROR_NONE then), else errno.
        const int code = result.tlsError != 0 ? result.tlsError : error;
        if (tx && frameHeader)
            THREAD_LOG_MESSAGE("Connection %d sending msg size didnt complete due to error %d, %s", slot, code, strerror(error));
        else if (tx)
            THREAD_LOG_MESSAGE("Connection %d sending msg data didnt complete due to error %d, %s", slot, code, strerror(error));
        else if (frameHeader)
            THREAD_LOG_MESSAGE("Connection %d receiving msg size didnt complete due to error %d, %s", slot, code,
                               strerror(error));
        else
            THREAD_LOG_MESSAGE("Connection %d receiving msg data didnt complete due to error %d, %s", slot, code,
                               strerror(error));
    }
}

KeepAlive::Link TCPConnection::linkNow() const
{
    KeepAlive::Link link;
    link.received = transport->received();
    link.sent = transport->sent();
    // What the socket still holds: not yet acknowledged by a TCP peer, not
    // yet read by the peer of a local socket.
    int unacked = 0;
    if (ioctl(transport->socketFd(), SIOCOUTQ, &unacked) == 0 && unacked > 0)
        link.unacked = static_cast<uint64_t>(unacked);
    return link;
}

bool TCPConnection::waitForHandler()
{
    if (!protocolHandler || !protocolHandler->queueFull())
        return true;
    // The hub is not read meanwhile: that is no silence of the hub.
    keepAlive->pauseBegin(CoarseClock::millis());
    const bool goOn = protocolHandler->waitForRoom();
    keepAlive->pauseEnd(CoarseClock::millis());
    return goOn;
}

void TCPConnection::rxThreadRoutine()
{
    blockSigpipe();
    joinConnectThread(); // it has started this thread and ends now: free its stack
    bool corrupt = false;
    while (!stop.raised()) {
        if (!waitForHandler())
            break; // the close has dropped the handler's backlog
        uint8_t header[kFrameHeaderSize];
        IoResult result = readExact(*transport, stop, header, sizeof header);
        if (result.status != IoResult::Status::Done) {
            if (!txEnded)
                logIoFailure(false, true, result);
            break;
        }
        const FrameHeader frame = FrameHeader::parse(header);
        if (!frame.withinLimits()) {
            THREAD_LOG_ERROR("Data stream corruption, compressedSize=%u, uncompressedSize=%u", frame.compressedSize,
                             frame.uncompressedSize);
            corrupt = true;
            break;
        }
        // The body's memory grows as its bytes arrive; a long body waits for
        // its share of the budget of every connection first: a pause of the
        // reader, from the wait's start to its end.
        keepAlive->frameStarted();
        result = rxBody.read(*transport, stop, frame, [this](bool ended) {
            if (ended)
                keepAlive->pauseEnd(CoarseClock::millis());
            else if (!budgetWaiting)
                keepAlive->pauseBegin(CoarseClock::millis());
            budgetWaiting = !ended;
        });
        keepAlive->frameEnded();
        if (result.status != IoResult::Status::Done) {
            if (result.status == IoResult::Status::Failed && result.error == ENOMEM) {
                THREAD_LOG_ERROR("Data stream corruption, compressedSize=%u, uncompressedSize=%u", frame.compressedSize,
                                 frame.uncompressedSize);
                corrupt = true;
            } else if (!txEnded) {
                logIoFailure(false, false, result);
            }
            break;
        }
        // An uncompressed body is the message handed on; a compressed one is
        // decompressed into its message. A long message keeps its part of the
        // frame budget until its handler is done with it.
        FrameShare share = rxBody.takeShare();
        FrameCodec::Decoded decoded = frame.compressedSize == 0 ? FrameCodec::adopt(frame, rxBody.take())
                                                                : FrameCodec::inflate(frame, rxBody.data());
        rxBody.finish();
        if (decoded.status == FrameCodec::Status::DecompressionError) {
            THREAD_LOG_ERROR("Message decompression error (%d:%d:%d)", static_cast<int>(frame.uncompressedSize),
                             static_cast<int>(frame.compressedSize), decoded.lz4Result);
            corrupt = true;
            break;
        }
        if (decoded.status != FrameCodec::Status::Ok) {
            THREAD_LOG_ERROR("Data stream corruption, compressedSize=%u, uncompressedSize=%u", frame.compressedSize,
                             frame.uncompressedSize);
            corrupt = true;
            break;
        }
        HubMessage message = std::move(decoded.message);
        const uint8_t type = messageType(message.get());
        if (kKeepAliveTypes.answer[type])
            keepAlive->answered();
        if (type == toByte(MessageType::ServerPing)) {
            handleServerPing();
        } else if (type == toByte(MessageType::PingReply)) {
            keepAlive->pingReplied();
        } else if (protocolHandler) {
            // The bridge may hold the reader while this hub has much queued
            // there: that wait is no silence of the hub.
            keepAlive->pauseBegin(CoarseClock::millis());
            protocolHandler->receiveMsg(std::move(message), std::move(share));
            keepAlive->pauseEnd(CoarseClock::millis());
        } else if (type == toByte(MessageType::ServerHello) && !helloSeen
                   && (state_.load() & kBoundBit) == 0) {
            helloSeen = true;
            handleServerHello(message.get());
        }
    }
    rxEnded = true;
    // A stream that cannot be framed any more is closed at once, as a failed
    // writer closes it: the hub may go on answering pings on it.
    if (corrupt)
        closeFromThread();
}

void TCPConnection::handleServerPing()
{
    sendKeepAlive(buildServerPingReply(static_cast<uint32_t>(std::time(nullptr))));
}

void TCPConnection::sendKeepAlive(HubMessage message)
{
    if (!message)
        return;
    {
        // Each keep-alive type has one sender (the reader, the ping thread):
        // nothing queues another of its type between this test and sendMsg.
        std::lock_guard<std::mutex> lock(txQueueMutex);
        if ((keepAliveQueued & keepAliveBit(message.get())) != 0)
            return;
    }
    sendMsg(std::move(message));
}

// ---- handshake ----

void TCPConnection::handleServerHello(const uint8_t* message)
{
    const bool accepted = bindToProtocolHandler(message);
    if (!accepted)
        refuseHello();
}

bool TCPConnection::bindToProtocolHandler(const uint8_t* message)
{
    ServerHello hello;
    if (!parseServerHello(message, static_cast<size_t>(messageTotalSize(message)), &hello)) {
        THREAD_LOG_ERROR("ServerHello too short (%u bytes of payload) on connection %u",
                         static_cast<unsigned>(messagePayloadLength(message)), static_cast<unsigned>(hubSlot));
        return false;
    }
    if (hello.protocolVersion != kProtocolVersion) {
        THREAD_LOG_ERROR("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit %s "
                         "to download",
                         static_cast<int>(hello.protocolVersion), kDownloadPage);
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closeStarted)
        return true; // the close ends it anyway
    serverIdentity_ = decodeCutUtf8(hello.serverIdentity.data(), hello.serverIdentity.size(), TextEnd::Own);
    serverVersionMajor = hello.versionMajor;
    serverVersionMinor = hello.versionMinor;
    serverVersionPatch = hello.versionPatch;
    std::copy(hello.clientId.begin(), hello.clientId.end(), clientId_.begin());
    // Shown in LIST and used as the hub's name there: control characters escaped,
    // within the width of their fields.
    if (!hello.serverName.empty())
        serverName_ = safeText(decodeCutUtf8(hello.serverName.data(), hello.serverName.size(), TextEnd::Own),
                               shownFieldBytes(128));
    if (hello.hasServerHost)
        serverHost_ = safeText(decodeCutUtf8(hello.serverHost.data(), hello.serverHost.size(), TextEnd::Own),
                               shownFieldBytes(256));
    protocolHandler = std::make_unique<ProtocolHandler>(this, clientDriverRef_);
    state_ = state_.load() + kBoundBit;
    postConnectionEvent(serverIdentity_, connectedSince_.load(), serverName_, serverHost_);
    return true;
}

void TCPConnection::refuseHello()
{
    closing_ = true;
    postClose();
}

bool TCPConnection::sleepAwaitingGreeting(int64_t untilMs, int64_t& greetByMs)
{
    for (;;) {
        const int64_t now = CoarseClock::millis();
        // Greeted, or refused by its greeting (then closing already).
        if (greetByMs != 0 && ((state_.load() & kBoundBit) != 0 || closing_.load()))
            greetByMs = 0;
        if (greetByMs != 0 && now >= greetByMs) {
            THREAD_LOG_MESSAGE("Hub %s connected to the client and has not greeted it within %g seconds, shutting "
                               "down connection %u...",
                               hubLabel(), static_cast<double>(timing.greetingTimeout.count()) / 1000.0,
                               static_cast<unsigned>(hubSlot));
            closing_ = true;
            postClose();
            return false;
        }
        if (now >= untilMs)
            return true;
        const int64_t wakeAt = greetByMs != 0 ? std::min(untilMs, greetByMs) : untilMs;
        if (!stop.sleepFor(std::chrono::milliseconds(wakeAt - now)))
            return false;
    }
}

void TCPConnection::serverPingThreadRoutine()
{
    // A Ping every interval; a check when a verdict can fall due (every second
    // while something is under way), so that it comes about when its time-out
    // falls due rather than at the next Ping, and an idle hub costs one wake-up
    // an interval.
    const int64_t pingEveryMs = pingInterval >= 1 ? 1000LL * pingInterval : 250;
    int64_t greetByMs = reverse_ ? CoarseClock::millis() + timing.greetingTimeout.count() : 0;
    keepAlive->start(CoarseClock::millis(), linkNow());
    int64_t nextPingMs = CoarseClock::millis();
    for (;;) {
        const int64_t nowMs = CoarseClock::millis();
        if (nowMs >= nextPingMs) {
            keepAlive->pingSent(nowMs, transport->received());
            sendKeepAlive(buildHeaderOnly(MessageType::Ping));
            nextPingMs = nowMs + pingEveryMs;
        }
        const int64_t waitMs = std::min(nextPingMs - nowMs, keepAlive->nextCheckInMs(nowMs));
        if (!sleepAwaitingGreeting(nowMs + waitMs, greetByMs))
            return;
        const KeepAlive::Verdict verdict = keepAlive->check(CoarseClock::millis(), linkNow());
        if (verdict == KeepAlive::Verdict::Alive)
            continue;
        THREAD_LOG_MESSAGE("%s", keepAlive->text(verdict, hubLabel(), hubSlot));
        // A silent hub may be gone; the others misbehave.
        if (verdict != KeepAlive::Verdict::Silent)
            closing_ = true;
        postClose();
        return;
    }
}
