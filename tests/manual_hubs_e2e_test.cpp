// End-to-end tests of the hubs entered by hand under a burst of requests: a
// running tazclient in a private network and mount namespace, driven through
// its real pipes from this process (as any local user could), its list checked
// in MANUAL HUB LIST and in its configuration file after it has ended.

#include "app/PosixIPCClient.h"
#include "support/ClientE2EFixture.h"
#include "support/Fifo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

const std::string listFull = "Error, the manual hub list is full (511 hubs)";
const std::string requestTooLong = "Error, request too long (more than 31999 bytes)";

std::string joined(const std::vector<std::string>& entries, const std::string& separator)
{
    std::string text;
    for (const std::string& entry : entries)
        text += (text.empty() ? "" : separator) + entry;
    return text;
}

class ManualHubsE2ETest : public ClientE2EFixture {
protected:
    // One request through the client's pipes, sent from this process; the
    // reply, or the error in angle brackets.
    std::string request(const std::string& text)
    {
        wxString reply, error;
        if (!PosixIPCClient::sendRequest(inClientMounts("/tmp/tazclient"), inClientMounts("/tmp/tazclient_response"),
                                         wxString::FromUTF8(text), reply, error))
            return "<" + error.utf8_string() + ">";
        return reply.utf8_string();
    }

    // The list as the configuration file holds it.
    std::string storedList() const
    {
        const std::string config = TempDir::read(dir.file("client.ini"));
        const std::string key = "\nManualHubs=";
        const size_t at = config.find(key);
        if (at == std::string::npos)
            return "<absent>";
        const size_t begin = at + key.size();
        return config.substr(begin, config.find('\n', begin) - begin);
    }

    wxInitializer init;
};

// The parameter: ended by SIGTERM, else by EXIT.
class ManualHubBurstTest : public ManualHubsE2ETest, public ::testing::WithParamInterface<bool> {
};

// Adds as fast as the pipes take them, past the bound, a removal and one more
// add, then at once the end: every add that was answered "" is listed at once
// and is in the file after the end; the others were refused.
TEST_P(ManualHubBurstTest, EveryAcceptedAddIsListedAndInTheFileAfterTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    // Hubs on loopback ports where nothing listens.
    const auto hub = [](int i) { return "127.0.0.1:" + std::to_string(20000 + i); };
    std::vector<std::string> accepted;
    for (int i = 0; i < 520; ++i) {
        const std::string reply = request("MANUAL HUB ADD," + hub(i));
        if (i < 511) {
            ASSERT_EQ(reply, "") << i;
            accepted.push_back(hub(i));
        } else {
            ASSERT_EQ(reply, listFull) << i;
        }
    }
    EXPECT_EQ(request("MANUAL HUB ADD," + hub(5)), ""); // listed already
    EXPECT_EQ(request("MANUAL HUB REMOVE," + hub(100)), "");
    accepted.erase(accepted.begin() + 100);
    EXPECT_EQ(request("MANUAL HUB ADD," + hub(600)), "");
    accepted.push_back(hub(600));
    EXPECT_EQ(request("MANUAL HUB ADD," + hub(601)), listFull);
    EXPECT_EQ(request("MANUAL HUB LIST"), joined(accepted, "\n") + "\n");

    ASSERT_NO_FATAL_FAILURE(endClient(GetParam() ? End::BySigterm : End::ByExit));
    EXPECT_EQ(storedList(), joined(accepted, ","));
}

INSTANTIATE_TEST_SUITE_P(Ends, ManualHubBurstTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Sigterm" : "Exit");
                         });

// A request that does not fit the client's 32000-byte buffer is refused whole:
// nothing of it is stored, not its first bytes, and the next request is
// served as sent.
TEST_F(ManualHubsE2ETest, OverLongRequestIsRefusedAndNothingOfItIsStored)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
    const std::string add = "MANUAL HUB ADD,";
    // The add of hub, made `total` bytes long with blanks before the hub.
    const auto padded = [&](const std::string& hub, size_t total) {
        return add + std::string(total - add.size() - hub.size(), ' ') + hub;
    };
    EXPECT_EQ(request(padded("127.0.0.9:17575", 31999)), ""); // fits exactly
    EXPECT_EQ(request(padded("127.0.0.8:17575", 32000)), requestTooLong);
    EXPECT_EQ(request("MANUAL HUB LIST"), "127.0.0.9:17575\n");

    // 1 MiB, more than the pipe holds, from a writer that does not take turns.
    const std::string huge = padded("127.0.0.7:17575", 1024 * 1024);
    const int writer = openFifoWriter(inClientMounts("/tmp/tazclient"));
    ASSERT_GE(writer, 0);
    size_t sent = 0;
    while (sent < huge.size()) {
        pollfd out = {writer, POLLOUT, 0};
        ASSERT_EQ(::poll(&out, 1, 10000), 1) << "the client stopped reading at " << sent;
        const ssize_t n = ::write(writer, huge.data() + sent, huge.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    ::close(writer);
    const int reader = ::open(inClientMounts("/tmp/tazclient_response").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(readFifoUntilClosed(reader), requestTooLong + std::string(1, '\0'));
    ::close(reader);

    EXPECT_EQ(request("MANUAL HUB ADD,127.0.0.6:17575"), "");
    EXPECT_EQ(request("MANUAL HUB LIST"), "127.0.0.9:17575\n127.0.0.6:17575\n");
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_EQ(storedList(), "127.0.0.9:17575,127.0.0.6:17575");
}

// A list written by hand with 5,000 hubs: MANUAL HUB LIST shows the list as
// stored, the first 511 are tried, and one line says how many are not used,
// not repeated by the refresh ticks.
TEST_F(ManualHubsE2ETest, HandWrittenListPastTheBoundSaysOnceHowManyAreNotUsed)
{
    std::vector<std::string> hubs;
    for (int i = 0; i < 5000; ++i)
        hubs.push_back("127.0.0.1:" + std::to_string(20000 + i));
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=" +
                                        joined(hubs, ",") + "\n"));
    EXPECT_EQ(request("MANUAL HUB LIST"), joined(hubs, "\n") + "\n");
    // Two refresh ticks later.
    ::sleep(3);
    const std::string notUsed = "Manual hub list holds 5000 entries, more than 511: the last 4489 are skipped";
    const std::string text = log();
    size_t lines = 0;
    for (size_t at = text.find(notUsed); at != std::string::npos; at = text.find(notUsed, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text.substr(0, 4000);
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_EQ(storedList(), joined(hubs, ","));
}

} // namespace
