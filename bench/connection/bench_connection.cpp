// Messages per second and MB/s through one TCPConnection to the fake hub over
// loopback (plain, TLS, compressed), beside a plain TCP loopback copy of the
// same number of bytes as the ceiling. Prints one line per case.
//
//   bench_connection [messages] [payload bytes]

#include "app/Configuration.h"
#include "app/EventBus.h"
#include "app/EventPayloads.h"
#include "hub/MessageFormat.h"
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

void report(const char* name, size_t messages, size_t bytes, double seconds)
{
    std::printf("%-34s %9.0f msg/s %9.1f MB/s  (%zu messages, %.2f s)\n", name, messages / seconds,
                bytes / seconds / 1e6, messages, seconds);
}

struct Case {
    const char* name;
    bool tls;
    long compressionLimit;
    bool compressible;
};

void runConnection(const Case& c, size_t count, uint32_t payload, const std::string& dir,
                   const fakehub::TestCertificate& cert)
{
    fakehub::FakeHub::Options options;
    options.pingIntervalMs = 0;
    options.sendDevicesOnReady = false;
    if (c.tls) {
        options.tlsCertFile = cert.certFile;
        options.tlsKeyFile = cert.keyFile;
    }
    fakehub::FakeHub hub(options);
    if (!hub.start()) {
        std::printf("%-34s fake hub did not start\n", c.name);
        return;
    }
    const std::string file = dir + "/bench.ini";
    std::remove(file.c_str());
    Configuration config(std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, file, wxEmptyString,
                                                        wxCONFIG_USE_LOCAL_FILE));
    config.write("/Transport/CompressionLimit", c.compressionLimit);
    Bus bus;
    StateWatch watch;
    ClientDriverRef bridge{nullptr};
    TCPConnection connection(-1, &config, "127.0.0.1", hub.port(), "bench", 1, &bridge, c.tls);
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (watch.state != ConnectionStateBound && Clock::now() < limit) {
        bus.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (watch.state != ConnectionStateBound) {
        std::printf("%-34s no handshake\n", c.name);
        return;
    }
    std::vector<uint8_t> body(payload);
    std::mt19937 rng(1);
    for (auto& b : body)
        b = c.compressible ? static_cast<uint8_t>("usb transfer data "[(&b - body.data()) % 18]) : static_cast<uint8_t>(rng());
    const auto begin = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        uint8_t* m = allocMessage(MessageType::RemoteExecRequest, payload);
        std::memcpy(m + 33, body.data(), payload);
        connection.sendMsg(m);
    }
    const bool done = hub.waitForCount(toByte(MessageType::RemoteExecRequest), count, std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!done)
        std::printf("%-34s incomplete\n", c.name);
    else
        report(c.name, count, count * (33 + payload), seconds);
    connection.close();
    bus.drain();
}

void runTcpCeiling(size_t count, uint32_t payload)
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
    std::vector<uint8_t> bytes(frame, 0x33);
    const auto begin = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        // Two writes per frame, as the connection does.
        send(out, bytes.data(), 8, MSG_NOSIGNAL);
        send(out, bytes.data() + 8, frame - 8, MSG_NOSIGNAL);
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    report("raw TCP loopback (ceiling)", count, count * (33 + payload), seconds);
    ::close(out);
    ::close(in);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const uint32_t payload = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4096;
    wxInitializer init;
    wxLog::EnableLogging(false);
    char pattern[] = "/tmp/taz_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    fakehub::TestCertificate cert;
    std::string error;
    if (!fakehub::TestCertificate::generate(dir, cert, "fakehub", &error)) {
        std::fprintf(stderr, "certificate: %s\n", error.c_str());
        return 1;
    }
    std::printf("%zu messages of %u payload bytes (%u with header)\n", count, payload, payload + 33);
    runTcpCeiling(count, payload);
    const Case cases[] = {
        {"plain, uncompressed", false, -1, false},
        {"plain, LZ4 (compressible data)", false, 384, true},
        {"plain, LZ4 tried (random data)", false, 384, false},
        {"TLS, uncompressed", true, -1, false},
        {"TLS, LZ4 (compressible data)", true, 384, true},
    };
    for (const auto& c : cases)
        runConnection(c, count, payload, dir, cert);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
