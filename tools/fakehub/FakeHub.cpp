/*
 * Runs a scripted hub server for tests: it listens on or dials numeric TCP addresses, optionally
 * wraps accepted connections in TLS, and hands each socket to a HubSession whose I/O-thread
 * callbacks come back here. Every received message gets a sequence number, may be recorded, then
 * goes to a per-type handler or to defaultReaction, which greets, answers pings, binds devices and
 * serves USB transfers from device models. Sessions, recorded messages, type counts, options and
 * device bindings all live under m_mutex, and m_changed wakes the waitFor queries. start must
 * precede any use. stop detaches ReplySink so held transfers that finish late send nothing.
 */
#include "fakehub/FakeHub.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fakehub {

namespace {

// Copies errno before anything else so later calls cannot change it. Produces "call: error N
// (text)", cut to 199 characters by the buffer.
std::string systemError(const std::string& call)
{
    int e = errno;
    char text[200];
    std::snprintf(text, sizeof text, "%s: error %lu (%s)", call.c_str(), static_cast<unsigned long>(e),
                  std::strerror(e));
    return text;
}

// Reports only the oldest queued OpenSSL error, then clears the queue so a later report does not
// pick up stale entries. If the queue is empty the result is just "what: ".
std::string tlsErrorText(const std::string& what)
{
    char reason[256] = "";
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    return what + ": " + reason;
}

// Resolves a numeric loopback address and port.
bool numericAddress(const std::string& host, uint16_t port, sockaddr_storage& addr, socklen_t& len)
{
    // The numeric flags rule out name lookups, so a host name such as "localhost" fails. Only the
    // first result is used, and sockaddr_storage is big enough for either family.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list)
        return false;
    std::memcpy(&addr, list->ai_addr, list->ai_addrlen);
    len = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

// Frame header, message header and the result field of a bulk reply.
constexpr size_t kBulkReplyHeadroom = kFrameHeaderSize + kHeaderSize + 4;

// These five types go to the device models in defaultReaction. They are also the ones left
// unrecorded when recordTransfers is off.
bool isTransfer(uint8_t type)
{
    switch (type) {
    case msg::ControlTransfer:
    case msg::BulkInterruptTransfer:
    case msg::ClearHalt:
    case msg::AbortEndpoint:
    case msg::IsochronousTransfer:
        return true;
    default:
        return false;
    }
}

// The reply to a bulk or interrupt request: the status, or the count moved
// and, for IN, the data.
Message bulkReply(uint64_t tag, uint32_t deviceAddress, uint8_t endpoint, const TransferResult& result)
{
    // On failure the status takes the place of the count and no data goes with it.
    if (result.status != 0)
        return buildBulkInterruptTransferReply(tag, deviceAddress, result.status);
    // Bit 7 of a USB endpoint address marks IN. Only IN replies carry data; OUT replies carry the
    // count alone.
    const bool in = (endpoint & 0x80) != 0;
    return buildBulkInterruptTransferReply(tag, deviceAddress, static_cast<int32_t>(result.actualLength),
                                           in ? result.inData() : nullptr, in ? result.inSize() : 0);
}

} // namespace

// Sends the results of held transfers until the hub stops.
class FakeHub::ReplySink : public TransferSink {
public:
    // Held transfers share ownership of the sink, so it can outlive the hub. The raw pointer is
    // valid only until detach clears it.
    explicit ReplySink(FakeHub* hub) : m_hub(hub) {}
    void detach()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hub = nullptr;
    }
    // Can run on whatever thread completes a held transfer. Because m_mutex is held across the
    // send, detach waits for a send already in progress, so the hub is not used after detach
    // returns. The reply goes to the connection id saved in the transfer.
    void transferDone(const HeldTransfer& transfer, const TransferResult& result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hub)
            m_hub->sendMessage(bulkReply(transfer.tag(), transfer.deviceAddress(), transfer.endpoint(), result),
                               transfer.connection());
    }

private:
    std::mutex m_mutex;
    FakeHub* m_hub; // guarded by m_mutex
};

FakeHub::FakeHub() : FakeHub(Options()) {}

// The sink is created here, not in start, so it exists before any transfer can take a reference to
// it.
FakeHub::FakeHub(Options options)
    : m_options(std::move(options)), m_replySink(std::make_shared<ReplySink>(this))
{
    // Stop writes to this eventfd to wake the accept poll early. If creation fails the fd stays
    // negative, and the 100 ms poll timeout alone ends the loop.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FakeHub::~FakeHub()
{
    // Stops first so that no accept or session thread still uses the TLS context or the wake fd
    // when they are freed.
    stop();
    if (m_tlsContext)
        SSL_CTX_free(m_tlsContext);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void FakeHub::log(const std::string& text) const
{
    if (m_options.verbose)
        std::fprintf(stderr, "fakehub: %s\n", text.c_str());
}

// The error is stored under the lock, and waiters are woken only after it is released.
void FakeHub::addError(const std::string& error)
{
    log(error);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(error);
    }
    m_changed.notify_all();
}

// A TLS context is built if either the certificate or the key option is set, and both files are
// then loaded. A zero version bound keeps the OpenSSL default. On failure the context may stay
// allocated, and the destructor frees it.
bool FakeHub::start()
{
    if (!m_options.tlsCertFile.empty() || !m_options.tlsKeyFile.empty()) {
        m_tlsContext = SSL_CTX_new(TLS_server_method());
        if (!m_tlsContext) {
            addError(tlsErrorText("SSL_CTX_new"));
            return false;
        }
        if ((m_options.tlsMinVersion && SSL_CTX_set_min_proto_version(m_tlsContext, m_options.tlsMinVersion) != 1) ||
            (m_options.tlsMaxVersion && SSL_CTX_set_max_proto_version(m_tlsContext, m_options.tlsMaxVersion) != 1)) {
            addError(tlsErrorText("setting the TLS protocol bounds"));
            return false;
        }
        if (SSL_CTX_use_certificate_chain_file(m_tlsContext, m_options.tlsCertFile.c_str()) != 1) {
            addError(tlsErrorText("loading certificate " + m_options.tlsCertFile));
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(m_tlsContext, m_options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            addError(tlsErrorText("loading key " + m_options.tlsKeyFile));
            return false;
        }
    }
    // Without listening, the hub can still get sessions through connectTo.
    if (!m_options.listen)
        return true;

    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!numericAddress(m_options.bindAddress, m_options.port, addr, len)) {
        addError("not a numeric address: " + m_options.bindAddress);
        return false;
    }
    m_listenFd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        addError(systemError("socket"));
        return false;
    }
    int one = 1;
    // Lets a test restart on a fixed port while old connections from a previous run linger in
    // TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_listenFd, 16) != 0) {
        addError(systemError("bind/listen " + m_options.bindAddress));
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // With port 0 the kernel picks a free port. getsockname reads back the real one, so m_port
    // shows, say, 40123 and not 0.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    log("listening on port " + std::to_string(m_port));
    // Started last, once m_listenFd is valid, because the loop polls it straight away.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// Idempotent: m_stopped under m_stopMutex lets only the first call act. The order matters. The
// sink is detached first so late transfer completions stop sending. The accept thread is joined
// before the listener closes, so poll never sees a closed fd. Sessions are stopped but kept in
// m_sessions, so the count queries still see them.
void FakeHub::stop()
{
    std::lock_guard<std::mutex> stopLock(m_stopMutex);
    if (m_stopped)
        return;
    m_stopped = true;
    m_stopping = true;
    m_replySink->detach();
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    // Session threads take m_mutex in their callbacks: join them without it.
    std::vector<HubSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_sessions)
            sessions.push_back(entry.second.session.get());
    }
    // All at once: each may take up to one poll interval to see it.
    for (HubSession* session : sessions)
        session->requestStop();
    for (HubSession* session : sessions)
        session->stop();
    m_changed.notify_all();
}

// The 100 ms timeout bounds how long the loop takes to notice m_stopping even without the eventfd.
// m_stopping is checked again after poll, so no connection is accepted once stop has begun.
void FakeHub::acceptLoop()
{
    while (!m_stopping) {
        pollfd fds[2] = {};
        fds[0].fd = m_listenFd;
        fds[0].events = POLLIN;
        fds[1].fd = m_wakeFd;
        fds[1].events = POLLIN;
        int r = ::poll(fds, 2, 100);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            addError(systemError("poll on listener"));
            return;
        }
        if (m_stopping)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // EAGAIN, EINTR and ECONNABORTED are transient, so they are retried without being
        // recorded.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                addError(systemError("accept"));
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Accepted connections use TLS exactly when start built a context. addSession returns -1
        // if stop began in between.
        int id = addSession(fd, m_tlsContext != nullptr);
        log("accepted connection " + std::to_string(id));
    }
}

// The id is handed out and the session inserted under m_mutex, so stop either sees the session in
// its snapshot or makes this call close the fd and return -1. start runs while the lock is still
// held, so callbacks that take m_mutex wait until the entry exists. Ids only grow.
int FakeHub::addSession(int fd, bool tls)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) {
        ::close(fd);
        return -1;
    }
    int id = m_nextId++;
    HubSession::Listener& listener = *this;
    auto session = std::make_unique<HubSession>(id, fd, tls ? m_tlsContext : nullptr,
                                                m_options.stallAfterAccept, listener);
    int interval = m_options.pingIntervalMs;
    // With a non-positive interval the first ping is due at once, but onSessionTick then returns
    // before sending any ping.
    session->nextPing = HubSession::TickClock::now() + std::chrono::milliseconds(interval > 0 ? interval : 0);
    HubSession* raw = session.get();
    m_sessions[id].session = std::move(session);
    raw->start();
    lock.unlock();
    m_changed.notify_all();
    return id;
}

// Connects without blocking, waiting at most timeout for POLLOUT. A non-empty from binds the
// source address with port 0, so the kernel picks the port. Failures become errors and return -1.
// Outgoing sessions are never TLS.
int FakeHub::connectTo(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const std::string& from)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!numericAddress(host, port, addr, len)) {
        addError("not a numeric address: " + host);
        return -1;
    }
    sockaddr_storage source{};
    socklen_t sourceLen = 0;
    if (!from.empty() && !numericAddress(from, 0, source, sourceLen)) {
        addError("not a numeric address: " + from);
        return -1;
    }
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        addError(systemError("socket"));
        return -1;
    }
    if (!from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sourceLen) != 0) {
        addError(systemError("bind to " + from));
        ::close(fd);
        return -1;
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    // If poll times out, r is 0 and the error becomes ETIMEDOUT. Otherwise the socket's own
    // SO_ERROR, for example ECONNREFUSED, is what gets reported.
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        int soError = 0;
        socklen_t soLen = sizeof soError;
        if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0) {
            r = 0;
        } else {
            errno = r == 0 ? ETIMEDOUT : soError;
            r = -1;
        }
    }
    if (r != 0) {
        addError(systemError("connect to " + host + ":" + std::to_string(port)));
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return addSession(fd, false);
}

// --- session callbacks (I/O threads) ------------------------------------

void FakeHub::onSessionMessage(HubSession& session, Message&& message)
{
    // The handler is copied under the lock and called after it is released, so a handler may call
    // hub methods that take m_mutex without deadlocking.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every message gets a sequence number, recorded or not, so gaps in recorded numbers show
        // skipped transfers.
        message.sequence = ++m_sequence;
        if (!m_options.recordTransfers && isTransfer(message.type)) {
            // not recorded
        } else if (m_options.recordPayloads) {
            m_messages.push_back(message);
            ++m_typeCounts[message.type];
        } else {
            // The record gets an empty payload, while the payload is put back into the message, so
            // the handler and the default reaction still see it.
            Bytes payload = std::move(message.payload);
            message.payload.clear();
            m_messages.push_back(message);
            message.payload = std::move(payload);
            ++m_typeCounts[message.type];
        }
        // The parsed greeting is kept per session. answerBind reads its user text and clientHello
        // returns it.
        if (message.type == msg::ClientHello) {
            auto it = m_sessions.find(session.id());
            if (it != m_sessions.end())
                it->second.clientHello = parseClientHello(message);
        }
        auto h = m_handlers.find(message.type);
        if (h != m_handlers.end())
            handler = h->second;
    }
    m_changed.notify_all();
    if (m_options.verbose)
        log("connection " + std::to_string(session.id()) + " received type " + std::to_string(message.type) +
            " payload " + std::to_string(message.payloadLength));
    // A handler that returns true suppresses the default reaction entirely.
    if (handler && handler(*this, message))
        return;
    defaultReaction(session, message);
}

void FakeHub::onSessionError(HubSession& session, const std::string& error)
{
    addError("connection " + std::to_string(session.id()) + ": " + error);
}

// Called repeatedly by each session. The interval is read under the lock because setPingInterval
// can change it at any time. With 1000 ms and a tick at 1000.05 ms, a ping goes out and the next
// is due at 2000.05 ms, so pings drift by the tick granularity.
void FakeHub::onSessionTick(HubSession& session)
{
    int interval;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        interval = m_options.pingIntervalMs;
    }
    if (interval <= 0)
        return;
    auto now = HubSession::TickClock::now();
    if (now < session.nextPing)
        return;
    session.nextPing = now + std::chrono::milliseconds(interval);
    session.send(frame(buildServerPing()));
}

// Frees every device address bound by this session and resets the model of each one. The resets
// happen outside the lock. The session itself stays in m_sessions as ended.
void FakeHub::onSessionEnded(HubSession& session)
{
    log("connection " + std::to_string(session.id()) + " ended");
    std::vector<std::shared_ptr<UsbDeviceModel>> unplugged;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_boundBy.begin(); it != m_boundBy.end();) {
            if (it->second == session.id()) {
                for (const Device& d : m_options.devices)
                    if (d.address == it->first && d.model)
                        unplugged.push_back(d.model);
                // erase returns the next iterator, so the loop stays valid while it removes
                // entries.
                it = m_boundBy.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& model : unplugged)
        model->reset();
    m_changed.notify_all();
}

// The first device with the address wins. The result is null both when there is no such device and
// when the device has no model. The shared_ptr keeps a model alive if removeDevice runs during a
// transfer.
std::shared_ptr<UsbDeviceModel> FakeHub::modelOf(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Device& d : m_options.devices)
        if (d.address == address)
            return d.model;
    return nullptr;
}

// A payload too short to parse records an error and sends no reply, so the client waits.
void FakeHub::serveTransfer(HubSession& session, const Message& message, UsbDeviceModel& model)
{
    const std::optional<TransferRequest> request = parseTransferRequest(message);
    if (!request) {
        addError("transfer message of type " + std::to_string(message.type) + " too short: " +
                 std::to_string(message.payload.size()) + " bytes");
        return;
    }
    const uint64_t tag = message.tag;
    const uint32_t address = message.deviceAddress;
    switch (message.type) {
    case msg::ControlTransfer: {
        const SetupPacket setup = SetupPacket::parse(request->setup.data());
        const TransferResult r = model.control(setup, request->out, request->outLength);
        // Data goes with the reply only for a successful IN setup. On failure the reply carries
        // the status and a length of 0.
        const bool withData = r.status == 0 && setup.in();
        session.send(frame(buildControlTransferReply(tag, address, r.status, r.status == 0 ? r.actualLength : 0,
                                                     withData ? r.data.data() : nullptr)));
        break;
    }
    case msg::BulkInterruptTransfer: {
        // The held transfer carries the sink and this connection id. A model can either return a
        // result now or keep the transfer and finish it later through ReplySink::transferDone.
        HeldTransfer held(m_replySink, session.id(), tag, address, request->endpoint, request->length);
        // Asks the model to keep this many bytes in front of its IN data, so bulkReplyFrame can
        // write the headers there without copying.
        held.setReplyHeadroom(kBulkReplyHeadroom);
        std::optional<TransferResult> r = model.transfer(held, request->out, request->outLength);
        if (r)
            session.send(bulkReplyFrame(tag, address, request->endpoint, std::move(*r)));
        break;
    }
    case msg::ClearHalt:
        session.send(frame(buildClearHaltReply(tag, address, model.clearHalt(request->endpoint))));
        break;
    case msg::AbortEndpoint:
        // The held requests' replies go out first, so none follows the abort's.
        model.abort(request->endpoint);
        session.send(frame(buildAbortEndpointReply(tag, address)));
        break;
    default:
        break;
    }
}

// Transfers for an address with no model get no reply at all. The options are copied under the
// lock and acted on without it, because sending and binding take the lock again.
void FakeHub::defaultReaction(HubSession& session, const Message& message)
{
    if (isTransfer(message.type)) {
        // No model has isochronous endpoints.
        if (message.type == msg::IsochronousTransfer)
            return;
        if (const auto model = modelOf(message.deviceAddress))
            serveTransfer(session, message, *model);
        return;
    }
    bool autoHello, answerPings, devicesOnReady;
    ServerHelloConfig hello;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        autoHello = m_options.autoServerHello;
        answerPings = m_options.answerPings;
        devicesOnReady = m_options.sendDevicesOnReady;
        hello = m_options.hello;
    }
    switch (message.type) {
    case msg::ClientHello:
        if (autoHello)
            session.send(frame(buildServerHello(hello)));
        break;
    case msg::Ping:
        if (answerPings)
            session.send(frame(buildPingReply()));
        break;
    case msg::ClientReady:
        if (devicesOnReady)
            sendDeviceUpdates(session.id());
        break;
    case msg::UseDevice:
    case msg::UseDeviceWithPassword:
        answerBind(session, message);
        break;
    case msg::StopUsingDevice: {
        int32_t result;
        std::optional<Device> released; // announced free again
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            result = m_options.bindPolicy.unbindResult;
            // The binding is dropped whichever session made it, even when the configured result is
            // a failure.
            m_boundBy.erase(message.deviceAddress);
            if (result >= 0 && m_options.bindPolicy.announceInUse) {
                for (Device& d : m_options.devices) {
                    // Only a device marked with a non-zero client id is cleared and announced, so
                    // a device that was never marked causes no update.
                    if (d.address == message.deviceAddress && d.inUseByClientId != std::array<uint8_t, 16>{}) {
                        d.inUseByClientId = {};
                        d.inUseByUser.clear();
                        released = d;
                    }
                }
            }
        }
        if (const auto model = modelOf(message.deviceAddress))
            model->reset();
        // The unbind ack is sent before the device update that frees the device.
        session.send(frame(buildDeviceUnbindAck(message.deviceAddress, result)));
        if (released)
            session.send(frame(buildDeviceUpdate(*released)));
        break;
    }

    default:
        break;
    }
}

// NoAnswer sends nothing. A password is needed under RequirePassword or when the device has one.
// The check accepts a UseDeviceWithPassword whose first 32 characters equal md5Hex of the device
// password. With a password-less or unknown device, any password message passes. An unknown device
// then gets Error, or PasswordRequired if the check failed.
void FakeHub::answerBind(HubSession& session, const Message& message)
{
    BindPolicy policy;
    std::optional<Device> device;
    std::array<uint8_t, 16> clientId{};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        policy = m_options.bindPolicy;
        clientId = m_options.hello.clientId;
        // There is no break, so when addresses repeat the last matching device is used.
        for (const Device& d : m_options.devices)
            if (d.address == message.deviceAddress)
                device = d;
    }
    if (policy.mode == BindMode::NoAnswer)
        return;
    const bool withPassword = message.type == msg::UseDeviceWithPassword;
    const std::string given = withPassword ? getText(message.payload.data(), message.payload.size()) : "";
    int32_t result = bind::Success;
    switch (policy.mode) {
    case BindMode::Grant:
    case BindMode::RequirePassword: {
        bool needsPassword = policy.mode == BindMode::RequirePassword || (device && !device->password.empty());
        if (needsPassword) {
            std::string expected = device ? md5Hex(device->password) : "";
            bool ok = withPassword && (device == std::nullopt || device->password.empty() ||
                                       given.substr(0, 32) == expected);
            if (!ok)
                result = bind::PasswordRequired;
        }
        if (result == bind::Success && !device)
            result = bind::Error; // no such device
        break;
    }
    case BindMode::Refuse:
        result = policy.refuseCode;
        break;
    case BindMode::Defer:
        result = bind::Deferred;
        break;
    case BindMode::NoAnswer:
        return;
    }
    // The ack's copy of the device gets its speed and descriptors from the model. Only the first
    // grant for an address resets the model.
    if (result == bind::Success && device && device->model) {
        device->speed = device->model->speed();
        device->descriptors = device->model->descriptorBlock();
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fresh = m_boundBy.find(device->address) == m_boundBy.end();
            m_boundBy[device->address] = session.id();
        }
        // A repeated grant leaves a device in use as it is.
        if (fresh)
            device->model->reset();
    }
    // The ack carries the device copy only when the address is known.
    session.send(frame(buildBindAck(message.deviceAddress, result, device ? &*device : nullptr)));
    if (result == bind::Success && policy.announceInUse && device) {
        // The device is in use by the client that asked, under the user name of its greeting.
        device->inUseByClientId = clientId;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_sessions.find(session.id());
            if (it != m_sessions.end() && it->second.clientHello)
                device->inUseByUser = it->second.clientHello->userText;
            if (device->inUseByUser.empty())
                device->inUseByUser = "user";
            for (Device& d : m_options.devices)
                if (d.address == device->address) {
                    d.inUseByClientId = clientId;
                    d.inUseByUser = device->inUseByUser;
                }
        }
        session.send(frame(buildDeviceUpdate(*device)));
    }
}

// --- queries ------------------------------------------------------------

size_t FakeHub::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sessions are never removed, so this count includes ended ones.
    return m_sessions.size();
}

size_t FakeHub::openConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& entry : m_sessions)
        if (!entry.second.session->ended())
            ++n;
    return n;
}

int FakeHub::newestConnection() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Needs m_mutex held, as findSession takes no lock itself.
    HubSession* s = findSession(-1);
    return s ? s->id() : -1;
}

// Must be called with m_mutex held. A non-negative id returns that session only while it has not
// ended. A negative id walks m_sessions from its end, so the live session with the highest id
// wins.
HubSession* FakeHub::findSession(int connection) const
{
    if (connection >= 0) {
        auto it = m_sessions.find(connection);
        if (it == m_sessions.end() || it->second.session->ended())
            return nullptr;
        return it->second.session.get();
    }
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it)
        if (!it->second.session->ended())
            return it->second.session.get();
    return nullptr;
}

bool FakeHub::waitForConnection(std::chrono::milliseconds timeout, size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts every session ever added, ended ones included, so count 2 is met after two connects
    // even if one has closed. Returns false on timeout.
    return m_changed.wait_for(lock, timeout, [&] { return m_sessions.size() >= count; });
}

bool FakeHub::waitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An empty map does not count as disconnected, so this cannot succeed before the first
    // connection.
    return m_changed.wait_for(lock, timeout, [&] {
        if (m_sessions.empty())
            return false;
        for (const auto& entry : m_sessions)
            if (!entry.second.session->ended())
                return false;
        return true;
    });
}

bool FakeHub::connectionReady(int connection) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HubSession* s = findSession(connection);
    return s && s->ready();
}

size_t FakeHub::handshakeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    // Counts ready sessions, including those that have since ended.
    for (const auto& [id, entry] : m_sessions)
        count += entry.session->ready() ? 1 : 0;
    return count;
}

std::vector<Message> FakeHub::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<Message> FakeHub::messagesOfType(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Message> out;
    for (const Message& m : m_messages)
        if (m.type == type)
            out.push_back(m);
    return out;
}

size_t FakeHub::count(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts only recorded messages since the last clearMessages.
    return m_typeCounts[type];
}

size_t FakeHub::messageCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}

// nth is zero-based among recorded messages of the type, so nth 1 waits for the second. Unrecorded
// transfer types never match, and the wait ends with nullopt.
std::optional<Message> FakeHub::waitForMessage(uint8_t type, std::chrono::milliseconds timeout, size_t nth)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Message> found;
    m_changed.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Message& m : m_messages) {
            if (m.type == type && seen++ == nth) {
                found = m;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool FakeHub::waitForCount(uint8_t type, size_t wanted, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is rechecked on each notify, so counts reset by clearMessages make it wait for
    // new messages.
    return m_changed.wait_for(lock, timeout, [&] { return m_typeCounts[type] >= wanted; });
}

void FakeHub::clearMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_typeCounts.fill(0);
}

std::vector<std::string> FakeHub::errors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

// An explicit id returns the stored greeting even for an ended session. -1 uses the newest live
// session.
std::optional<ClientHello> FakeHub::clientHello(int connection) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HubSession* s = nullptr;
    if (connection >= 0) {
        auto it = m_sessions.find(connection);
        return it == m_sessions.end() ? std::nullopt : it->second.clientHello;
    }
    s = findSession(-1);
    if (!s)
        return std::nullopt;
    return m_sessions.at(s->id()).clientHello;
}

// --- settings -----------------------------------------------------------

void FakeHub::setHello(const ServerHelloConfig& hello)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Settings are read under the lock each time they are used, so a change applies to the next
    // message or frame.
    m_options.hello = hello;
}

void FakeHub::setAutoServerHello(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.autoServerHello = on;
}

void FakeHub::setAnswerPings(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.answerPings = on;
}

void FakeHub::setPingInterval(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.pingIntervalMs = ms;
}

void FakeHub::setCompression(Compression compression, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.compression = compression;
    m_options.compressionLimit = limit;
}

void FakeHub::setSendDevicesOnReady(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.sendDevicesOnReady = on;
}

void FakeHub::setBindPolicy(const BindPolicy& policy)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.bindPolicy = policy;
}

// An empty handler removes the entry, so the default reaction resumes for that type.
void FakeHub::setHandler(uint8_t type, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (handler)
        m_handlers[type] = std::move(handler);
    else
        m_handlers.erase(type);
}

void FakeHub::setSilent(bool silent, int connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Does nothing when the connection is unknown or has ended.
    if (HubSession* s = findSession(connection))
        s->setSilent(silent);
}

// --- sending ------------------------------------------------------------

Bytes FakeHub::frame(const Message& message) const
{
    // Compression settings are read per frame, so setCompression affects every frame encoded
    // afterwards.
    Compression compression;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        compression = m_options.compression;
        limit = m_options.compressionLimit;
    }
    return encodeMessageFrame(message, compression, limit);
}

// Errors and OUT replies use the plain path. For IN data sent uncompressed into the exact headroom
// that serveTransfer asked for, it encodes a header-only frame and patches two of its length
// fields to also count the data. It then copies that frame over the reserved front bytes, so the
// data is not copied. Under Auto with limit 1024, a total of 600 stays plain.
Bytes FakeHub::bulkReplyFrame(uint64_t tag, uint32_t deviceAddress, uint8_t endpoint, TransferResult&& result) const
{
    if (result.status != 0 || !(endpoint & 0x80))
        return frame(bulkReply(tag, deviceAddress, endpoint, result));
    Compression compression;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        compression = m_options.compression;
        limit = m_options.compressionLimit;
    }
    const Message header =
        buildBulkInterruptTransferReply(tag, deviceAddress, static_cast<int32_t>(result.actualLength));
    // kHeaderSize plus the result field plus the data is the whole message length that both
    // patched fields are based on.
    const size_t total = kHeaderSize + header.payload.size() + result.inSize();
    const bool plain = compression == Compression::Never || (compression == Compression::Auto && total <= limit);
    if (plain && result.headroom == kBulkReplyHeadroom) {
        // The headers go into the room the model left: the data is not copied again.
        Bytes out = std::move(result.data);
        Bytes head = encodeMessageFrame(header, Compression::Never);
        putU32(&head[4], static_cast<uint32_t>(total));
        putU32(&head[kFrameHeaderSize + 29], static_cast<uint32_t>(total - kHeaderSize));
        std::memcpy(out.data(), head.data(), head.size());
        return out;
    }
    return encodeMessageFrame(header, compression, limit, result.inData(), result.inSize());
}

bool FakeHub::sendTo(int connection, Bytes frameBytes)
{
    // The session is used while m_mutex is still held, so the pointer stays valid across the send.
    std::lock_guard<std::mutex> lock(m_mutex);
    HubSession* s = findSession(connection);
    if (!s)
        return false;
    s->send(std::move(frameBytes));
    return true;
}

bool FakeHub::sendServerHello(int connection)
{
    ServerHelloConfig hello;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hello = m_options.hello;
    }
    return sendServerHello(hello, connection);
}

bool FakeHub::sendServerHello(const ServerHelloConfig& hello, int connection)
{
    return sendMessage(buildServerHello(hello), connection);
}

bool FakeHub::sendMessage(const Message& message, int connection)
{
    return sendTo(connection, frame(message));
}

bool FakeHub::sendRawMessage(const Message& message, int connection)
{
    Compression compression;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        compression = m_options.compression;
        limit = m_options.compressionLimit;
    }
    // Frames the encodeMessageRaw encoding with the current compression settings, not with
    // encodeMessageFrame.
    return sendTo(connection, encodeFrame(encodeMessageRaw(message), compression, limit));
}

bool FakeHub::sendFramed(const Bytes& messageBytes, Compression compression, int connection)
{
    // Uses the compression given here, not the hub's settings.
    return sendTo(connection, encodeFrame(messageBytes, compression));
}

bool FakeHub::sendRawBytes(const Bytes& bytes, int connection)
{
    // Sends the bytes as they are, with no framing.
    return sendTo(connection, bytes);
}

bool FakeHub::sendServerPing(int connection)
{
    return sendMessage(buildServerPing(), connection);
}

bool FakeHub::sendMalformed(Malformed kind, int connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HubSession* s = findSession(connection);
    if (!s)
        return false;
    // Only the truncated-frame kind closes the connection after it is sent.
    if (kind == Malformed::TruncatedFrameThenClose)
        s->sendThenClose(buildMalformed(kind), false);
    else
        s->send(buildMalformed(kind));
    return true;
}

bool FakeHub::closeConnection(bool abrupt, int connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HubSession* s = findSession(connection);
    if (!s)
        return false;
    s->close(abrupt);
    return true;
}

void FakeHub::closeConnections(bool abrupt)
{
    // Also calls close on sessions that have already ended.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_sessions)
        entry.second.session->close(abrupt);
}

// --- devices ------------------------------------------------------------

std::vector<Device> FakeHub::devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_options.devices;
}

// Replaces every device with the same address, or appends one if none matches. The announcement
// goes through sendMessage's default connection.
void FakeHub::addDevice(const Device& device, bool announce)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool replaced = false;
        for (Device& d : m_options.devices) {
            if (d.address == device.address) {
                d = device;
                replaced = true;
            }
        }
        if (!replaced)
            m_options.devices.push_back(device);
    }
    if (announce)
        sendMessage(buildDeviceUpdate(device));
}

// Removes the first match only. Existing bindings in m_boundBy are left as they are. The
// announcement is sent with flags set to 0.
void FakeHub::removeDevice(uint32_t address, bool announce)
{
    std::optional<Device> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_options.devices.begin(); it != m_options.devices.end(); ++it) {
            if (it->address == address) {
                removed = *it;
                m_options.devices.erase(it);
                break;
            }
        }
    }
    if (removed && announce) {
        removed->flags = 0;
        sendMessage(buildDeviceUpdate(*removed));
    }
}

bool FakeHub::sendDeviceUpdate(uint32_t address, int connection)
{
    std::optional<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Device& d : m_options.devices)
            if (d.address == address)
                device = d;
    }
    // False when the address is unknown or the send fails.
    return device && sendMessage(buildDeviceUpdate(*device), connection);
}

bool FakeHub::sendDeviceUpdates(int connection)
{
    // Works on a snapshot, so the sends happen without m_mutex. It stops at the first failed send.
    // An empty list returns true.
    std::vector<Device> list = devices();
    for (const Device& d : list)
        if (!sendMessage(buildDeviceUpdate(d), connection))
            return false;
    return true;
}

} // namespace fakehub
