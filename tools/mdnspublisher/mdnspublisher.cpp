// mdnspublisher: answers multicast DNS queries on the loopback interface with one
// DNS-SD service (PTR, SRV, TXT and A or AAAA records, all in one response), and
// announces it once at start. Meant for tests in a private network namespace.
//
//   mdnspublisher --type _korbl._tcp --instance hub1 --host hub1host --port 17575
//                 [--ipv4 127.0.0.1 | --ipv6 ::1] [--txt STRING]... [--lifetime SECONDS]
//
// TXT strings are written in the order given; no --txt gives a TXT record holding
// one empty string. Prints "ready" on stdout once its socket is set up.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Service {
    std::string type;
    std::string instance;
    std::string host;
    uint16_t port = 0;
    bool haveIpv4 = false;
    in_addr ipv4{};
    bool haveIpv6 = false;
    in6_addr ipv6{};
    std::vector<std::string> txt;
};

void put16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

// Dotted name to labels (no compression). "a.b.local" -> 1a1b5local0.
void putName(Bytes& out, const std::string& dotted)
{
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        const size_t length = dot - start;
        if (length > 0) {
            out.push_back(static_cast<uint8_t>(length));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        }
        start = dot + 1;
    }
    out.push_back(0);
}

void putRecord(Bytes& out, const std::string& name, uint16_t type, bool unique, const Bytes& data)
{
    putName(out, name);
    put16(out, type);
    put16(out, static_cast<uint16_t>(unique ? 0x8001 : 0x0001));
    put32(out, 120);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

Bytes buildResponse(const Service& s)
{
    const std::string typeName = s.type + ".local";
    const std::string instanceName = s.instance + "." + typeName;
    const std::string hostName = s.host + ".local";
    Bytes out;
    put16(out, 0);      // id
    put16(out, 0x8400); // response, authoritative
    put16(out, 0);      // questions
    put16(out, 4);      // answers
    put16(out, 0);
    put16(out, 0);
    Bytes ptr;
    putName(ptr, instanceName);
    putRecord(out, typeName, 12, false, ptr);
    Bytes srv;
    put16(srv, 0);
    put16(srv, 0);
    put16(srv, s.port);
    putName(srv, hostName);
    putRecord(out, instanceName, 33, true, srv);
    Bytes txt;
    if (s.txt.empty())
        txt.push_back(0);
    for (const std::string& t : s.txt) {
        txt.push_back(static_cast<uint8_t>(t.size()));
        txt.insert(txt.end(), t.begin(), t.end());
    }
    putRecord(out, instanceName, 16, true, txt);
    if (s.haveIpv4) {
        const auto* a = reinterpret_cast<const uint8_t*>(&s.ipv4);
        putRecord(out, hostName, 1, true, Bytes(a, a + 4));
    } else {
        const auto* a = reinterpret_cast<const uint8_t*>(&s.ipv6);
        putRecord(out, hostName, 28, true, Bytes(a, a + 16));
    }
    return out;
}

bool isQuery(const uint8_t* data, ssize_t length)
{
    return length >= 12 && (data[2] & 0x80) == 0;
}

int openSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        std::fprintf(stderr, "bind: error %lu (%s)\n", static_cast<unsigned long>(errno), std::strerror(errno));
        close(fd);
        return -1;
    }
    ip_mreqn group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    // Without an address of its own the kernel sends from 0.0.0.0, which receivers drop.
    inet_pton(AF_INET, "127.0.0.1", &group.imr_address);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof(group)) != 0) {
        std::fprintf(stderr, "multicast: error %lu (%s)\n", static_cast<unsigned long>(errno), std::strerror(errno));
        close(fd);
        return -1;
    }
    const unsigned char ttl = 255;
    const unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    return fd;
}

void sendResponse(int fd, const Bytes& response)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    if (sendto(fd, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
        std::fprintf(stderr, "sendto: error %lu (%s)\n", static_cast<unsigned long>(errno), std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    Service service;
    long lifetime = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--type")
            service.type = value;
        else if (option == "--instance")
            service.instance = value;
        else if (option == "--host")
            service.host = value;
        else if (option == "--port")
            service.port = static_cast<uint16_t>(std::atoi(value));
        else if (option == "--ipv4")
            service.haveIpv4 = inet_pton(AF_INET, value, &service.ipv4) == 1;
        else if (option == "--ipv6")
            service.haveIpv6 = inet_pton(AF_INET6, value, &service.ipv6) == 1;
        else if (option == "--txt")
            service.txt.emplace_back(value);
        else if (option == "--lifetime")
            lifetime = std::atol(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (service.type.empty() || service.instance.empty() || service.host.empty() ||
        (!service.haveIpv4 && !service.haveIpv6)) {
        std::fprintf(stderr, "usage: mdnspublisher --type T --instance I --host H --port P --ipv4 A|--ipv6 A "
                             "[--txt S]... [--lifetime SECONDS]\n");
        return 2;
    }
    for (const std::string& t : service.txt) {
        if (t.size() > 255) {
            std::fprintf(stderr, "TXT string longer than 255 bytes\n");
            return 2;
        }
    }

    const int fd = openSocket();
    if (fd < 0)
        return 1;
    const Bytes response = buildResponse(service);
    sendResponse(fd, response);
    std::printf("ready\n");
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    uint8_t buffer[9000];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
        if (isQuery(buffer, length))
            sendResponse(fd, response);
    }
    close(fd);
    return 0;
}
