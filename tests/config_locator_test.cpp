#include "app/ConfigLocator.h"
#include "core/Configuration.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>

#include <cstdlib>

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
