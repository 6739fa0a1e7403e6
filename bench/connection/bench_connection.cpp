// Messages per second and MB/s through one TCPConnection and the fake hub over
// loopback (plain, TLS, compressed), in both directions, beside a plain TCP
// loopback copy of the same frames as the ceiling. Prints one line per case
// with its share of the ceiling.
//
//   bench_connection [--repeat N] [--case TEXT] [messages] [payload bytes ...]
//
// Defaults: payloads of 4096 and 65536 bytes, of each at least 20000 messages
// and 400 MB; one run per case. TAZ_BENCH_LOG set: the client's log on stderr.
// With --repeat every case runs N times and the median is printed (the ceiling
// at least five times); --case runs only the connection cases whose name
// contains TEXT ("round trips" for the last part, "hub->client" for the
// cases of that direction).
//
// Towards the hub, the client sends RemoteExecRequest messages and the clock
// stops when the hub has decoded the last. Towards the client, the hub sends
// BulkInterruptTransferReply frames, encoded (and compressed) once before the
// clock starts, and the clock stops when the client's reader has handed the
// last to the bridge, which counts and drops them. The hub keeps at most a
// window of messages on the way, so that its queue stays bounded.
//
// Last, request and reply one at a time through the client's whole hub side
// (sender, socket, fake hub, reader, protocol handler, bridge queue): the
// median round trip, plain and with TLS.

#include "core/BridgeQueue.h"
#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "wire/MessageFormat.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "fakehub/TestCertificate.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Width of the case names in the output.
constexpr int kNameWidth = 44;

class Bus : public wxEvtHandler {
public:
    Bus() { EventBus::setTarget(this); }
    ~Bus() override { EventBus::setTarget(nullptr); }
    void drain()
    {
        for (;;) {
            {
                wxCriticalSectionLocker lock(m_pendingEventsLock);
                if (!m_pendingEvents || m_pendingEvents->empty())
                    return;
            }
            ProcessPendingEvents();
        }
    }
};

class StateWatch {
public:
    StateWatch() { EventBus::bind(this, ThreadEventId::ConnectionStateChange, &StateWatch::handle); }
    ~StateWatch() { EventBus::unbind(this, ThreadEventId::ConnectionStateChange, &StateWatch::handle); }
    int state = 0;

private:
    void handle(wxThreadEvent& e)
    {
        if (auto* p = EventBus::payload<ConnectionEvent>(e))
            state = p->state;
        e.Skip();
    }
};

struct Ceiling {
    double stream = -1;   // seconds, the frames' bytes in 256 KiB sends
    double perFrame = -1; // seconds, one send per frame
};

void report(const char* name, size_t messages, size_t bytes, double seconds, const Ceiling& ceiling)
{
    std::printf("%-*s %9.0f msg/s %8.1f MB/s %7.1f %% %7.1f %%  (%.2f s)\n", kNameWidth, name, messages / seconds,
                bytes / seconds / 1e6, 100.0 * ceiling.stream / seconds, 100.0 * ceiling.perFrame / seconds,
                seconds);
    std::fflush(stdout);
}

// Median of the runs that finished; negative when none did.
double median(std::vector<double> runs)
{
    runs.erase(std::remove_if(runs.begin(), runs.end(), [](double s) { return s < 0; }), runs.end());
    if (runs.empty())
        return -1;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Counts the replies that the protocol handler hands to the bridge.
class CountingBridge : public BridgeQueue {
public:
    void driverTxPut(HubMessage, uint16_t) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        arrived.notify_one();
    }
    bool waitFor(size_t wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return count >= wanted; });
    }
    std::mutex mutex;
    std::condition_variable arrived;
    size_t count = 0;
};

// Takes the transfer replies that a connection's reader hands over and drops
// them, counting. The reader pays one atomic add per message, and signals only
// once the count reaches the mark of a waiting thread.
class DrainingBridge : public BridgeQueue {
public:
    void driverTxPut(HubMessage, uint16_t) override { take(); }
    void driverTxReplyFromConnection(HubMessage, uint16_t, long) override { take(); }
    size_t taken() const { return count.load(); }
    // False when `wanted` were not taken by the deadline.
    bool waitFor(size_t wanted, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        mark.store(wanted);
        const bool done = arrived.wait_until(lock, deadline, [&] { return count.load() >= wanted; });
        mark.store(kNoMark);
        return done;
    }

private:
    static constexpr size_t kNoMark = ~size_t(0);
    void take()
    {
        // Both sides use sequentially consistent order: either the waiter sees
        // the count, or this side sees its mark and signals once it waits.
        if (count.fetch_add(1) + 1 >= mark.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            arrived.notify_one();
        }
    }
    std::atomic<size_t> count{0};
    std::atomic<size_t> mark{kNoMark};
    std::mutex mutex;
    std::condition_variable arrived;
};

// The in-process hub of every run: no pings, no device list, nothing recorded.
fakehub::FakeHub::Options hubOptions(bool tls, const fakehub::TestCertificate& cert)
{
    fakehub::FakeHub::Options options;
    options.pingIntervalMs = 0;
    options.sendDevicesOnReady = false;
    options.recordPayloads = false;
    options.recordTransfers = false;
    if (tls) {
        options.tlsCertFile = cert.certFile;
        options.tlsKeyFile = cert.keyFile;
    }
    return options;
}

// A fresh configuration file in `dir` for one run's connection.
std::unique_ptr<Configuration> freshConfig(const std::string& dir)
{
    const std::string file = dir + "/bench.ini";
    std::remove(file.c_str());
    return std::make_unique<Configuration>(std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, file,
                                                                          wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
}

// True once the connection is bound, at most 10 s; the bus is drained meanwhile.
bool waitForBinding(Bus& bus, const StateWatch& watch)
{
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (watch.state != ConnectionStateBound && Clock::now() < limit) {
        bus.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return watch.state == ConnectionStateBound;
}

// One request at a time: a 64-byte ControlTransfer that the fake hub answers at
// once with a ControlTransferReply, which reaches the bridge through the
// client's reader and protocol handler. Returns the median round trip in
// microseconds, negative on failure.
double runRoundTrips(bool tls, size_t count, const std::string& dir, const fakehub::TestCertificate& cert)
{
    fakehub::FakeHub hub(hubOptions(tls, cert));
    hub.setHandler(fakehub::msg::ControlTransfer, [](fakehub::FakeHub& h, const fakehub::Message& m) {
        fakehub::Message reply = fakehub::makeMessage(fakehub::msg::ControlTransferReply, m.deviceAddress,
                                                      fakehub::Bytes(64, 0x5a));
        reply.tag = m.tag;
        h.sendMessage(reply, m.connectionId);
        return true;
    });
    if (!hub.start())
        return -1;
    const std::unique_ptr<Configuration> config = freshConfig(dir);
    Bus bus;
    StateWatch watch;
    CountingBridge bridge;
    std::atomic<BridgeQueue*> bridgeRef{&bridge};
    TCPConnection connection(-1, config.get(), "127.0.0.1", hub.port(), "bench", 1, &bridgeRef, tls);
    bool ok = waitForBinding(bus, watch);
    std::vector<double> micros;
    micros.reserve(count);
    for (size_t i = 0; ok && i < count; ++i) {
        HubMessage m = allocMessage(MessageType::ControlTransfer, 64, 3);
        putU64(m.get() + 17, i + 1);
        const auto begin = Clock::now();
        connection.sendMsg(std::move(m));
        ok = bridge.waitFor(i + 1);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (i % 256 == 0)
            bus.drain();
    }
    connection.close();
    bus.drain();
    return ok ? median(micros) : -1;
}

struct Case {
    const char* name;
    bool tls;
    long compressionLimit; // the client's, when it sends
    bool compressible;
    bool hubToClient = false;
    fakehub::Compression hubCompression = fakehub::Compression::Never; // when the hub sends
};

// Payload bytes: compressible text or random bytes.
std::vector<uint8_t> makeBody(uint32_t payload, bool compressible)
{
    std::vector<uint8_t> body(payload);
    std::mt19937 rng(1);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = compressible ? static_cast<uint8_t>("usb transfer data "[i % 18]) : static_cast<uint8_t>(rng());
    return body;
}

// Seconds from the first sendMsg until the hub has decoded the last message;
// negative when the run failed (the reason is printed).
double runConnection(const Case& c, size_t count, uint32_t payload, const std::string& dir,
                     const fakehub::TestCertificate& cert)
{
    fakehub::FakeHub hub(hubOptions(c.tls, cert));
    if (!hub.start()) {
        std::printf("%-*s fake hub did not start\n", kNameWidth, c.name);
        return -1;
    }
    const std::unique_ptr<Configuration> config = freshConfig(dir);
    config->write("/Transport/CompressionLimit", c.compressionLimit);
    Bus bus;
    StateWatch watch;
    std::atomic<BridgeQueue*> bridge{nullptr};
    TCPConnection connection(-1, config.get(), "127.0.0.1", hub.port(), "bench", 1, &bridge, c.tls);
    if (!waitForBinding(bus, watch)) {
        std::printf("%-*s no handshake\n", kNameWidth, c.name);
        return -1;
    }
    const std::vector<uint8_t> body = makeBody(payload, c.compressible);
    const auto begin = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        // A sender keeps within the send queue's bound, past which the
        // connection takes the hub for one that does not read.
        while (connection.txQueuedMessages() >= TCPConnection::kTxQueueMessages / 2
               || connection.txQueuedBytes() >= TCPConnection::kTxQueueBytes / 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        HubMessage m = allocMessage(MessageType::RemoteExecRequest, payload);
        std::memcpy(m.get() + 33, body.data(), payload);
        connection.sendMsg(std::move(m));
    }
    const bool done = hub.waitForCount(toByte(MessageType::RemoteExecRequest), count, std::chrono::seconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!done) {
        const auto errors = hub.errors();
        std::printf("%-*s incomplete: %zu of %zu messages arrived%s%s\n", kNameWidth, c.name,
                    hub.count(toByte(MessageType::RemoteExecRequest)), count, errors.empty() ? "" : "; hub: ",
                    errors.empty() ? "" : errors.front().c_str());
    }
    connection.close();
    bus.drain();
    return done ? seconds : -1;
}

// Seconds from the hub's first send until the client's reader has handed the
// last message to the bridge; negative when the run failed (the reason is
// printed). Every message is the same BulkInterruptTransferReply frame: a
// transfer reply goes from the reader straight to the bridge, without the
// protocol handler's queue and thread, so the client does no more than read,
// decrypt, decompress and check it.
double runHubToClient(const Case& c, size_t count, uint32_t payload, const std::string& dir,
                      const fakehub::TestCertificate& cert)
{
    if (payload < 4) {
        std::printf("%-*s needs a payload of at least 4 bytes\n", kNameWidth, c.name);
        return -1;
    }
    fakehub::FakeHub hub(hubOptions(c.tls, cert));
    if (!hub.start()) {
        std::printf("%-*s fake hub did not start\n", kNameWidth, c.name);
        return -1;
    }
    const std::unique_ptr<Configuration> config = freshConfig(dir);
    Bus bus;
    StateWatch watch;
    DrainingBridge drain;
    std::atomic<BridgeQueue*> bridge{&drain};
    TCPConnection connection(-1, config.get(), "127.0.0.1", hub.port(), "bench", 1, &bridge, c.tls);
    if (!waitForBinding(bus, watch)) {
        std::printf("%-*s no handshake\n", kNameWidth, c.name);
        return -1;
    }
    // Result field: the IN data's length; the payload is that and the data.
    const std::vector<uint8_t> body = makeBody(payload - 4, c.compressible);
    const fakehub::Message reply =
        fakehub::buildBulkInterruptTransferReply(1, 1, static_cast<int32_t>(body.size()), body.data(), body.size());
    const fakehub::Bytes frame = fakehub::encodeFrame(fakehub::encodeMessage(reply), c.hubCompression);
    // Short frames go out several to a send, about 64 KiB, as from a hub with
    // several replies ready: the hub's system call per frame is not what is
    // measured. The last send takes what is left.
    const size_t perSend = std::max<size_t>(1, 65536 / frame.size());
    fakehub::Bytes batch;
    for (size_t k = 0; k < perSend; ++k)
        batch.insert(batch.end(), frame.begin(), frame.end());
    const fakehub::Bytes last(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(frame.size() * (count % perSend)));
    // Enough on the way to fill both sockets' buffers; refilled once half is taken.
    const size_t window = std::max<size_t>(16 + perSend, (size_t(32) << 20) / frame.size());
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::seconds(20);
    bool sent = true;
    bool done = true;
    for (size_t i = 0; done && sent && i < count;) {
        if (i >= drain.taken() + window)
            done = drain.waitFor(i - window / 2, deadline);
        const size_t n = std::min(perSend, count - i);
        sent = done && hub.sendRawBytes(n == perSend ? batch : last);
        i += n;
    }
    done = done && sent && drain.waitFor(count, deadline);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!done) {
        const auto errors = hub.errors();
        std::printf("%-*s incomplete: %zu of %zu messages taken%s%s%s\n", kNameWidth, c.name, drain.taken(), count,
                    sent ? "" : "; the hub's connection closed", errors.empty() ? "" : "; hub: ",
                    errors.empty() ? "" : errors.front().c_str());
    }
    connection.close();
    bus.drain();
    return done ? seconds : -1;
}

// The same frames written into a reader that only counts bytes, either as one
// stream in sends of 256 KiB or with one send per frame; returns the seconds
// until the reader has seen them all.
double runTcpCeiling(size_t count, uint32_t payload, bool perFrame)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int out = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int in = accept(listener, nullptr, nullptr);
    ::close(listener);
    const size_t frame = 8 + 33 + payload;
    const size_t total = frame * count;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 16);
        size_t got = 0;
        while (got < total) {
            const ssize_t n = recv(in, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> bytes(std::max<size_t>(frame, 256 * 1024), 0x33);
    const auto begin = Clock::now();
    if (perFrame) {
        for (size_t i = 0; i < count; ++i)
            send(out, bytes.data(), frame, MSG_NOSIGNAL);
    } else {
        for (size_t left = total; left > 0;) {
            const ssize_t n = send(out, bytes.data(), std::min<size_t>(left, 256 * 1024), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            left -= static_cast<size_t>(n);
        }
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ::close(out);
    ::close(in);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    int repeat = 1;
    std::string only;
    std::vector<unsigned long> numbers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--case" && i + 1 < argc)
            only = argv[++i];
        else
            numbers.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    // Default: at least 20000 messages and at least 400 MB per payload size.
    const size_t givenCount = !numbers.empty() ? numbers[0] : 0;
    std::vector<uint32_t> payloads;
    for (size_t i = 1; i < numbers.size(); ++i)
        payloads.push_back(static_cast<uint32_t>(numbers[i]));
    if (payloads.empty())
        payloads = {4096, 65536};
    // As the client does for the whole process.
    signal(SIGPIPE, SIG_IGN);
    wxInitializer init;
    if (std::getenv("TAZ_BENCH_LOG") != nullptr)
        delete wxLog::SetActiveTarget(new wxLogStderr);
    else
        wxLog::EnableLogging(false);
    char pattern[] = "/tmp/taz_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    fakehub::TestCertificate cert;
    std::string error;
    if (!fakehub::TestCertificate::generate(dir, cert, "fakehub", &error)) {
        std::fprintf(stderr, "certificate: %s\n", error.c_str());
        return 1;
    }
    const Case cases[] = {
        {"plain, uncompressed", false, -1, false},
        {"plain, LZ4 (compressible data)", false, 384, true},
        {"plain, LZ4 tried (random data)", false, 384, false},
        {"TLS, uncompressed", true, -1, false},
        {"TLS, LZ4 (compressible data)", true, 384, true},
        {"TLS, LZ4 tried (random data)", true, 384, false},
        {"hub->client plain, uncompressed", false, -1, false, true, fakehub::Compression::Never},
        {"hub->client plain, LZ4 (compressible data)", false, -1, true, true, fakehub::Compression::Auto},
        {"hub->client plain, LZ4 blocks (random data)", false, -1, false, true, fakehub::Compression::Always},
        {"hub->client TLS, uncompressed", true, -1, false, true, fakehub::Compression::Never},
        {"hub->client TLS, LZ4 (compressible data)", true, -1, true, true, fakehub::Compression::Auto},
        {"hub->client TLS, LZ4 blocks (random data)", true, -1, false, true, fakehub::Compression::Always},
    };
    bool anyCase = only.empty();
    for (const auto& c : cases)
        anyCase = anyCase || std::string(c.name).find(only) != std::string::npos;
    for (const uint32_t payload : anyCase ? payloads : std::vector<uint32_t>()) {
        const size_t count = givenCount > 0 ? givenCount : std::max<size_t>(20000, 400000000 / (33 + payload));
        const size_t bytes = count * (33 + payload);
        std::printf("%zu messages of %u payload bytes (%u with header), median of %d\n", count, payload,
                    payload + 33, repeat);
        std::printf("%-*s %15s %13s %9s %9s\n", kNameWidth, "", "", "", "of stream", "of frame");
        std::vector<double> runs;
        // The ceilings are short and noisy: always the median of at least five.
        Ceiling ceiling;
        for (int r = 0; r < std::max(5, repeat); ++r)
            runs.push_back(runTcpCeiling(count, payload, false));
        ceiling.stream = median(runs);
        runs.clear();
        for (int r = 0; r < std::max(5, repeat); ++r)
            runs.push_back(runTcpCeiling(count, payload, true));
        ceiling.perFrame = median(runs);
        report("raw TCP loopback, stream", count, bytes, ceiling.stream, ceiling);
        report("raw, one send per frame", count, bytes, ceiling.perFrame, ceiling);
        for (const auto& c : cases) {
            if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
                continue;
            runs.clear();
            for (int r = 0; r < repeat; ++r)
                runs.push_back(c.hubToClient ? runHubToClient(c, count, payload, dir, cert)
                                             : runConnection(c, count, payload, dir, cert));
            const double seconds = median(runs);
            if (seconds > 0)
                report(c.name, count, bytes, seconds, ceiling);
        }
        std::printf("\n");
    }
    if (only.empty() || std::string("round trips").find(only) != std::string::npos) {
        const size_t trips = givenCount > 0 ? givenCount : 20000;
        std::printf("%zu round trips of a 64-byte request and reply, median of each run's median\n", trips);
        for (const bool tls : {false, true}) {
            std::vector<double> runs;
            for (int r = 0; r < repeat; ++r)
                runs.push_back(runRoundTrips(tls, trips, dir, cert));
            const double us = median(runs);
            if (us > 0)
                std::printf("%-*s %9.1f us\n", kNameWidth, tls ? "TLS, round trip" : "plain, round trip", us);
            else
                std::printf("%-*s failed\n", kNameWidth, tls ? "TLS, round trip" : "plain, round trip");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
