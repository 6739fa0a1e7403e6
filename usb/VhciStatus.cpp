#include "usb/VhciStatus.h"

#include <limits>

namespace VhciStatus {

namespace {

constexpr size_t none = std::numeric_limits<size_t>::max();

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
            ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r')
            ++at;
        if (at > start)
            out.push_back(line.substr(start, at - start));
    }
    return out;
}

bool readDecimal(const std::string& text, uint32_t* value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<uint32_t>::max())
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool readHex(const std::string& text, uint32_t* value)
{
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (const char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        v = (v << 4) | digit;
    }
    *value = v;
    return true;
}

// Where each column the bridge reads stands in the header.
struct Columns {
    size_t count = 0;
    size_t hub = none;
    size_t port = none;
    size_t status = none;
    size_t speed = none;
    size_t bus = none;
    size_t dev = none;
    size_t sockfd = none;
    size_t local = none;

    bool read(const std::vector<std::string>& names)
    {
        count = names.size();
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& n = names[i];
            size_t* slot = n == "hub"                   ? &hub
                           : n == "port" || n == "prt"  ? &port
                           : n == "sta"                 ? &status
                           : n == "spd"                 ? &speed
                           : n == "bus"                 ? &bus
                           : n == "dev"                 ? &dev
                           : n == "sockfd"              ? &sockfd
                           : n == "local_busid"         ? &local
                                                        : nullptr;
            if (slot != nullptr && *slot == none)
                *slot = i;
        }
        return port != none && status != none;
    }

    // A row with one field fewer than the header: the old layout's used port,
    // whose bus and dev share one field.
    Columns merged() const
    {
        Columns m = *this;
        m.count = count - 1;
        const auto shift = [this](size_t at) { return at == none || at < dev ? at : at - 1; };
        m.hub = shift(hub);
        m.port = shift(port);
        m.status = shift(status);
        m.speed = shift(speed);
        m.sockfd = shift(sockfd);
        m.local = shift(local);
        m.dev = bus;
        m.bus = none;
        return m;
    }
    bool canMerge() const { return bus != none && dev != none && dev == bus + 1; }
};

bool readRow(const Columns& header, const std::vector<std::string>& row, Port* port)
{
    Columns c = header;
    if (row.size() != c.count) {
        if (!c.canMerge() || row.size() + 1 != c.count)
            return false;
        c = header.merged();
    }
    Port out;
    if (!readDecimal(row[c.port], &out.port) || !readDecimal(row[c.status], &out.status))
        return false;
    if (c.hub != none) {
        if (row[c.hub] == "hs")
            out.hub = Hub::High;
        else if (row[c.hub] == "ss")
            out.hub = Hub::Super;
        else
            return false;
    }
    if (c.speed != none && !readDecimal(row[c.speed], &out.speed))
        return false;
    if (c.dev != none && !readHex(row[c.dev], &out.devid))
        return false;
    if (c.sockfd != none) {
        if (!readDecimal(row[c.sockfd], &out.sockfd))
            return false;
        out.hasSockfd = true;
    }
    if (c.local != none)
        out.localBusid = row[c.local];
    *port = std::move(out);
    return true;
}

} // namespace

Table parse(const std::string& text)
{
    Table table;
    Columns columns;
    bool header = true;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A read cut off inside a row.
            if (table.headerFound)
                ++table.skippedRows;
            break;
        }
        const std::vector<std::string> row = fields(text.substr(start, end - start));
        start = end + 1;
        if (row.empty())
            continue;
        if (header) {
            header = false;
            table.headerFound = columns.read(row);
            if (!table.headerFound)
                break;
            continue;
        }
        Port port;
        if (readRow(columns, row, &port))
            table.ports.push_back(std::move(port));
        else
            ++table.skippedRows;
    }
    return table;
}

std::vector<Port> parseAll(const std::vector<std::string>& texts)
{
    std::vector<Port> ports;
    for (const std::string& text : texts) {
        Table table = parse(text);
        for (Port& port : table.ports)
            ports.push_back(std::move(port));
    }
    return ports;
}

long firstFreePort(const std::vector<Port>& ports)
{
    for (const Port& port : ports) {
        if (port.status == statusFree && port.hub != Hub::Super)
            return static_cast<long>(port.port);
    }
    return -1;
}

const Port* findPort(const std::vector<Port>& ports, uint32_t port)
{
    for (const Port& p : ports) {
        if (p.port == port)
            return &p;
    }
    return nullptr;
}

bool holdsDevice(const std::vector<Port>& ports, uint32_t port, uint32_t devid, uint32_t sockfd)
{
    const Port* row = findPort(ports, port);
    if (row == nullptr || row->status == statusFree)
        return false;
    if (row->status != statusUsed)
        return true;
    return row->devid == devid && (!row->hasSockfd || row->sockfd == sockfd);
}

} // namespace VhciStatus
