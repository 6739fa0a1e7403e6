// bench_mirror [hubs] [devices per hub]: fills the mirror with that many hubs and
// devices (as far as the mirror takes them), then measures on this thread the
// updates of known devices per second, the copy that LIST and DEVICE INFO take
// under the mirror lock, the LIST reply alone, and the LIST reply built on a
// second thread while this thread keeps updating: its build time, its size and
// the longest single update meanwhile (how long the main thread waited for the
// mirror lock). Run by hand; prints figures, asserts nothing.

#include "app/ListText.h"
#include "app/Mirror.h"
#include "core/Configuration.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ConnectionEvent hub(uint16_t slot)
{
    ConnectionEvent e;
    e.serverName = wxString::Format("Hub %u", static_cast<unsigned>(slot));
    e.serverHost = wxString::Format("hub%u", static_cast<unsigned>(slot));
    e.host = "127.0.0.1";
    e.serverIdentity = wxString::Format("id-%u", static_cast<unsigned>(slot));
    e.port = 17575;
    e.hubSlot = slot;
    e.state = ConnectionStateBound;
    return e;
}

DeviceEvent device(uint16_t slot, uint32_t address, uint8_t flags)
{
    DeviceEvent d;
    d.vendorName = "Acme";
    d.productName = wxString::Format("Widget %u", static_cast<unsigned>(address));
    d.vendorId = 0x1234;
    d.productId = 0x00ab;
    d.deviceAddress = address;
    d.hubSlot = slot;
    d.deviceFlags = flags;
    d.serverIdentity = wxString::Format("id-%u", static_cast<unsigned>(slot));
    return d;
}

void run(const std::string& path, int hubs, long perHub)
{
    Configuration config(std::make_unique<wxFileConfig>(wxString(), wxString(), wxString(path), wxString(),
                                                        wxCONFIG_USE_LOCAL_FILE));
    Mirror mirror;

    auto start = Clock::now();
    long listed = 0;
    for (int h = 1; h <= hubs; ++h) {
        mirror.handleConnectionStateChange(hub(static_cast<uint16_t>(h)));
        for (long a = 1; a <= perHub; ++a)
            listed += mirror.handleDeviceChange(device(static_cast<uint16_t>(h), static_cast<uint32_t>(a), 1)) ? 1 : 0;
    }
    std::printf("%d hubs, %ld devices offered each, %ld listed, filled in %.2f s\n", hubs, perHub, listed,
                secondsSince(start));

    // Updates of known devices, at random places in the lists (the oldest device
    // stands last, so a scan of the list meets it last).
    std::mt19937 random(1);
    const long perHubListed = listed / hubs;
    const int updates = 100000;
    start = Clock::now();
    for (int i = 0; i < updates; ++i) {
        const auto slot = static_cast<uint16_t>(1 + random() % static_cast<unsigned>(hubs));
        const auto address = static_cast<uint32_t>(1 + random() % static_cast<unsigned long>(perHubListed));
        mirror.handleDeviceChange(device(slot, address, 3));
    }
    const double updateSeconds = secondsSince(start);
    std::printf("updates of known devices  %.0f per second (%.2f us each)\n", updates / updateSeconds,
                updateSeconds * 1e6 / updates);

    start = Clock::now();
    const size_t copied = mirror.snapshot().size();
    std::printf("snapshot under the lock   %zu hubs copied in %.4f s\n", copied, secondsSince(start));

    ListText text(mirror, config);
    start = Clock::now();
    const size_t quietBytes = text.getListReply(false, false).utf8_str().length();
    std::printf("LIST reply alone          %zu bytes built in %.3f s\n", quietBytes, secondsSince(start));

    // A LIST on another thread while this thread goes on updating.
    std::atomic<bool> done{false};
    double listSeconds = 0;
    size_t listBytes = 0;
    std::thread lister([&] {
        const auto t = Clock::now();
        const wxString reply = text.getListReply(false, false);
        listSeconds = secondsSince(t);
        listBytes = reply.utf8_str().length();
        done = true;
    });
    double longest = 0;
    long during = 0;
    while (!done) {
        const auto slot = static_cast<uint16_t>(1 + random() % static_cast<unsigned>(hubs));
        const auto address = static_cast<uint32_t>(1 + random() % static_cast<unsigned long>(perHubListed));
        const auto t = Clock::now();
        mirror.handleDeviceChange(device(slot, address, 3));
        const double one = secondsSince(t);
        longest = one > longest ? one : longest;
        ++during;
    }
    lister.join();
    std::printf("LIST reply while updating %zu bytes built in %.3f s\n", listBytes, listSeconds);
    std::printf("meanwhile                 %ld updates, the longest %.3f s\n", during, longest);
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    wxLog::SetActiveTarget(new wxLogStderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int hubs = argc > 1 ? std::atoi(argv[1]) : 1;
    const long perHub = argc > 2 ? std::atol(argv[2]) : 100000;
    if (hubs < 1 || hubs > 511 || perHub < 1) {
        std::fprintf(stderr, "usage: bench_mirror [hubs 1..511] [devices per hub]\n");
        return 2;
    }
    char dir[] = "/tmp/bench_mirror_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string path = std::string(dir) + "/client.ini";
    run(path, hubs, perHub);
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}
