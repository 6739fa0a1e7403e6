// End-to-end: the running client under an open-file limit (128, soft and hard)
// far smaller than its hubs would take if each connect held its descriptors at
// once, with many hubs entered by hand that never answer (listeners whose
// backlog is full, so a connect waits for its time-out) or refuse at once
// (closed ports), refreshed every second. The command channel answers every
// call, the log neither fills with descriptor failures nor with repeats, a hub
// added later is connected and listed, and EXIT ends the client. All inside a
// private network namespace.

#include "fakehub/FakeHub.h"
#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr rlim_t kLimit = 128;

// The open-file limit of the client that forkWithLimit starts.
rlimit g_clientLimit{kLimit, kLimit};

pid_t forkWithLimit()
{
    const pid_t pid = fork();
    if (pid == 0 && setrlimit(RLIMIT_NOFILE, &g_clientLimit) != 0)
        _exit(126);
    return pid;
}

// "soft hard" of the process's open-file limit, as /proc shows it.
std::string openFileLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "<none>";
}

int countDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

// A listener on 127.0.0.1 whose backlog one connection of ours fills: every
// later connect to it gets no answer and waits for its time-out.
struct Blackhole {
    int listener = -1;
    int filler = -1;
    uint16_t port = 0;

    bool open()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        port = ntohs(a.sin_port);
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler < 0 || connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        // Above the client's limit: a fork for the client keeps them until
        // its exec, and opens its output below the limit.
        return moveHigh(listener) && moveHigh(filler);
    }
    static bool moveHigh(int& fd)
    {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, 1000);
        if (high < 0)
            return false;
        close(fd);
        fd = high;
        return true;
    }
    ~Blackhole()
    {
        if (filler >= 0)
            close(filler);
        if (listener >= 0)
            close(listener);
    }
};

class DescriptorsE2ETest : public ClientE2EFixture {
};

TEST_F(DescriptorsE2ETest, FewDescriptorsManyUnreachableHubsChannelAnswersLaterHubIsListedExitEnds)
{
    std::vector<std::unique_ptr<Blackhole>> blackholes;
    std::vector<std::string> entries;
    for (int i = 0; i < 60; ++i) {
        blackholes.push_back(std::make_unique<Blackhole>());
        ASSERT_TRUE(blackholes.back()->open()) << i;
        entries.push_back("127.0.0.1:" + std::to_string(blackholes.back()->port));
    }
    // Nothing listens here (the network is the test's own): refused at once.
    for (int i = 0; i < 60; ++i)
        entries.push_back("127.0.0.1:" + std::to_string(31000 + i));
    std::string list;
    for (const std::string& entry : entries)
        list += (list.empty() ? "" : ",") + entry;

    g_clientLimit = rlimit{kLimit, kLimit};
    forkCall = forkWithLimit;
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=" +
                                        list + "\n"));
    forkCall = nullptr;
    EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"),
                                          "The open file limit (128) holds 16 connected hubs at once", 10s))
        << log();

    // Two connect time-outs (7 s) of every unreachable hub, at least, with a
    // call every half second.
    int most = 0;
    int calls = 0;
    const auto end = std::chrono::steady_clock::now() + 16s;
    while (std::chrono::steady_clock::now() < end) {
        const std::string reply = send("MANUAL HUB LIST");
        ++calls;
        EXPECT_NE(reply.find(entries.back()), std::string::npos) << "call " << calls << ": " << reply;
        most = std::max(most, countDescriptors(client.pid()));
        std::this_thread::sleep_for(500ms);
    }
    std::printf("%d calls; at most %d descriptors open of %d\n", calls, most, static_cast<int>(kLimit));

    fakehub::FakeHub::Options options;
    options.hello.serverName = "Late Hub";
    options.hello.serverHost = "latehub.local";
    options.hello.serverIdentity = "ident-latehub";
    fakehub::FakeHub late(options);
    ASSERT_TRUE(late.start());
    EXPECT_EQ(send("MANUAL HUB ADD,127.0.0.1:" + std::to_string(late.port())), "\n");
    bool listed = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; !listed && std::chrono::steady_clock::now() < until;) {
        listed = send("LIST").find("Late Hub (latehub.local:" + std::to_string(late.port()) + ")") != std::string::npos;
        if (!listed)
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(listed) << send("LIST") << log();

    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit, 20s));

    const std::string text = log();
    EXPECT_EQ(text.find("error 24"), std::string::npos) << text;
    EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text;
    // Each hub's failure is logged whole once; its repeats only in summaries.
    for (const std::string& entry : entries) {
        int whole = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find("Could not connect to " + entry) != std::string::npos &&
                line.find("(failed ") == std::string::npos)
                ++whole;
        EXPECT_LE(whole, 1) << entry;
    }
}

} // namespace

namespace {

// The start raises the soft limit towards the hard one, as far as 511 hubs need.
TEST_F(DescriptorsE2ETest, StartRaisesTheSoftLimitTowardsTheHardOne)
{
    g_clientLimit = rlimit{256, 2048};
    forkCall = forkWithLimit;
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    forkCall = nullptr;
    EXPECT_EQ(openFileLimit(client.pid()), "2048 2048");
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
}

} // namespace
