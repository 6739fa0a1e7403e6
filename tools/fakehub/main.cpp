// fakehub: runs the test hub on loopback for manual tries and prints what the
// client sends. Ends on Ctrl-C or when standard input closes.

#include "fakehub/FakeHub.h"
#include "fakehub/TestCertificate.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: fakehub [options]\n"
                 "  --address ADDR        listen address (127.0.0.1)\n"
                 "  --port N              listen port (0: ephemeral)\n"
                 "  --tls CERT KEY        TLS with these PEM files\n"
                 "  --gen-cert DIR        make a self-signed certificate in DIR and use it\n"
                 "  --connect HOST:PORT   connect to a client instead of listening\n"
                 "  --ping MS             own ping interval (0: none)\n"
                 "  --compress never|always|auto\n"
                 "  --protocol N          protocol version in the ServerHello (8)\n"
                 "  --name TEXT           hub name\n"
                 "  --host TEXT           host name in the ServerHello (fakehub.local)\n"
                 "  --identity TEXT       identity in the ServerHello\n"
                 "  --device VID:PID:NAME add a device (hex ids); may repeat\n"
                 "  --bind grant|refuse|defer|password|none\n"
                 "  --stall               accept, then never answer\n");
}

bool parseDevice(const std::string& text, uint32_t address, fakehub::Device& device)
{
    unsigned vid = 0, pid = 0;
    char name[128] = "";
    if (std::sscanf(text.c_str(), "%x:%x:%127[^\n]", &vid, &pid, name) < 2)
        return false;
    device.vendorId = static_cast<uint16_t>(vid);
    device.productId = static_cast<uint16_t>(pid);
    if (name[0]) {
        device.productName = name;
        device.deviceName = name;
    }
    device.address = address;
    device.serial = "FAKE" + std::to_string(address);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    fakehub::FakeHub::Options options;
    options.verbose = true;
    std::string connectHost;
    uint16_t connectPort = 0;
    uint32_t nextAddress = 1;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) {
            if (i + n >= argc) {
                usage();
                std::exit(2);
            }
        };
        if (a == "--address") {
            need(1);
            options.bindAddress = argv[++i];
        } else if (a == "--port") {
            need(1);
            options.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (a == "--tls") {
            need(2);
            options.tlsCertFile = argv[++i];
            options.tlsKeyFile = argv[++i];
        } else if (a == "--gen-cert") {
            need(1);
            fakehub::TestCertificate cert;
            std::string error;
            if (!fakehub::TestCertificate::generate(argv[++i], cert, "fakehub", &error)) {
                std::fprintf(stderr, "fakehub: %s\n", error.c_str());
                return 1;
            }
            options.tlsCertFile = cert.certFile;
            options.tlsKeyFile = cert.keyFile;
        } else if (a == "--connect") {
            need(1);
            std::string target = argv[++i];
            size_t colon = target.rfind(':');
            if (colon == std::string::npos) {
                usage();
                return 2;
            }
            connectHost = target.substr(0, colon);
            connectPort = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
            options.listen = false;
        } else if (a == "--ping") {
            need(1);
            options.pingIntervalMs = std::atoi(argv[++i]);
        } else if (a == "--compress") {
            need(1);
            std::string c = argv[++i];
            options.compression = c == "never"    ? fakehub::Compression::Never
                                  : c == "always" ? fakehub::Compression::Always
                                                  : fakehub::Compression::Auto;
        } else if (a == "--protocol") {
            need(1);
            options.hello.protocolVersion = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else if (a == "--name") {
            need(1);
            options.hello.serverName = argv[++i];
        } else if (a == "--host") {
            need(1);
            options.hello.serverHost = argv[++i];
        } else if (a == "--identity") {
            need(1);
            options.hello.serverIdentity = argv[++i];
        } else if (a == "--device") {
            need(1);
            fakehub::Device device;
            if (!parseDevice(argv[++i], nextAddress++, device)) {
                usage();
                return 2;
            }
            options.devices.push_back(device);
        } else if (a == "--bind") {
            need(1);
            std::string b = argv[++i];
            options.bindPolicy.mode = b == "refuse"     ? fakehub::BindMode::Refuse
                                      : b == "defer"    ? fakehub::BindMode::Defer
                                      : b == "password" ? fakehub::BindMode::RequirePassword
                                      : b == "none"     ? fakehub::BindMode::NoAnswer
                                                        : fakehub::BindMode::Grant;
        } else if (a == "--stall") {
            options.stallAfterAccept = true;
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    fakehub::FakeHub hub(options);
    if (!hub.start()) {
        for (const std::string& e : hub.errors())
            std::fprintf(stderr, "fakehub: %s\n", e.c_str());
        return 1;
    }
    if (!connectHost.empty() && hub.connectTo(connectHost, connectPort) < 0) {
        for (const std::string& e : hub.errors())
            std::fprintf(stderr, "fakehub: %s\n", e.c_str());
        return 1;
    }
    if (options.listen)
        std::printf("fakehub listening on %s port %u\n", options.bindAddress.c_str(), hub.port());
    std::fflush(stdout);

    while (!g_stop) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    hub.stop();
    return 0;
}
