// bench_manyhubs [hubs] [devices per hub]: starts that many fake hubs on
// 127.0.0.1 (default 200, each with 3 devices), runs the built tazclient with
// all of them in /Settings/ManualHubs, and asks "LIST" until every hub and
// device is listed. Prints the time that took, the client's resident memory and
// thread count, then ends the client with "EXIT" and prints how long that took.
// The client runs in a private mount namespace (its own /tmp, so its own pipes),
// started and ended through the tests' child-process owner; needs root. Every
// wait is bounded.

#include "fakehub/FakeHub.h"
#include "support/ClientRunner.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string statusField(pid_t pid, const std::string& field)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            const size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    return "?";
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const int hubCount = argc > 1 ? std::atoi(argv[1]) : 200;
    const int devicesPerHub = argc > 2 ? std::atoi(argv[2]) : 3;
    if (hubCount < 1 || hubCount > 511 || devicesPerHub < 0 || devicesPerHub > 20) {
        std::fprintf(stderr, "usage: bench_manyhubs [hubs 1..511] [devices per hub 0..20]\n");
        return 2;
    }

    mkdir("/var/tmp/taz-bench", 0755);
    char pattern[] = "/var/tmp/taz-bench/manyhubs-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = made;
    mkdir((dir + "/vhci_hcd").c_str(), 0755);

    std::vector<std::unique_ptr<fakehub::FakeHub>> hubs;
    std::string manualHubs;
    for (int i = 0; i < hubCount; ++i) {
        fakehub::FakeHub::Options options;
        options.hello.serverName = "Hub" + std::to_string(i);
        options.hello.serverHost = "hub" + std::to_string(i) + ".local";
        options.hello.serverIdentity = "bench-hub-" + std::to_string(i);
        for (int d = 1; d <= devicesPerHub; ++d) {
            fakehub::Device device;
            device.address = static_cast<uint32_t>(d);
            device.serial = "B" + std::to_string(i) + "-" + std::to_string(d);
            options.devices.push_back(device);
        }
        hubs.push_back(std::make_unique<fakehub::FakeHub>(options));
        if (!hubs.back()->start()) {
            std::fprintf(stderr, "fake hub %d did not start\n", i);
            return 1;
        }
        manualHubs += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(hubs.back()->port());
    }
    std::ofstream(dir + "/client.ini") << "[General]\nAutoFind=0\n[Settings]\nManualHubs=" << manualHubs << "\n";

    const auto launch = [&](std::vector<std::string> args, const std::string& outputDir) {
        ClientLaunch l;
        l.binary = TAZ_CLIENT_BINARY;
        l.args = std::move(args);
        l.env = {"TAZ_VHCI_DRIVER_DIR=" + dir + "/vhci_hcd"};
        l.outputDir = outputDir;
        return l;
    };
    mkdir((dir + "/client").c_str(), 0755);
    mkdir((dir + "/ask").c_str(), 0755);
    const ClientLaunch clientLaunch =
        launch({"-c", dir + "/client.ini", "-l", dir + "/client.log"}, dir + "/client");
    const auto started = Clock::now();
    ChildProcess client = ClientRunner::spawn(clientLaunch);
    if (!client) {
        std::fprintf(stderr, "the client could not be started\n");
        return 1;
    }

    const auto ask = [&](const std::string& command) {
        ClientLaunch l = launch({"-t", command}, dir + "/ask");
        l.joinMountsOf = client.pid();
        return ClientRunner::run(l, std::chrono::seconds(10)).err;
    };

    const size_t wantDevices = static_cast<size_t>(hubCount) * static_cast<size_t>(devicesPerHub);
    std::string list;
    bool complete = false;
    int asks = 0;
    while (Clock::now() - started < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (readFile(dir + "/client.log").find("IPC available at") == std::string::npos)
            continue;
        list = ask("LIST");
        ++asks;
        if (countOf(list, ".local:") == static_cast<size_t>(hubCount) && countOf(list, "--> ") == wantDevices) {
            complete = true;
            break;
        }
    }
    const double listedAfter = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string rss = statusField(client.pid(), "VmRSS");
    const std::string threads = statusField(client.pid(), "Threads");

    std::printf("%d hubs with %d devices each on 127.0.0.1\n", hubCount, devicesPerHub);
    if (complete)
        std::printf("all listed after        %.2f s (from the client's start, %d LIST requests)\n"
                    "LIST reply              %zu bytes\n",
                    listedAfter, asks, list.size());
    else
        std::printf("NOT all listed after 60 s: %zu hubs, %zu devices\n", countOf(list, ".local:"),
                    countOf(list, "--> "));
    std::printf("client resident memory  %s\n", rss.c_str());
    std::printf("client threads          %s\n", threads.c_str());

    const auto exitAsked = Clock::now();
    ask("EXIT");
    const ClientResult ended = ClientRunner::wait(client, clientLaunch, std::chrono::seconds(30));
    const int status = ended.exited ? ended.status : -1;
    const double exitTook = std::chrono::duration<double>(Clock::now() - exitAsked).count();
    std::printf("EXIT to process end     %.2f s (status %d)\n", exitTook, status);

    hubs.clear();
    if (complete && status == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::printf("client log kept in %s\n", dir.c_str());
    }
    return complete && status == 0 ? 0 : 1;
}
