// End-to-end tests of the command channel: a running tazclient in a private
// mount namespace (its own /tmp and so its own pipes), driven by second
// processes started with -t that join that namespace.

#include "support/ClientE2EFixture.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Format of the LIST reply when no device is listed; its four %s take, in order, the auto-find,
// auto-use-all and reverse-lookup states ("on" or "off") and "not" or "is" for the service line.
const char* const emptyListText = "Morvalent Connector IPC, below are the available devices:\n"
                                  "(Value in brackets = address, * = Auto-Use)\n\n\n"
                                  "Auto-Find currently %s\nAuto-Use All currently %s\nReverse Lookup currently %s\n"
                                  "Morvalent Connector %s running as a service";

// Fills emptyListText into a 512-byte buffer; snprintf would cut anything longer, and the template
// with these short words fits well inside it.
std::string listText(const char* autoFind, const char* autoUseAll, const char* reverse, const char* service)
{
    char text[512];
    snprintf(text, sizeof text, emptyListText, autoFind, autoUseAll, reverse, service);
    return text;
}

using CommandChannelTest = ClientE2EFixture;

// The client starts with AutoFind=0, so the first LIST shows every toggle off. Unknown commands
// and bad addresses get a text reply, toggles an empty one, and each reply seen through send ends
// in a newline.
TEST_F(CommandChannelTest, CommandsGetTheirRepliesAndTogglesPersist)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n"));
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
    // rfind(prefix, 0) == 0 tests that the text starts with prefix: the help begins with a newline
    // before its title.
    EXPECT_EQ(help.rfind("\nMorvalent Connector client (v3.3.3) IPC commands", 0), 0u) << help;
    EXPECT_NE(help.find("Turn auto-find off:\n    \"AUTOFIND\"\n"), std::string::npos) << help;
    EXPECT_NE(help.find("Turn auto-use all devices off:\n"), std::string::npos);

    // -r appends the reply to a file instead.
    TempDir out(ClientRunner::scratchBase());
    // With -r the second process prints nothing, so send returns an empty string, and the reply
    // with its newline lands in the file.
    EXPECT_EQ(send("IS SERVICE", {"-r", out.file("reply.txt")}), "");
    EXPECT_EQ(TempDir::read(out.file("reply.txt")), "FALSE\n");

    // Ending by EXIT lets the client save; the three toggles made above must then be in client.ini
    // as 1.
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    const std::string config = TempDir::read(dir.file("client.ini"));
    EXPECT_NE(config.find("AutoFind=1"), std::string::npos) << config;
    EXPECT_NE(config.find("ReverseLookup=1"), std::string::npos) << config;
    EXPECT_NE(config.find("All=1"), std::string::npos) << config;
}

TEST_F(CommandChannelTest, DaemonAnswersAsServiceAndEndsOnSigterm)
{
    // The second argument starts the client as a service, which both IS SERVICE and the last LIST
    // line report.
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n", true));
    EXPECT_EQ(send("IS SERVICE"), "TRUE\n");
    EXPECT_EQ(send("LIST"), listText("off", "off", "off", "is") + "\n");
    EXPECT_TRUE(pipesExist());
    ASSERT_NO_FATAL_FAILURE(endClient(End::BySigterm, std::chrono::seconds(5)));
}

TEST_F(CommandChannelTest, NoClientRunning)
{
    // No client was started in this test, so the reply must say that none is running.
    const std::string reply = send("LIST", {}, 7);
    EXPECT_NE(reply.find("not running"), std::string::npos) << reply;
}

} // namespace
