/*
 * Exercises the Configuration wrapper over a wxFileConfig INI file, in each case by comparing what
 * a fresh Configuration reopened on the same path reads and what the raw file holds. Stored text,
 * whether manual hub entries sent through CommandProcessor or values written directly, must come
 * back byte for byte and never pick up environment-variable contents. Numeric keys outside their
 * range fall back to their default with one log line. Created files must get mode 0600 under any
 * umask. Writes queued with changeSoon reach the file after a pause, after a longest delay or on
 * flush(), and a hand-edited file that repeats a group is merged into one group.
 */
#include "app/CommandProcessor.h"
#include "app/ConfigLocator.h"
#include "app/Mirror.h"
#include "core/Configuration.h"
#include "hub/ManualLookupService.h"

#include "lookup_test_support.h"
#include "support/TempDir.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// The manual hub list through the commands and the real lookup, over one file
// that outlives the configuration objects (a restart is a fresh object on it).
class StoredTextTest : public ::testing::Test {
protected:
    // setenv with overwrite 1 replaces any inherited value, so the marker texts searched for in
    // the file are known exactly.
    StoredTextTest()
    {
        // Variables that an expansion of "$my_secret" or "${x}" would reveal.
        setenv("my_secret", "LEAKED", 1);
        setenv("x", "EXPANDED", 1);
    }
    // The variables are removed so that later tests in the same process do not see them.
    ~StoredTextTest() override
    {
        unsetenv("my_secret");
        unsetenv("x");
    }

    // One running client on a file: commands, the mirror and the manual lookup share the one
    // Configuration. Members are initialised in declaration order, so config exists before
    // processor and lookup take config.get(), and is destroyed after them.
    struct Client {
        // wxCONFIG_USE_LOCAL_FILE with an explicit file name makes the given path the only file
        // read and written.
        explicit Client(const std::string& path)
            : config(std::make_unique<Configuration>(std::make_unique<wxFileConfig>(
                  wxEmptyString, wxEmptyString, wxString::FromUTF8(path), wxEmptyString, wxCONFIG_USE_LOCAL_FILE))),
              lookup(config.get())
        {
        }
        std::unique_ptr<Configuration> config;
        Mirror mirror;
        CommandProcessor processor{config.get(), mirror, false, true, "tazclient"};
        ManualLookupService lookup;
    };

    // Draining the bus after the command lets every event it posted, such as one to the manual
    // lookup, be handled before the caller checks anything. An empty reply is what the tests
    // expect on success.
    std::string request(Client& client, const std::string& text)
    {
        const wxString reply = client.processor.processRequest(wxString::FromUTF8(text));
        bus.drain();
        return reply.utf8_string();
    }

    // Declared first so wxWidgets is initialised before the bus, recorder and directory are built,
    // and torn down after them.
    wxInitializer init;
    TestBus bus;
    AnnouncementRecorder recorder;
    TempDir dir;
};

TEST_F(StoredTextTest, ManualHubEntriesReadBackAsWrittenAndCanBeRemoved)
{
    recorder.keepSockets = false;
    struct Case {
        const char* hub;   // as given to MANUAL HUB ADD and REMOVE
        const char* entry; // as listed
    };
    // Each hub text contains something an expanding or escaping reader could change: dollar
    // references, backslashes, percent formats and quotes. The listed entry equals the text given,
    // except when no port is given, where ":17575" is appended.
    const std::vector<Case> cases = {
        {"$my_secret:1", "$my_secret:1"},
        {"${my_secret}:2", "${my_secret}:2"},
        {"${x}:3", "${x}:3"},
        {"a\\b:4", "a\\b:4"},
        {"\\$my_secret:5", "\\$my_secret:5"},
        {"\\\\\\$x:6", "\\\\\\$x:6"},
        {"\\\\\\$", "\\\\\\$:17575"}, // no port: the default one
        {"trailing\\:7", "trailing\\:7"},
        {"100%:8", "100%:8"},
        {"%s%n%x:9", "%s%n%x:9"},
        {"\"quoted\":10", "\"quoted\":10"},
        {"\"open:11", "\"open:11"},
        {"close\":12", "close\":12"},
        {"'single':13", "'single':13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hub);
        // Each case gets its own file, numbered by the case's index; for example, the third case
        // uses hubs-2.ini, so no case sees another's hubs.
        const std::string path = dir.file(std::string("hubs-") + std::to_string(&c - cases.data()) + ".ini");
        {
            // The first client adds and lists the hub, and leaving the block destroys it, which
            // must leave the entry stored in the file.
            Client client(path);
            EXPECT_EQ(request(client, std::string("MANUAL HUB ADD,") + c.hub), "");
            EXPECT_EQ(request(client, "MANUAL HUB LIST"), std::string(c.entry) + "\n");
        }
        {
            // Cleared before the restart so that only the restarted client's announcements are
            // counted.
            recorder.seen.clear();
            Client restarted(path);
            // Lets the restarted lookup's announcement of the stored hub be delivered to the
            // recorder.
            bus.drain();
            EXPECT_EQ(request(restarted, "MANUAL HUB LIST"), std::string(c.entry) + "\n");
            ASSERT_EQ(recorder.seen.size(), 1u);
            EXPECT_EQ(recorder.seen[0].identity, c.entry); // announced as listed
            // Removal is given the hub as it was added, so for the port-less case it must match
            // the stored entry that carries the default port.
            EXPECT_EQ(request(restarted, std::string("MANUAL HUB REMOVE,") + c.hub), "");
            EXPECT_EQ(request(restarted, "MANUAL HUB LIST"), "");
        }
        // A third open proves the removal itself reached the file.
        Client again(path);
        EXPECT_EQ(request(again, "MANUAL HUB LIST"), "");
        // If any read or write had expanded $my_secret or ${x}, their environment values would
        // appear in the file text.
        EXPECT_EQ(TempDir::read(path).find("LEAKED"), std::string::npos);
        EXPECT_EQ(TempDir::read(path).find("EXPANDED"), std::string::npos);
    }
}

// Each value is written through Configuration::write, and then a new Configuration on the same
// file reads it with both readString overloads.
TEST_F(StoredTextTest, TextValuesWrittenThroughTheWrapperReadBackUnchanged)
{
    // The values cover dollar and parenthesis references, lone and escaped backslashes, printf
    // formats, quotes, surrounding spaces, a real newline, non-ASCII text and a tilde path.
    const std::vector<std::string> values = {"$my_secret", "${x}",     "\\",         "\\$x",  "%d %s", "\"q\"",
                                             " blank ",    "a\\nb\\t", "line\nnext", "é€日", "$(x)",  "~/x"};
    const std::string path = dir.file("values.ini");
    {
        Configuration config(std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxString::FromUTF8(path),
                                                            wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
        // Keys are /Values/v0 to /Values/v11, and the file is written when config is destroyed at
        // the end of the block.
        for (size_t i = 0; i < values.size(); ++i)
            config.write("/Values/v" + std::to_string(i), wxString::FromUTF8(values[i]));
    }
    Configuration reread(std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, wxString::FromUTF8(path),
                                                        wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        wxString value;
        // The out-parameter overload returns whether the key exists, so a value lost on rereading
        // stops the case here.
        ASSERT_TRUE(reread.readString("/Values/v" + std::to_string(i), &value));
        EXPECT_EQ(value.utf8_string(), values[i]);
        // The overload with a default must return the stored value, never "default", when the key
        // exists.
        EXPECT_EQ(reread.readString("/Values/v" + std::to_string(i), "default").utf8_string(), values[i]);
    }
    // A default is not expanded either.
    EXPECT_EQ(reread.readString("/Values/absent", "${x}"), "${x}");
}

// Numbers as an administrator writes them into the file.
class NumericKeyTest : public ::testing::Test {
protected:
    wxInitializer init;
};

TEST_F(NumericKeyTest, ValueOutsideItsRangeGivesTheDefaultAndIsLoggedOnce)
{
    using namespace ConfigKeys;
    struct Case {
        // The key carries its path, min, max and defaultValue, from which the expected log line is
        // built.
        const NumericKey& key;
        const char* text; // nullptr: the key is absent
        long expected;
        bool refused;
    };
    // The cases show accepted ranges: ReverseLookupPort 1 to 65535, AutoRefreshLookupPeriod 1 to
    // 86400, CompressionLimit 0 to 2147483647, PingInterval 0 to 3600 and PingTimeout 1 to 86400.
    // Only decimal digits, with surrounding spaces allowed, are accepted, so "", "ten", "12s",
    // "0x10" and "1e3" give the default.
    const std::vector<Case> cases = {
        {ReverseLookupPort, "0", 17573, true},
        {ReverseLookupPort, "1", 1, false},
        {ReverseLookupPort, "65535", 65535, false},
        {ReverseLookupPort, "65536", 17573, true},
        {ReverseLookupPort, "4294984869", 17573, true}, // 2^32 + 17573: not cut to 32 bits
        {AutoRefreshLookupPeriod, "0", 30, true},
        {AutoRefreshLookupPeriod, "-5", 30, true},
        {AutoRefreshLookupPeriod, "1", 1, false},
        {AutoRefreshLookupPeriod, "86400", 86400, false},
        {AutoRefreshLookupPeriod, "86401", 30, true},
        {AutoRefreshLookupPeriod, "9223372036854775807", 30, true},
        {AutoRefreshLookupPeriod, "9223372036854775808", 30, true}, // beyond long
        {CompressionLimit, "-1", 384, true},
        {CompressionLimit, "0", 0, false},
        {CompressionLimit, "2147483647", 2147483647, false},
        {CompressionLimit, "2147483648", 384, true},
        {PingInterval, "-1", 3, true},
        {PingInterval, "0", 0, false},
        {PingInterval, "3600", 3600, false},
        {PingInterval, "3601", 3, true},
        {PingTimeout, "-1", 10, true},
        {PingTimeout, "0", 10, true},
        {PingTimeout, "1", 1, false},
        {PingTimeout, "86400", 86400, false},
        {PingTimeout, "86401", 10, true},
        {PingTimeout, " 20 ", 20, false},
        {PingTimeout, "", 10, true},
        {PingTimeout, "ten", 10, true},
        {PingTimeout, "12s", 10, true},
        {PingTimeout, "0x10", 10, true},
        {PingTimeout, "1e3", 10, true},
        {PingTimeout, nullptr, 10, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string key = c.key.path;
        SCOPED_TRACE(key + "=" + (c.text ? c.text : "<absent>"));
        // For a path like "/A/B", rfind finds the last slash, so group is "A" and name is "B". A
        // deeper path keeps its inner slashes in the group.
        const std::string group = key.substr(1, key.rfind('/') - 1);
        const std::string name = key.substr(key.rfind('/') + 1);
        const std::string path = dir.file("numbers.ini");
        // An absent key is written as an empty file, and the same path is overwritten for each
        // case.
        const std::string text = c.text ? "[" + group + "]\n" + name + "=" + c.text + "\n" : "";
        TempDir::write(path, text);
        // A new capture for each case, made before the Configuration so that any warning from
        // reading is caught.
        CaptureLog log;
        {
            Configuration config(std::make_unique<wxFileConfig>(
                wxEmptyString, wxEmptyString, wxString::FromUTF8(path), wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
            // Reading twice checks that the refusal is logged once per Configuration, not once per
            // read.
            EXPECT_EQ(config.readNumber(c.key), c.expected);
            EXPECT_EQ(config.readNumber(c.key), c.expected);
            // Flushing writes whatever reading recorded, which for an absent key is the default.
            config.flush();
        }
        // For example, "0" for a key with range 1 to 86400 and default 10 gives "...=0 is not a
        // whole number from 1 to 86400; using 10".
        const std::string line = "Configuration value " + key + "=" + (c.text ? c.text : "") +
                                 " is not a whole number from " + std::to_string(c.key.min) + " to " +
                                 std::to_string(c.key.max) + "; using " + std::to_string(c.key.defaultValue);
        EXPECT_EQ(log.count(line), c.refused ? 1u : 0u) << line;
        // Besides the refusal, nothing else may be logged.
        EXPECT_EQ(log.lines().size(), c.refused ? 1u : 0u);
        if (c.text)
            EXPECT_EQ(TempDir::read(path), text); // the administrator's text stays
        else
            EXPECT_EQ(TempDir::read(path), "[" + group + "]\n" + name + "=10\n"); // the default is recorded
    }
}

} // namespace

namespace {

using namespace std::chrono_literals;

// The file named on the command line, as the client opens it.
std::unique_ptr<wxFileConfig> fileConfig(const std::string& path)
{
    // The executable path lies in a directory that does not exist, so nothing beside it can be
    // found, and only the explicitly named file is used.
    return ConfigLocator::open(wxString::FromUTF8(path), "/nonexistent/bin/tazclient", "tazclient").config;
}

// Waits, with a generous bound, until the file holds the text.
bool fileHolds(const std::string& path, const std::string& text)
{
    // Polls every 5 ms for up to 20 s and returns false instead of hanging if the text never
    // appears.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (TempDir::read(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits. A failed stat gives 0, which no case expects.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The process's umask is 000 while one lives (some service managers start the
// client so); the one before is put back.
class OpenUmask {
public:
    // umask sets the new mask and returns the old one, which the destructor restores.
    OpenUmask() : previous_(::umask(0)) {}
    ~OpenUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class ConfigurationFileTest : public ::testing::Test {
protected:
    wxInitializer init;
    TempDir dir;
};

// A file the configuration creates is its owner's alone whatever the umask, as
// written at once or by the flusher; a file that exists keeps its mode.
TEST_F(ConfigurationFileTest, CreatedFileIsPrivateAndAnExistingOneKeepsItsMode)
{
    // With umask 000, a file created with an ordinary 0666 mode would be world-writable, so 0600
    // can only come from the configuration setting the mode itself.
    OpenUmask open;
    struct Case {
        const char* name;
        mode_t existing; // 0: no file yet
        bool soon;       // written by the flusher
        mode_t expected;
    };
    // Existing files keep even a mode wider than 0600, such as 0666.
    const Case cases[] = {
        {"created", 0, false, 0600},
        {"created by the flusher", 0, true, 0600},
        {"existing 0644", 0644, false, 0644},
        {"existing 0644, by the flusher", 0644, true, 0644},
        {"existing 0666", 0666, false, 0666},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("mode" + std::to_string(n++) + ".ini");
        if (c.existing != 0) {
            // chmod is not subject to the umask, so the existing file has exactly the case's mode.
            TempDir::write(path, "[General]\nAutoFind=0\n");
            ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
        }
        // Short delays let the flusher write well within fileHolds' 20 s bound.
        Configuration config(fileConfig(path), Configuration::FlushDelays{10ms, 50ms});
        // changeSoon runs the function on the wxFileConfig and leaves writing to the flusher,
        // whereas write() stores at once.
        if (c.soon)
            config.changeSoon([](wxFileConfig& file) { return file.Write("/General/AutoFind", true); });
        else
            config.write("/General/AutoFind", true);
        // Waiting is needed for the flusher cases, which write on their own schedule.
        ASSERT_TRUE(fileHolds(path, "AutoFind=1"));
        EXPECT_EQ(modeOf(path), c.expected);
    }
}

// $HOME/.tazu, the file that a client without -c and without tazu.ini writes.
TEST_F(ConfigurationFileTest, PerUserFileCreatedUnderAnOpenUmaskIsPrivate)
{
    const char* home = std::getenv("HOME");
    const std::string oldHome = home != nullptr ? home : "";
    // HOME points at the temporary directory, so the per-user file is created there.
    setenv("HOME", dir.path().c_str(), 1);
    {
        OpenUmask open;
        // With an empty path and an executable in a bin directory that does not exist, the choice
        // falls back to the per-user file, expected here as .tazu under HOME.
        ConfigChoice choice = ConfigLocator::open(wxEmptyString, dir.file("bin/tazclient"), "tazclient");
        Configuration config(std::move(choice.config));
        config.write("/Settings/ManualHubs", "a:1");
        // Flushing inside the OpenUmask scope creates the file while the umask is 000.
        config.flush();
    }
    // HOME is restored, or unset again if it was unset, so an empty value is not mistaken for an
    // absent one.
    if (home != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_NE(TempDir::read(dir.file(".tazu")).find("ManualHubs=a:1"), std::string::npos);
    EXPECT_EQ(modeOf(dir.file(".tazu")), 0600u);
}

// Changes made with changeSoon reach the file once they pause, at the latest
// `longest` after the first one under a steady stream, and at once by flush();
// a configuration deleted without auto-save writes nothing of them.
TEST_F(ConfigurationFileTest, ChangesSoonAreWrittenAfterTheirBurstOrByFlush)
{
    // The value is copied into the lambda, so each change carries its own number.
    const auto set = [](Configuration& config, long value) {
        return config.changeSoon([value](wxFileConfig& file) { return file.Write("/Settings/Value", value); });
    };
    const std::string burst = dir.file("burst.ini");
    {
        // The first delay is 20 ms and the second is 1 h, so only a pause in changes can cause a
        // write here.
        Configuration config(fileConfig(burst), Configuration::FlushDelays{20ms, 1h});
        // One hundred changes in a row form a single burst, and the file must end with the last
        // one, Value=100.
        for (long i = 1; i <= 100; ++i)
            set(config, i);
        EXPECT_TRUE(fileHolds(burst, "Value=100"));
        // Written once more after a later change.
        set(config, 101);
        EXPECT_TRUE(fileHolds(burst, "Value=101"));
        // changeSoon returns the function's result, here false.
        EXPECT_FALSE(config.changeSoon([](wxFileConfig&) { return false; }));
    }

    // Never quiet: written within `longest` of the first change all the same.
    const std::string stream = dir.file("stream.ini");
    {
        // The delays are swapped, so no pause is ever long enough, and only the 20 ms longest
        // delay can write.
        Configuration config(fileConfig(stream), Configuration::FlushDelays{1h, 20ms});
        const auto end = std::chrono::steady_clock::now() + 20s;
        long i = 0;
        // A change every millisecond until the file shows a value, bounded by 20 s.
        while (TempDir::read(stream).find("Value=") == std::string::npos && std::chrono::steady_clock::now() < end) {
            set(config, ++i);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_NE(TempDir::read(stream).find("Value="), std::string::npos);
    }

    const std::string held = dir.file("held.ini");
    {
        // Both delays are 1 h, so nothing reaches the file during the test unless flush() is
        // called.
        Configuration config(fileConfig(held), Configuration::FlushDelays{1h, 1h});
        set(config, 7);
        // A queued but unwritten change shows as pending, and the file is still empty.
        EXPECT_TRUE(config.flushPending());
        EXPECT_EQ(TempDir::read(held), "");
        config.flush();
        EXPECT_FALSE(config.flushPending());
        EXPECT_NE(TempDir::read(held).find("Value=7"), std::string::npos);
        set(config, 8);
        // withLock runs the function under the configuration's lock. With auto-save off,
        // destroying the object does not write Value=8.
        config.withLock([](wxFileConfig& file) { file.DisableAutoSave(); });
    }
    EXPECT_NE(TempDir::read(held).find("Value=7"), std::string::npos);
    EXPECT_EQ(TempDir::read(held).find("Value=8"), std::string::npos);
}

} // namespace

namespace {

// Counts wxWidgets' assertions while it lives; the handler before is put back.
class AssertCounter {
public:
    // wxSetAssertHandler returns the handler it replaces. The count is reset so each case starts
    // from zero.
    AssertCounter() : previous_(wxSetAssertHandler(count)) { failures = 0; }
    ~AssertCounter() { wxSetAssertHandler(previous_); }

    // Static because the handler is a plain function with no object to hold a count.
    static inline int failures = 0;

private:
    static void count(const wxString&, int, const wxString&, const wxString&, const wxString&) { ++failures; }
    wxAssertHandler_t previous_;
};

// A file edited by hand may name a group more than once (a line added in a
// second "[Settings]" at the end): it is read as one group, its later lines
// winning, and written back as one, without an assertion or a warning of
// wxWidgets. A file that names each group once is kept as it is written.
TEST_F(ConfigurationFileTest, GroupWrittenMoreThanOnceIsReadAndWrittenBackAsOne)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<const char*, const char*>> values; // key, value read
        std::string written; // after /General/ReverseLookup is set
    };
    // The expected texts show the merge: a repeated group's lines are added to the first section
    // of that name, and when a key repeats, the later line is kept and the earlier one is dropped.
    // For example, in the second case CommandGroup=c replaces a and b. Names are compared without
    // regard to letter case or surrounding slashes, and comments and blank lines stay.
    const std::vector<Case> cases = {
        {"twice",
         "[Settings]\nManualHubs=a:1\n[General]\nAutoFind=0\n[Settings]\nCommandGroup=tazclient\n",
         {{"/Settings/ManualHubs", "a:1"}, {"/Settings/CommandGroup", "tazclient"}, {"/General/AutoFind", "0"}},
         "[Settings]\nManualHubs=a:1\nCommandGroup=tazclient\n[General]\nAutoFind=0\nReverseLookup=1\n"},
        {"three times, the later lines winning",
         "[Settings]\nCommandGroup=a\n[Settings]\nCommandGroup=b\n[General]\nAutoFind=0\n"
         "[Settings]\nCommandGroup=c\nManualHubs=h:2\n",
         {{"/Settings/CommandGroup", "c"}, {"/Settings/ManualHubs", "h:2"}, {"/General/AutoFind", "0"}},
         "[Settings]\nCommandGroup=c\nManualHubs=h:2\n[General]\nAutoFind=0\nReverseLookup=1\n"},
        {"a key written twice in one section",
         "[General]\nAutoFind=1\nAutoRefreshLookupPeriod=5\nAutoFind=0\n",
         {{"/General/AutoFind", "0"}, {"/General/AutoRefreshLookupPeriod", "5"}},
         "[General]\nAutoRefreshLookupPeriod=5\nAutoFind=0\nReverseLookup=1\n"},
        {"a key of the first section written again in the second",
         "[General]\nAutoFind=1\nReverseLookupPort=1000\n[Settings]\nManualHubs=a:1\n[General]\nAutoFind=0\n",
         {{"/General/AutoFind", "0"}, {"/General/ReverseLookupPort", "1000"}, {"/Settings/ManualHubs", "a:1"}},
         "[General]\nReverseLookupPort=1000\nAutoFind=0\nReverseLookup=1\n[Settings]\nManualHubs=a:1\n"},
        {"names in another letter case, a path with its slashes, comments kept",
         "; the client's settings\n[Settings]\n# hubs\nManualHubs=a:1\n[settings]\nmanualhubs = b:2\n"
         "[/Settings/]\nCommandGroup=g\n",
         {{"/Settings/ManualHubs", "b:2"}, {"/Settings/CommandGroup", "g"}},
         "; the client's settings\n[Settings]\n# hubs\nmanualhubs = b:2\nCommandGroup=g\n[General]\n"
         "ReverseLookup=1\n"},
        {"a group and its subgroup, each twice",
         "[AutoShare]\nAll=0\n[AutoShare/x]\nk=1\n[AutoShare]\nAll=1\n[AutoShare/x]\nk=2\n",
         {{"/AutoShare/All", "1"}, {"/AutoShare/x/k", "2"}},
         "[AutoShare]\nAll=1\n[AutoShare/x]\nk=2\n[General]\nReverseLookup=1\n"},
        {"each group once: kept as written",
         "[Settings]\nManualHubs=a:1\n\n[General]\nAutoFind=0\n",
         {{"/Settings/ManualHubs", "a:1"}, {"/General/AutoFind", "0"}},
         "[Settings]\nManualHubs=a:1\n\n[General]\nAutoFind=0\nReverseLookup=1\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("repeated" + std::to_string(n++) + ".ini");
        TempDir::write(path, c.text);
        // Made for each case before the Configuration, so that both reading and writing are
        // covered.
        AssertCounter asserts;
        CaptureLog log;
        {
            Configuration config(fileConfig(path));
            for (const auto& [key, value] : c.values) {
                wxString read;
                EXPECT_TRUE(config.readString(key, &read)) << key;
                EXPECT_EQ(read.utf8_string(), value) << key;
            }
            // The write, and the save when config is destroyed, produce the whole text compared
            // below.
            config.write("/General/ReverseLookup", true);
        }
        EXPECT_EQ(TempDir::read(path), c.written);
        EXPECT_EQ(AssertCounter::failures, 0);
        // The message after << is built only when the check fails, so front() is reached only when
        // at least one line was logged.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
}

// The file beside the executable, the layer that is never written, is read
// the same way; the per-user file takes only the change.
TEST_F(ConfigurationFileTest, RepeatedGroupOfTheSystemWideFileIsReadAsOne)
{
    const char* home = std::getenv("HOME");
    const std::string oldHome = home != nullptr ? home : "";
    setenv("HOME", dir.path().c_str(), 1);
    // A bin directory holding tazu.ini makes that file the system-wide layer for an executable
    // placed there.
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
    const std::string systemWide = "[Settings]\nCommandGroup=a\n[General]\nAutoFind=0\n[Settings]\nCommandGroup=b\n";
    TempDir::write(dir.file("bin/tazu.ini"), systemWide);
    {
        AssertCounter asserts;
        // With no explicit path, the choice reads bin/tazu.ini and directs writes to a per-user
        // file under HOME.
        ConfigChoice choice = ConfigLocator::open(wxEmptyString, dir.file("bin/tazclient"), "tazclient");
        Configuration config(std::move(choice.config));
        // The later [Settings] section wins, so the value is "b", not "a".
        EXPECT_EQ(config.readString(ConfigKeys::CommandGroup, "").utf8_string(), "b");
        // The default true is not returned because AutoFind=0 is read from the system-wide file.
        EXPECT_FALSE(config.readBool("/General/AutoFind", true));
        config.write("/General/ReverseLookup", true);
        EXPECT_EQ(AssertCounter::failures, 0);
    }
    if (home != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
    // The system-wide file is left as written, and only the changed key appears in the per-user
    // file.
    EXPECT_EQ(TempDir::read(dir.file("bin/tazu.ini")), systemWide);
    EXPECT_EQ(TempDir::read(dir.file(".tazclient")), "[General]\nReverseLookup=1\n");
}

} // namespace
