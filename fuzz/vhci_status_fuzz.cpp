// The kernel's vhci_hcd status texts as the bridge reads them: any bytes must
// parse without a fault, every row read must be one that the free-port search
// and the detach check can use, and rows printed again in the current layout
// must read back the same.

#include "FuzzInput.h"
#include "usb/VhciStatus.h"

#include <cstdio>
#include <string>

namespace {

size_t lineCount(const std::string& text)
{
    size_t lines = 0;
    for (const char c : text)
        lines += c == '\n' ? 1 : 0;
    return lines;
}

bool printable(const std::string& field)
{
    if (field.empty())
        return false;
    for (const char c : field) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

void checkTable(const std::string& text)
{
    const VhciStatus::Table table = VhciStatus::parse(text);
    FUZZ_CHECK(table.headerFound || table.ports.empty());
    // The header and each row take a line of their own; a cut-off row counts once.
    FUZZ_CHECK(table.ports.size() + table.skippedRows <= lineCount(text) + 1);

    const long free = VhciStatus::firstFreePort(table.ports);
    if (free >= 0) {
        const VhciStatus::Port* row = VhciStatus::findPort(table.ports, static_cast<uint32_t>(free));
        FUZZ_CHECK(row != nullptr);
    }
    bool anyFree = false;
    for (const VhciStatus::Port& port : table.ports) {
        if (port.status == VhciStatus::statusFree && port.hub != VhciStatus::Hub::Super) {
            anyFree = true;
            break;
        }
    }
    FUZZ_CHECK(anyFree == (free >= 0));

    // Printed again in the current layout, the rows read back the same.
    std::string again = "hub port sta spd dev      sockfd local_busid\n";
    std::vector<VhciStatus::Port> printed;
    char line[160];
    for (const VhciStatus::Port& port : table.ports) {
        if (port.hub == VhciStatus::Hub::Any || !port.hasSockfd || !printable(port.localBusid) ||
            port.localBusid.size() > 64)
            continue;
        std::snprintf(line, sizeof(line), "%s  %04u %03u %03u %08x %06u %s\n",
                      port.hub == VhciStatus::Hub::High ? "hs" : "ss", port.port, port.status, port.speed,
                      port.devid, port.sockfd, port.localBusid.c_str());
        again += line;
        printed.push_back(port);
    }
    const VhciStatus::Table back = VhciStatus::parse(again);
    FUZZ_CHECK(back.headerFound && back.skippedRows == 0 && back.ports.size() == printed.size());
    for (size_t i = 0; i < printed.size(); ++i) {
        const VhciStatus::Port& a = printed[i];
        const VhciStatus::Port& b = back.ports[i];
        FUZZ_CHECK(a.port == b.port && a.hub == b.hub && a.status == b.status && a.speed == b.speed &&
                   a.devid == b.devid && a.sockfd == b.sockfd && b.hasSockfd && a.localBusid == b.localBusid);
        const VhciStatus::Port* first = VhciStatus::findPort(back.ports, b.port);
        if (first == &b && b.status == VhciStatus::statusUsed)
            FUZZ_CHECK(VhciStatus::holdsDevice(back.ports, b.port, b.devid, b.sockfd));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ExactCopy copy(data, size);
    const std::string text(reinterpret_cast<const char*>(copy.bytes), copy.size);
    checkTable(text);
    // The same rows under each known header, so that row fields get exercised without the fuzzer finding one.
    for (const char* header : {"hub port sta spd dev      sockfd local_busid\n",
                               "prt sta spd bus dev socket           local_busid\n"})
        checkTable(header + text);
    return 0;
}
