#include "app/ConfigLocator.h"
#include "core/Configuration.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Points HOME at a temporary directory for the test's life.
class ConfigLocatorTest : public ::testing::Test {
protected:
    ConfigLocatorTest()
    {
        const char* old = std::getenv("HOME");
        hadHome_ = old != nullptr;
        if (hadHome_)
            oldHome_ = old;
        setenv("HOME", home.path().c_str(), 1);
    }
    ~ConfigLocatorTest() override
    {
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
    }

    wxInitializer init;
    TempDir home;
    TempDir exeDir;
    std::string executable() const { return exeDir.file("tazclient"); }

private:
    bool hadHome_ = false;
    std::string oldHome_;
};

TEST_F(ConfigLocatorTest, NamedFileIsReadAndWrittenAndRecordsDefaults)
{
    const std::string path = exeDir.file("named.ini");
    TempDir::write(path, "[General]\nAutoFind=0\n");
    ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient");
    EXPECT_EQ(choice.path, wxString::FromUTF8(path));
    EXPECT_EQ(choice.logText, "Using config at " + wxString::FromUTF8(path));
    {
        Configuration config(std::move(choice.config));
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));
        EXPECT_EQ(config.readNumber(ConfigKeys::CompressionLimit), 384);
        config.flush();
    }
    const std::string text = TempDir::read(path);
    EXPECT_NE(text.find("AutoFind=0"), std::string::npos);
    EXPECT_NE(text.find("[Transport]\nCompressionLimit=384"), std::string::npos) << text;
}

TEST_F(ConfigLocatorTest, RelativeNamedFileIsMadeAbsoluteAgainstWorkingDirectory)
{
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(exeDir.path().c_str()), 0);
    ConfigChoice choice = ConfigLocator::open("sub/../settings.ini", executable(), "tazclient");
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(choice.path, wxString::FromUTF8(exeDir.file("settings.ini")));
}

TEST_F(ConfigLocatorTest, IniBesideExecutableIsReadOnlyLayerUnderUserDotFile)
{
    const std::string ini = exeDir.file("tazu.ini");
    const std::string iniText = "[General]\nAutoFind=0\nReverseLookup=1\n";
    TempDir::write(ini, iniText);
    TempDir::write(home.file(".tazclient"), "[General]\nReverseLookup=0\n");

    ConfigChoice choice = ConfigLocator::open(wxEmptyString, executable(), "tazclient");
    EXPECT_EQ(choice.path, wxString::FromUTF8(ini));
    EXPECT_EQ(choice.logText, "Found config in executable path, using " + wxString::FromUTF8(ini));
    {
        Configuration config(std::move(choice.config));
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));      // from the .ini
        EXPECT_FALSE(config.readBool("/General/ReverseLookup", false)); // the dot-file hides the .ini
        config.write("/General/AutoFind", true);
    }
    EXPECT_EQ(TempDir::read(ini), iniText);
    EXPECT_NE(TempDir::read(home.file(".tazclient")).find("AutoFind=1"), std::string::npos);
}

TEST_F(ConfigLocatorTest, WithoutNamedFileOrIniUsesDotTazuInHome)
{
    ConfigChoice choice = ConfigLocator::open(wxEmptyString, executable(), "tazclient");
    EXPECT_EQ(choice.path, wxString());
    EXPECT_EQ(choice.logText, "Using config at " + wxString::FromUTF8(home.file(".tazu")));
    {
        Configuration config(std::move(choice.config));
        EXPECT_EQ(config.readNumber(ConfigKeys::AutoRefreshLookupPeriod), 30);
        config.flush();
    }
    EXPECT_NE(TempDir::read(home.file(".tazu")).find("AutoRefreshLookupPeriod=30"), std::string::npos);
}

} // namespace

namespace {

const std::string bom = "\xEF\xBB\xBF";

TEST_F(ConfigLocatorTest, FileWithByteOrderMarkReadsAsTheSameTextWithoutOne)
{
    struct Case {
        const char* name;
        std::string text;
        const char* hubs; // the value then read, in UTF-8
    };
    const std::vector<Case> cases = {
        {"Latin-1 byte in a value", "[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n", "caf\xC3\xA9:1"},
        {"Latin-1 byte in a comment", "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=a:1\n", "a:1"},
        {"UTF-8", "[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xC3\xA9:1\n", "caf\xC3\xA9:1"},
        {"a mark alone", "", ""},
    };
    for (const Case& c : cases) {
        for (const bool marked : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (marked ? ", with a mark" : ", without a mark"));
            const std::string path = exeDir.file("named.ini");
            const std::string bytes = (marked ? bom : std::string()) + c.text;
            TempDir::write(path, bytes);
            ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient");
            EXPECT_TRUE(choice.problems.empty()) << choice.problems.front();
            {
                Configuration config(std::move(choice.config));
                wxString hubs;
                EXPECT_EQ(config.readString("/Settings/ManualHubs", &hubs), !c.text.empty());
                EXPECT_EQ(hubs.utf8_string(), c.hubs);
                EXPECT_EQ(config.readBool("/General/AutoFind", c.text.empty()), c.text.empty());
                config.flush();
            }
            if (!c.text.empty()) {
                EXPECT_EQ(TempDir::read(path), bytes); // every key was there: nothing to write
            }
        }
    }
}

TEST_F(ConfigLocatorTest, ChangedSettingOfALatinOneFileWithMarkReadsBackTheSame)
{
    const std::string path = exeDir.file("named.ini");
    TempDir::write(path, bom + "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n");
    {
        Configuration config(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
        config.write("/General/AutoFind", true);
    }
    const std::string written = TempDir::read(path);
    EXPECT_NE(written.find("; r\xE9glages\n"), std::string::npos) << written; // the comment is kept
    Configuration again(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
    EXPECT_TRUE(again.readBool("/General/AutoFind", false));
    EXPECT_EQ(again.readString("/Settings/ManualHubs", wxString()).utf8_string(), "caf\xC3\xA9:1");
}

TEST_F(ConfigLocatorTest, FileThatCannotBeReadIsNamedAndNeverWritten)
{
    // UTF-16 as its mark says, but with a lone surrogate: no text can be made of it.
    const char brokenBytes[] = "\xFF\xFE[\0G\0]\0\n\0\0\xD8=\0001\0\n\0";
    const std::string broken(brokenBytes, sizeof brokenBytes - 1);
    struct Case {
        const char* name;
        std::string ini;   // beside the executable (read only); empty: none
        std::string named; // the file named on the command line; empty: none
        std::string dot;   // the per-user file under the .ini
        std::string brokenFile;
        bool written;  // the broken file is the one that takes the writes
        bool autoFind; // as read: the .ini says 0 when it can be read
    };
    const std::vector<Case> cases = {
        {"named file", "", "named.ini", "", "named.ini", true, true},
        {"per-user file under the .ini", "tazu.ini", "", ".tazclient", ".tazclient", true, false},
        {".ini beside the executable", "tazu.ini", "", "", "tazu.ini", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir exe;
        TempDir::write(home.file(".tazclient"), "[General]\nReverseLookup=1\n");
        const std::string ini = exe.file("tazu.ini");
        if (!c.ini.empty())
            TempDir::write(ini, "[General]\nAutoFind=0\n");
        const std::string brokenPath = c.brokenFile == ".tazclient" ? home.file(".tazclient") : exe.file(c.brokenFile);
        TempDir::write(brokenPath, broken);
        const std::string named = c.named.empty() ? std::string() : exe.file(c.named);

        ConfigChoice choice = ConfigLocator::open(wxString::FromUTF8(named), exe.file("tazclient"), "tazclient");
        ASSERT_EQ(choice.problems.size(), 1u);
        const std::string expected =
            "Configuration file " + brokenPath + " cannot be read (its text cannot be decoded): its settings are not used" +
            (c.written ? ", and changes are not saved to it" : "");
        EXPECT_EQ(choice.problems[0].utf8_string(), expected);
        {
            Configuration config(std::move(choice.config));
            EXPECT_EQ(config.readBool("/General/AutoFind", true), c.autoFind);
            config.write("/General/AutoFind", false);
            config.readNumber(ConfigKeys::PingTimeout);
            config.flush();
        }
        EXPECT_EQ(TempDir::read(brokenPath), broken);
        if (!c.written) { // the writes go to the per-user file as ever
            EXPECT_NE(TempDir::read(home.file(".tazclient")).find("AutoFind=0"), std::string::npos);
        }
        std::remove(home.file(".tazclient").c_str());
    }
}

} // namespace

namespace {

TEST_F(ConfigLocatorTest, TextThatLatinOneCannotHoldIsWrittenSoThatItReadsBack)
{
    const std::string euro = "\xE2\x82\xAC"; // not in Latin-1
    for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")}) {
        SCOPED_TRACE(mark.empty() ? "without a mark" : "with a mark");
        const std::string path = exeDir.file("named.ini");
        TempDir::write(path, mark + "; r\xE9glages\n[General]\nAutoFind=0\n[Settings]\nManualHubs=caf\xE9:1\n");
        {
            Configuration config(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
            config.write("/Settings/ManualHubs", wxString::FromUTF8("caf\xC3\xA9:1," + euro + ":2"));
        }
        Configuration again(ConfigLocator::open(wxString::FromUTF8(path), executable(), "tazclient").config);
        EXPECT_EQ(again.readString("/Settings/ManualHubs", wxString()).utf8_string(), "caf\xC3\xA9:1," + euro + ":2");
        EXPECT_FALSE(again.readBool("/General/AutoFind", true));
        EXPECT_NE(TempDir::read(path).find("; r\xC3\xA9glages\n"), std::string::npos); // the comment, in UTF-8
    }
}

} // namespace
