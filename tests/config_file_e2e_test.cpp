// End-to-end tests of the configuration file as an administrator leaves it: the
// running tazclient (in its private mount and network namespaces) reads it, uses
// its settings and writes it back only when a setting changes.

#include "support/ClientE2EFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using ConfigFileTest = ClientE2EFixture;

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(ConfigFileTest, FileWithByteOrderMarkAndLatinOneByteIsUsedAndKeptAsItIs)
{
    // A first run writes every key that a run records; the transport keys and the
    // TLS ports are given, since a run reads them only once a hub is connected.
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\nSSLPort=17574\nSSLClientCert=\n"
                                        "[Transport]\nCompressionLimit=384\nPingInterval=3\nPingTimeout=10\n"
                                        "[Settings]\nManualHubs=h\xC3\xB4te:1\n"));
    EXPECT_EQ(send("MANUAL HUB LIST"), "h\xC3\xB4te:1\n");
    EXPECT_NE(send("LIST").find("Auto-Find currently off"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    const std::string written = TempDir::read(dir.file("client.ini"));
    ASSERT_NE(written.find("ManualHubs=h\xC3\xB4te:1"), std::string::npos) << written;

    // The same settings as an editor saves them: a mark, then Latin-1.
    const std::string edited =
        "\xEF\xBB\xBF; r\xE9glages\n" + replaced(written, "ManualHubs=h\xC3\xB4te:1", "ManualHubs=h\xF4te:1");
    std::remove(dir.file("client.log").c_str()); // the start is seen in a fresh log
    ASSERT_NO_FATAL_FAILURE(startClient(edited));
    EXPECT_EQ(send("MANUAL HUB LIST"), "h\xC3\xB4te:1\n");
    EXPECT_NE(send("LIST").find("Auto-Find currently off"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_EQ(TempDir::read(dir.file("client.ini")), edited);
    EXPECT_EQ(log().find("cannot be read"), std::string::npos) << log();
}

TEST_F(ConfigFileTest, FileThatCannotBeReadIsNamedInTheLogAndNeverWritten)
{
    // UTF-16 by its mark, with a lone surrogate in it: no text can be made of it.
    const char bytes[] = "\xFF\xFE[\0G\0]\0\n\0\0\xD8=\0001\0\n\0";
    const std::string broken(bytes, sizeof bytes - 1);
    ASSERT_NO_FATAL_FAILURE(startClient(broken));
    EXPECT_NE(log().find("Configuration file " + dir.file("client.ini") +
                         " cannot be read (its text cannot be decoded): its settings are not used, and changes "
                         "are not saved to it"),
              std::string::npos)
        << log();
    EXPECT_EQ(send("AUTOFIND"), "\n"); // a change, written at once as a rule
    EXPECT_EQ(send("MANUAL HUB ADD,127.0.0.1:1"), "\n");
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    EXPECT_EQ(TempDir::read(dir.file("client.ini")), broken);
}

} // namespace

namespace {

// A group written twice, as following the README into a file that has one
// already would: the client reads it as one, the later line winning, writes it
// back as one, and shows no assertion of wxWidgets on its terminal or in its log.
TEST_F(ConfigFileTest, GroupWrittenTwiceIsReadAsOneWithoutAnAssertion)
{
    ASSERT_NO_FATAL_FAILURE(startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:1\n"
                                        "[General]\nReverseLookup=0\n[Settings]\nManualHubs=127.0.0.1:2\n"));
    EXPECT_EQ(send("MANUAL HUB LIST"), "127.0.0.1:2\n");
    EXPECT_NE(send("LIST").find("Auto-Find currently off"), std::string::npos);
    EXPECT_EQ(send("MANUAL HUB ADD,127.0.0.1:3"), "\n");
    ASSERT_NO_FATAL_FAILURE(endClient(End::ByExit));
    const std::string written = TempDir::read(dir.file("client.ini"));
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = written.find(text); at != std::string::npos; at = written.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("[Settings]"), 1u) << written;
    EXPECT_EQ(count("[General]"), 1u) << written;
    EXPECT_NE(written.find("ManualHubs=127.0.0.1:2,127.0.0.1:3\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("127.0.0.1:1"), std::string::npos) << written;
    const std::string errors = TempDir::read(dir.file("stderr"));
    EXPECT_EQ(errors.find("assert"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[00]"), std::string::npos) << errors; // the first line of a call stack
    EXPECT_EQ(log().find("assertion"), std::string::npos) << log();
}

} // namespace
