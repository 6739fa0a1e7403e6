// End-to-end tests of the command channel: a running tazclient in a private
// mount namespace (its own /tmp and so its own pipes), driven by second
// processes started with -t that join that namespace.

#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const char* const emptyListText = "Morvalent Connector IPC, below are the available devices:\n"
                                  "(Value in brackets = address, * = Auto-Use)\n\n\n"
                                  "Auto-Find currently %s\nAuto-Use All currently %s\nReverse Lookup currently %s\n"
                                  "Morvalent Connector %s running as a service";

std::string listText(const char* autoFind, const char* autoUseAll, const char* reverse, const char* service)
{
    char text[512];
    snprintf(text, sizeof text, emptyListText, autoFind, autoUseAll, reverse, service);
    return text;
}

class CommandChannelTest : public ::testing::Test {
protected:
    CommandChannelTest() : dir(ClientRunner::scratchBase())
    {
        TempDir::write(dir.file("client.ini"), "[General]\nAutoFind=0\n");
        mkdir(dir.file("vhci_hcd").c_str(), 0755);
        // Holds a private /tmp for the client and outlives it, so the pipes can be
        // inspected after the client has ended.
        // A daemon's process is re-parented to this one, which can then own it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        holder = ClientRunner::spawnTmpHolder(dir.path(), 120, {TAZ_CLIENT_BINARY});
    }

    ClientLaunch launch(std::vector<std::string> args, const std::string& outputDir) const
    {
        ClientLaunch l;
        l.binary = TAZ_CLIENT_BINARY;
        l.args = std::move(args);
        l.outputDir = outputDir;
        l.joinMountsOf = holder.pid();
        l.env.push_back("TAZ_VHCI_DRIVER_DIR=" + dir.file("vhci_hcd"));
        return l;
    }

    void startClient(bool daemon = false)
    {
        ASSERT_TRUE(holder);
        std::vector<std::string> args{"-c", dir.file("client.ini"), "-l", dir.file("client.log")};
        if (daemon)
            args.push_back("-n");
        clientLaunch = launch(args, dir.path());
        if (daemon) {
            const ClientResult launcher = ClientRunner::run(clientLaunch);
            ASSERT_TRUE(launcher.exited);
            ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "IPC available at /tmp/tazclient"));
            const auto pids = ClientRunner::processesMentioning(dir.file("client.ini"));
            ASSERT_EQ(pids.size(), 1u);
            client = ChildProcess::adopt(pids[0]);
            ASSERT_TRUE(client) << "the daemon is not a child of this process";
        } else {
            client = ClientRunner::spawn(clientLaunch);
            ASSERT_TRUE(client);
            ASSERT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "IPC available at /tmp/tazclient"))
                << TempDir::read(dir.file("client.log"));
        }
    }

    // Sends one command with -t; returns what it printed on standard error.
    std::string send(const std::string& command, std::vector<std::string> extra = {})
    {
        TempDir out(ClientRunner::scratchBase());
        std::vector<std::string> args{"-t", command};
        args.insert(args.end(), extra.begin(), extra.end());
        const ClientResult r = ClientRunner::run(launch(args, out.path()));
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        return r.err;
    }

    std::string inNamespace(const std::string& path) const
    {
        return "/proc/" + std::to_string(holder.pid()) + "/root" + path;
    }

    bool pipesExist() const
    {
        struct stat st {};
        return stat(inNamespace("/tmp/tazclient").c_str(), &st) == 0 ||
               stat(inNamespace("/tmp/tazclient_response").c_str(), &st) == 0;
    }

    TempDir dir;
    ChildProcess holder;
    ChildProcess client;
    ClientLaunch clientLaunch;
};

TEST_F(CommandChannelTest, CommandsGetTheirRepliesAndTogglesPersist)
{
    ASSERT_NO_FATAL_FAILURE(startClient());
    struct Case {
        std::string command;
        std::string reply;
    } cases[] = {
        {"LIST", listText("off", "off", "off", "not")},
        {"IS SERVICE", "FALSE"},
        {"MANUAL HUB LIST", ""},
        {"CLEAR LOG", ""},
        {"frobnicate", "Unknown IPC request \"frobnicate\""},
        {"USE,nohub.3", "Error, invalid address"},
        {"USE,1", "Error, invalid address"},
        {"DEVICE INFO,abc", "Error, invalid address"},
        {"ADD REVERSE,hub", "Please specify the server:port,client:port"},
        {"AUTOFIND", ""},
        {"REVERSE", ""},
        {"AUTO USE ALL", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.command), c.reply + "\n") << c.command;

    // The toggles have been carried out by the time the next command is served.
    EXPECT_EQ(send("LIST"), listText("on", "on", "on", "not") + "\n");
    const std::string help = send("HELP");
    EXPECT_EQ(help.rfind("\nMorvalent Connector client (v3.3.3) IPC commands", 0), 0u) << help;
    EXPECT_NE(help.find("Turn auto-find off:\n    \"AUTOFIND\"\n"), std::string::npos) << help;
    EXPECT_NE(help.find("Turn auto-use all devices off:\n"), std::string::npos);

    // -r appends the reply to a file instead.
    TempDir out(ClientRunner::scratchBase());
    EXPECT_EQ(send("IS SERVICE", {"-r", out.file("reply.txt")}), "");
    EXPECT_EQ(TempDir::read(out.file("reply.txt")), "FALSE\n");

    EXPECT_EQ(send("EXIT"), "\n");
    const ClientResult r = ClientRunner::wait(client, clientLaunch);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(pipesExist());
    const std::string config = TempDir::read(dir.file("client.ini"));
    EXPECT_NE(config.find("AutoFind=1"), std::string::npos) << config;
    EXPECT_NE(config.find("ReverseLookup=1"), std::string::npos) << config;
    EXPECT_NE(config.find("All=1"), std::string::npos) << config;
}

TEST_F(CommandChannelTest, DaemonAnswersAsServiceAndEndsOnSigterm)
{
    ASSERT_NO_FATAL_FAILURE(startClient(true));
    EXPECT_EQ(send("IS SERVICE"), "TRUE\n");
    EXPECT_EQ(send("LIST"), listText("off", "off", "off", "is") + "\n");
    EXPECT_TRUE(pipesExist());
    ASSERT_TRUE(client.signal(SIGTERM));
    const std::optional<int> status = client.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "daemon still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(pipesExist());
    EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "Caught SIGTERM, shutting down client"));
}

TEST_F(CommandChannelTest, NoClientRunning)
{
    const std::string reply = send("LIST");
    EXPECT_NE(reply.find("not running"), std::string::npos) << reply;
}

} // namespace
