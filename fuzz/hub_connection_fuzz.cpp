// A hub connection read from its first byte: the input is what a hub sends on
// the socket (frame headers, LZ4 blocks, pings, the ServerHello and every later
// message). It travels over a socketpair into a real TCPConnection, whose reader
// frames it, answers pings, handles the handshake and hands messages to the
// protocol handler and, from there, to a bridge queue. Every event that the
// connection posts goes into a mirror, as in the client; every text that
// reaches it, and the LIST and DEVICE INFO replies made from it, must encode
// to UTF-8. Each message that reaches the bridge is read in full (it is an
// exact heap block, so AddressSanitizer sees any read past it).

#include "FuzzInput.h"
#include "app/CommandProcessor.h"
#include "app/Mirror.h"
#include "core/ThreadLog.h"
#include "core/Utf8Text.h"
#include "wire/MessageFormat.h"
#include "hub/TCPConnection.h"
#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <wx/init.h>
#include <wx/log.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kSlot = 7;

bool encodes(const wxString& text) { return encodesToUtf8(text) && (text.empty() || text.utf8_str().length() > 0); }

// Notes the records that end the reader; keeps nothing else.
class ReaderEndLog : public wxLog {
public:
    std::atomic<bool> ended{false};
    std::atomic<bool> corrupt{false};

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (msg.StartsWith("Data stream corruption") || msg.StartsWith("Message decompression error"))
            corrupt = ended = true;
        else if (msg.Contains("(rx)") || msg.Contains("receiving msg"))
            ended = true;
    }
};

class TouchingBridge : public BridgeQueue {
public:
    void driverTxPut(HubMessage owned, uint16_t hubSlot) override
    {
        const uint8_t* message = owned.get();
        FUZZ_CHECK(hubSlot == kSlot);
        const uint64_t total = messageTotalSize(message);
        unsigned sum = 0;
        for (uint64_t i = 0; i < total; ++i)
            sum += message[i];
        checksum += sum;
    }
    std::atomic<unsigned> checksum{0};
};

struct World {
    World()
    {
        std::signal(SIGPIPE, SIG_IGN);
        wxLog::SetActiveTarget(&log);
        // No ping time-out during a run: only the connection itself closes it.
        temp->config->write("/Transport/PingInterval", 3600L);
        temp->config->write("/Transport/PingTimeout", 3600L);
        bus.Bind(wxEVT_THREAD, &World::onEvent, this);
    }

    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        FUZZ_CHECK(encodes(event.GetString()));
        switch (static_cast<ThreadEventId>(event.GetId())) {
        case ThreadEventId::ConnectionStateChange: {
            auto* hub = EventBus::payload<ConnectionEvent>(event);
            FUZZ_CHECK(hub != nullptr);
            FUZZ_CHECK(encodes(hub->serverName) && encodes(hub->serverHost) && encodes(hub->host)
                       && encodes(hub->serverIdentity));
            if (hub->state == ConnectionStateClosed) {
                checkReplies();
                closed = true;
            }
            mirror.handleConnectionStateChange(*hub);
            break;
        }
        case ThreadEventId::DeviceChange: {
            auto* device = EventBus::payload<DeviceEvent>(event);
            FUZZ_CHECK(device != nullptr);
            FUZZ_CHECK(encodes(device->vendorName) && encodes(device->productName) && encodes(device->serial)
                       && encodes(device->inUseByHost) && encodes(device->serverIdentity));
            mirror.handleDeviceChange(*device);
            addresses.insert(device->deviceAddress);
            break;
        }
        case ThreadEventId::ServerConfigChanged: {
            auto* changed = EventBus::payload<ServerConfigChangedEvent>(event);
            FUZZ_CHECK(changed != nullptr);
            FUZZ_CHECK(encodes(changed->serverName) && encodes(changed->serverIdentity));
            break;
        }
        case ThreadEventId::DisplayMessageBox: {
            auto* box = EventBus::payload<MessageBoxEvent>(event);
            FUZZ_CHECK(box != nullptr && encodes(box->text));
            break;
        }
        default:
            break;
        }
    }

    // The replies the command pipe would give while the hub is still listed.
    void checkReplies()
    {
        const wxString list = processor.processRequest("LIST");
        FUZZ_CHECK(encodes(list) && list.Contains("Reverse Lookup currently"));
        for (const uint32_t address : addresses) {
            const unsigned long long qualified = (static_cast<unsigned long long>(kSlot) << 32) + address;
            FUZZ_CHECK(encodes(processor.processRequest(wxString::Format("DEVICE INFO,%llu", qualified))));
        }
    }

    // The configuration's folder goes with the run (each input closed its connection).
    void atExit() { temp.reset(); }

    wxInitializer init;
    ReaderEndLog log;
    TestBus bus;
    std::optional<mirrortest::TempConfig> temp{std::in_place};
    Mirror mirror;
    CommandProcessor processor{temp->config.get(), mirror, false, false, "tazclient"};
    TouchingBridge bridge;
    std::atomic<BridgeQueue*> bridgeRef{&bridge};
    std::set<uint32_t> addresses;
    bool closed = false;
};

// Takes what the client writes, so that its writer never waits for room.
void drainPeer(int fd)
{
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World* const world = &worldOfRun<World>();
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    const int hubEnd = fds[1];
    world->log.ended = false;
    world->log.corrupt = false;
    world->addresses.clear();
    world->closed = false;

    auto connection = std::make_unique<TCPConnection>(fds[0], world->temp->config.get(), "127.0.0.1", 7575,
                                                      "fuzz-identity", kSlot, &world->bridgeRef, false);
    // The hub sends the input, then ends its side of the stream: the reader
    // reads it all and ends on the corruption or on the end of the stream.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(hubEnd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        FUZZ_CHECK(n < 0 && (errno == EAGAIN || errno == EINTR));
        drainPeer(hubEnd);
        pollfd out{hubEnd, POLLOUT, 0};
        ::poll(&out, 1, 10);
    }
    ::shutdown(hubEnd, SHUT_WR);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!world->log.ended) {
        drainPeer(hubEnd);
        // The reader's records wait for the main thread: this loop is it.
        ThreadLog::flush();
        wxLog::FlushActive();
        FUZZ_CHECK(std::chrono::steady_clock::now() < limit); // the reader must end
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A stream that cannot be framed any more closes its connection by itself.
    if (world->log.corrupt) {
        while (!world->closed) {
            world->bus.drain();
            FUZZ_CHECK(std::chrono::steady_clock::now() < limit);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Closing drains the protocol handler's queue; the bus then delivers every
    // event in the order it was posted.
    connection->close();
    world->bus.drain();
    connection.reset();
    world->bus.drain();
    ::close(hubEnd);
    for (int slot = 1; slot < Mirror::slotCount; ++slot)
        FUZZ_CHECK(!world->mirror.hub(slot).has_value());
    return 0;
}
