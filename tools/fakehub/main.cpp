// fakehub: runs the test hub on loopback for manual tries and prints what the
// client sends. It may serve a RAM disk and a keyboard that a real kernel
// drives. Ends on Ctrl-C or SIGTERM, and when standard input closes unless
// --no-stdin. Once ready it prints "fakehub listening on ADDR port N" (last line).
// SIGUSR1 makes it stop answering Pings, SIGUSR2 answer them again.

#include "fakehub/FakeHub.h"
#include "fakehub/HidKeyboard.h"
#include "fakehub/KeyFifo.h"
#include "fakehub/MassStorageDevice.h"
#include "fakehub/TestCertificate.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_answerPings = 1;

void onSignal(int)
{
    g_stop = 1;
}

void onPingSignal(int signal)
{
    g_answerPings = signal == SIGUSR2;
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
                 "  --stall               accept, then never answer\n"
                 "  --disk MIB            add a USB mass-storage device with a RAM disk of MIB MiB; may repeat\n"
                 "  --keyboard            add a USB HID boot keyboard\n"
                 "  --keyboard-speed low|full|high  speed of the keyboards added after it (high)\n"
                 "  --keys-fifo PATH      type each line written to this FIFO (made when missing) on the\n"
                 "                        keyboards, newline included; adds a keyboard when there is none\n"
                 "  --no-stdin            do not read standard input; run until SIGINT or SIGTERM\n"
                 "  --quiet               print no events to stderr\n"
                 "SIGUSR1 stops answering Pings (its own pings go on), SIGUSR2 answers them again.\n"
                 "Devices take addresses 1, 2, ... in the order of --device, --disk and --keyboard.\n");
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
    // As a real hub: a granted device is shown in use by its client until released.
    options.bindPolicy.announceInUse = true;
    std::string connectHost;
    uint16_t connectPort = 0;
    uint32_t nextAddress = 1;
    bool readStdin = true;
    std::string keysFifo;
    std::vector<std::shared_ptr<fakehub::HidKeyboard>> keyboards;
    std::vector<std::string> deviceLines;
    auto addModel = [&](const std::shared_ptr<fakehub::UsbDeviceModel>& model, const std::string& what) {
        fakehub::Device device;
        model->describe(device);
        device.address = nextAddress++;
        device.model = model;
        options.devices.push_back(device);
        deviceLines.push_back("fakehub device " + std::to_string(device.address) + ": " + what);
    };
    uint8_t keyboardSpeed = 2;
    auto addKeyboard = [&] {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KBD%09X", nextAddress);
        auto keyboard = std::make_shared<fakehub::HidKeyboard>(serial, keyboardSpeed);
        keyboards.push_back(keyboard);
        addModel(keyboard, "Keyboard");
    };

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
        } else if (a == "--disk") {
            need(1);
            char* end = nullptr;
            const unsigned long mib = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || mib < 1 || mib > 4096) {
                std::fprintf(stderr, "fakehub: --disk takes a size of 1 to 4096 MiB\n");
                return 2;
            }
            char serial[16];
            std::snprintf(serial, sizeof serial, "D15C%08X", nextAddress);
            addModel(std::make_shared<fakehub::MassStorageDevice>(static_cast<uint32_t>(mib), serial),
                     "RAM Disk (" + std::to_string(mib) + " MiB)");
        } else if (a == "--keyboard") {
            addKeyboard();
        } else if (a == "--keyboard-speed") {
            need(1);
            const std::string speed = argv[++i];
            if (speed != "low" && speed != "full" && speed != "high") {
                usage();
                return 2;
            }
            keyboardSpeed = speed == "low" ? 0 : speed == "full" ? 1 : 2;
        } else if (a == "--keys-fifo") {
            need(1);
            keysFifo = argv[++i];
        } else if (a == "--no-stdin") {
            readStdin = false;
        } else if (a == "--quiet") {
            options.verbose = false;
        } else {
            usage();
            return a == "--help" ? 0 : 2;
        }
    }

    if (!keysFifo.empty() && keyboards.empty())
        addKeyboard();
    // Models serve long transfer streams: keep no record of them.
    for (const fakehub::Device& device : options.devices)
        if (device.model)
            options.recordTransfers = false;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, onPingSignal);
    std::signal(SIGUSR2, onPingSignal);
    std::unique_ptr<fakehub::KeyFifo> fifo;
    if (!keysFifo.empty()) {
        fifo = std::make_unique<fakehub::KeyFifo>(keysFifo, [&keyboards](const std::string& line) {
            for (const auto& keyboard : keyboards)
                keyboard->type(line);
        });
        std::string error;
        if (!fifo->start(&error)) {
            std::fprintf(stderr, "fakehub: %s\n", error.c_str());
            return 1;
        }
        deviceLines.push_back("fakehub keys fifo " + keysFifo);
    }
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
    for (const std::string& line : deviceLines)
        std::printf("%s\n", line.c_str());
    if (options.listen)
        std::printf("fakehub listening on %s port %u\n", options.bindAddress.c_str(), hub.port());
    std::fflush(stdout);

    bool answerPings = true;
    while (!g_stop) {
        if (answerPings != (g_answerPings != 0)) {
            answerPings = g_answerPings != 0;
            hub.setAnswerPings(answerPings);
            std::fprintf(stderr, "fakehub %s Pings\n", answerPings ? "answers" : "no longer answers");
        }
        if (!readStdin) {
            ::poll(nullptr, 0, 200);
            continue;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 200) > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    if (fifo)
        fifo->stop();
    hub.stop();
    return 0;
}
