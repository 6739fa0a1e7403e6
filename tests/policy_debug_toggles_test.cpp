#include "app/DebugToggles.h"
#include "app/ShellRunner.h"
#include "app/SystemShellRunner.h"
#include "core/UniqueFd.h"
#include "support/TempDir.h"

#include "policy_fixtures.h"

#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace policytest;

namespace {

// Records every call. A command whose output is wanted runs for real, on the
// test's own system log when one is set, else writes "copied".
class RecordingShell : public ShellRunner {
public:
    void run(const wxString& command) override { calls.push_back("run " + command); }
    bool runWithOutput(const wxString& command, int outputFd) override
    {
        calls.push_back("output " + command);
        if (systemLog.empty())
            return ::write(outputFd, "copied\n", 7) == 7;
        wxString onTestLog = command;
        EXPECT_EQ(onTestLog.Replace("/var/log/syslog", wxString(systemLog)), 1u);
        return SystemShellRunner().runWithOutput(onTestLog, outputFd);
    }
    void sleepSeconds(int seconds) override { calls.push_back(wxString::Format("sleep %d", seconds)); }
    std::vector<wxString> calls;
    std::string systemLog;
};

const char* const debugQuestion =
    "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?";

class DebugTogglesTest : public ::testing::Test {
protected:
    DebugTogglesTest()
    {
        DebugToggles::Hooks hooks;
        hooks.getConnectionCount = [this] { return connections; };
        hooks.askQuestion = [this](const wxString& q) {
            questions.push_back(q);
            return answer;
        };
        hooks.hasClientDriver = [this] { return driver; };
        hooks.startClientDriver = [this] {
            ++driverStarts;
            driver = driverStartWorks;
        };
        hooks.autoFindDefault = [this] { return autoFindDefault; };
        hooks.setTraceMsgs = [this](bool on) { traceMsgs = on; };
        toggles = std::make_unique<DebugToggles>(cfg.config.get(), shell, hooks, logCopy());
    }

    // The one lookup control event of each posted event, in order.
    static std::vector<std::pair<wxString, int32_t>> controls(const std::vector<Posted>& events)
    {
        std::vector<std::pair<wxString, int32_t>> result;
        for (const Posted& p : events) {
            EXPECT_EQ(p.id, ThreadEventId::LookupStateControl);
            if (const auto* c = p.as<LookupStateControlEvent>())
                result.emplace_back(c->lookupName, c->command);
        }
        return result;
    }
    using Controls = std::vector<std::pair<wxString, int32_t>>;

    std::string logCopy() const { return files.file("driver.log"); }

    // One whole debug period; the marker it used.
    wxString runAPeriod()
    {
        toggles->handleToggleDebugMode();
        const wxString marker = toggles->debugMarker();
        toggles->handleToggleDebugMode();
        bus.take();
        return marker;
    }

    wxInitializer init;
    TempDir files;
    RecordingBus bus;
    CountingConfig cfg;
    RecordingShell shell;
    std::unique_ptr<DebugToggles> toggles;
    int connections = 1;
    std::vector<wxString> questions;
    int answer = wxYES;
    bool driver = false;
    bool driverStartWorks = true;
    int driverStarts = 0;
    bool autoFindDefault = true;
    bool traceMsgs = false;
};

TEST_F(DebugTogglesTest, DebugModeNeedsExactlyOneConnection)
{
    struct Case {
        int connections;
        const char* text;
    };
    const Case cases[] = {
        {0, "Please connect to a Morvalent Connector server before using Debug Mode"},
        {2, "Please connect to only *one* Morvalent Connector server before using Debug Mode"},
        {5, "Please connect to only *one* Morvalent Connector server before using Debug Mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connections);
        connections = c.connections;
        toggles->handleToggleDebugMode();
        auto events = bus.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, ThreadEventId::DisplayMessageBox);
        const auto* box = events[0].as<MessageBoxEvent>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text, c.text);
        EXPECT_EQ(box->style, wxOK | wxICON_ERROR);
        EXPECT_FALSE(toggles->debugMode());
        EXPECT_TRUE(questions.empty());
        EXPECT_EQ(driverStarts, 0);
    }
}

TEST_F(DebugTogglesTest, TwoTogglesRunAPeriodAndCollectItsLog)
{
    toggles->handleToggleDebugMode();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], debugQuestion);
    EXPECT_EQ(driverStarts, 1);
    EXPECT_TRUE(toggles->debugMode());
    const wxString marker = toggles->debugMarker();
    ASSERT_FALSE(marker.empty());
    EXPECT_TRUE(marker.IsNumber()) << marker;
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ThreadEventId::SetDriverDebugLevel);
    const auto* on = events[0].as<SetDebugLevelEvent>();
    ASSERT_NE(on, nullptr);
    EXPECT_TRUE(on->debugOn);
    EXPECT_EQ(on->marker, marker);

    toggles->handleToggleDebugMode();
    EXPECT_EQ(questions.size(), 1u); // turning off asks nothing
    EXPECT_EQ(driverStarts, 1);
    EXPECT_FALSE(toggles->debugMode());
    EXPECT_EQ(toggles->debugMarker(), marker);
    events = bus.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, ThreadEventId::SetDriverDebugLevel);
    const auto* off = events[0].as<SetDebugLevelEvent>();
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->debugOn);
    EXPECT_EQ(off->marker, marker);
    EXPECT_EQ(events[1].id, ThreadEventId::CollectDriverLog);
    EXPECT_TRUE(shell.calls.empty());

    std::ofstream(logCopy()) << "old copy\n";
    toggles->handleCollectDriverLog();
    const std::vector<wxString> expected = {
        "sleep 1",
        "run sync",
        "output sed -n '/" + marker + ", 1/,/" + marker + ", 0/p' /var/log/syslog",
    };
    EXPECT_EQ(shell.calls, expected);
    EXPECT_EQ(TempDir::read(logCopy()), "copied\n"); // replaced, not appended to
    struct stat st;
    ASSERT_EQ(::lstat(logCopy().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    const auto* box = events[0].as<MessageBoxEvent>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, "Debugging information can be found on this machine in " + logCopy());
    EXPECT_EQ(box->style, wxOK | wxICON_INFORMATION);
    EXPECT_STREQ(DebugToggles::driverLogPath, "/tmp/quillbridge_driver.log");
}

// The copy is written by root into /tmp, where any user may have planted a
// node at its name: the node is replaced, never written through or waited on,
// and a directory stays as it was.
TEST_F(DebugTogglesTest, CollectReplacesWhateverWasPlantedAtTheCopysName)
{
    const std::string victim = files.file("victim");
    const std::string fifo = files.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // A reader, so that a write through the FIFO would not block but arrive.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        bool replaced;
    };
    const Case cases[] = {
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }, true},
        {"dangling link",
         [&](const std::string& p) { ASSERT_EQ(::symlink(files.file("made").c_str(), p.c_str()), 0); }, true},
        {"link to a FIFO", [&](const std::string& p) { ASSERT_EQ(::symlink(fifo.c_str(), p.c_str()), 0); }, true},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, true},
        {"directory",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
             std::ofstream(p + "/inside") << "theirs";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(victim) << "keep\n";
        ASSERT_NO_FATAL_FAILURE(c.plant(logCopy()));
        runAPeriod();
        toggles->handleCollectDriverLog();
        EXPECT_EQ(bus.take().size(), 1u); // the box, in every case
        EXPECT_EQ(TempDir::read(victim), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(files.file("made")));
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "written through the FIFO";
        struct stat st;
        ASSERT_EQ(::lstat(logCopy().c_str(), &st), 0);
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(TempDir::read(logCopy()), "copied\n");
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(TempDir::read(logCopy() + "/inside"), "theirs");
        }
        std::filesystem::remove_all(logCopy());
    }
    ::close(reader);
    // Only the copy itself was made: no file is left beside it.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(files.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"fifo", "victim"}));
}

TEST_F(DebugTogglesTest, NoAnswerLeavesDebugModeOff)
{
    answer = wxNO;
    toggles->handleToggleDebugMode();
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_FALSE(toggles->debugMode());
    EXPECT_TRUE(toggles->debugMarker().empty());
    EXPECT_EQ(driverStarts, 0);
    EXPECT_TRUE(bus.take().empty());
}

TEST_F(DebugTogglesTest, DebugModeChangesEvenWhenTheBridgeCannotStart)
{
    driverStartWorks = false;
    toggles->handleToggleDebugMode();
    EXPECT_TRUE(toggles->debugMode());
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, ThreadEventId::SetDriverDebugLevel);
    // Turning off tries to start the bridge again.
    toggles->handleToggleDebugMode();
    EXPECT_EQ(driverStarts, 2);
    EXPECT_FALSE(toggles->debugMode());
}

TEST_F(DebugTogglesTest, CollectWithoutAPeriodRunsNothing)
{
    toggles->handleCollectDriverLog();
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(bus.take().empty());
}

// Runs the collect command with a real shell over a log file of the test's own.
class CollectCommandTest : public ::testing::Test {
protected:
    CollectCommandTest()
    {
        char dir[] = "/tmp/policy_collect_XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        log_ = dir_ + "/syslog";
        out_ = dir_ + "/driver.log";
    }
    ~CollectCommandTest() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string run(const wxString& marker, const std::string& logText)
    {
        std::ofstream(log_) << logText;
        wxString command = DebugToggles::collectCommand(marker);
        EXPECT_EQ(command.Replace("/var/log/syslog", wxString(log_)), 1u);
        // From the test's folder, so that a file the shell were made to create shows.
        const std::string line = "cd '" + dir_ + "' && " + command.ToStdString();
        const UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(SystemShellRunner().runWithOutput(line, out.get()));
        return TempDir::read(out_);
    }
    bool exists(const std::string& name) const
    {
        struct stat st;
        return stat((dir_ + "/" + name).c_str(), &st) == 0;
    }

    std::string dir_;
    std::string log_;
    std::string out_;
};

TEST_F(CollectCommandTest, CopiesTheMarkedStretch)
{
    const std::string log = "a\n"
                            "kernel: 1700000000123456, 1\n"
                            "usb traffic\n"
                            "kernel: 1700000000123456, 0\n"
                            "after\n";
    EXPECT_EQ(run("1700000000123456", log),
              "kernel: 1700000000123456, 1\nusb traffic\nkernel: 1700000000123456, 0\n");
}

TEST_F(CollectCommandTest, MarkerIsNeverInterpretedByTheShellOrAsAPattern)
{
    const std::string log = "x.y, 1\nline\nx.y, 0\nxzy, 1\nother\n";
    EXPECT_EQ(run("x.y", log), "x.y, 1\nline\nx.y, 0\n");

    const wxString hostile[] = {"'; touch pwned; '", "$(touch pwned)", "`touch pwned`", "a/b\\c'\"", "1\n2"};
    for (const wxString& marker : hostile) {
        SCOPED_TRACE(marker.ToStdString());
        const std::string m = marker.ToStdString();
        const std::string text = "before\n" + m + ", 1\ninside\n" + m + ", 0\n";
        const std::string copied = run(marker, text);
        EXPECT_FALSE(exists("pwned"));
        if (marker.Find('\n') == wxNOT_FOUND) {
            EXPECT_EQ(copied, m + ", 1\ninside\n" + m + ", 0\n");
        }
    }
}

TEST_F(DebugTogglesTest, CollectCopiesThePeriodFromTheSystemLog)
{
    const wxString marker = runAPeriod();
    const std::string m(marker.utf8_str());
    shell.systemLog = files.file("syslog");
    std::ofstream(shell.systemLog) << "before\n" << m << ", 1\nusb traffic\n" << m << ", 0\nafter\n";
    toggles->handleCollectDriverLog();
    EXPECT_EQ(TempDir::read(logCopy()), m + ", 1\nusb traffic\n" + m + ", 0\n");
}

TEST_F(DebugTogglesTest, AutoFindTogglesAndTellsBothLookups)
{
    toggles->handleToggleAutoFind();
    EXPECT_EQ(cfg.value("/General/AutoFind"), wxString("0"));
    EXPECT_EQ(cfg.onDisk("/General/AutoFind"), wxString("0"));
    EXPECT_EQ(controls(bus.take()), (Controls{{"Bonjour", 1}, {"Bonjour SSL", 1}}));

    toggles->handleToggleAutoFind();
    EXPECT_EQ(cfg.value("/General/AutoFind"), wxString("1"));
    EXPECT_EQ(controls(bus.take()), (Controls{{"Bonjour", 0}, {"Bonjour SSL", 0}}));
}

TEST_F(DebugTogglesTest, AutoFindReadsTheApplicationsDefault)
{
    autoFindDefault = false;
    toggles->handleToggleAutoFind();
    EXPECT_EQ(cfg.value("/General/AutoFind"), wxString("1"));
    EXPECT_EQ(controls(bus.take()), (Controls{{"Bonjour", 0}, {"Bonjour SSL", 0}}));
}

TEST_F(DebugTogglesTest, ReverseLookupToggles)
{
    toggles->handleToggleReverseLookup();
    EXPECT_EQ(cfg.value("/General/ReverseLookup"), wxString("1"));
    EXPECT_EQ(cfg.onDisk("/General/ReverseLookup"), wxString("1"));
    EXPECT_EQ(controls(bus.take()), (Controls{{"Reverse", 0}}));
    toggles->handleToggleReverseLookup();
    EXPECT_EQ(cfg.value("/General/ReverseLookup"), wxString("0"));
    EXPECT_EQ(controls(bus.take()), (Controls{{"Reverse", 1}}));
}

TEST_F(DebugTogglesTest, AutoFindOffStopsBothLookupsEveryTime)
{
    cfg.set("/General/AutoFind", "1");
    for (int i = 0; i < 2; ++i) {
        toggles->handleAutoFindOff();
        EXPECT_EQ(cfg.value("/General/AutoFind"), wxString("0"));
        EXPECT_EQ(cfg.onDisk("/General/AutoFind"), wxString("0"));
        EXPECT_EQ(controls(bus.take()), (Controls{{"Bonjour", 1}, {"Bonjour SSL", 1}}));
    }
}

TEST_F(DebugTogglesTest, RoutedCommandsGoToTheBridgeOrTheUserCommands)
{
    struct Case {
        const char* text;
        std::optional<ThreadEventId> id;
        const char* posted;
        bool startsDriver;
    };
    const Case cases[] = {
        {"driver,MixedWord", ThreadEventId::DriverCommand, "MixedWord", true},
        {"DrIvEr,a,B", ThreadEventId::DriverCommand, "a,B", true},
        {"DRIVER,", std::nullopt, "", false},
        {"user,traceMsgs=on", ThreadEventId::UserCommand, "traceMsgs=on", false},
        {"USER,%s%n", ThreadEventId::UserCommand, "%s%n", false},
        {"USER,", std::nullopt, "", false},
        {"DRIVERX,abc", std::nullopt, "", false},
        {" DRIVER,abc", std::nullopt, "", false},
        {"hello", std::nullopt, "", false},
        {"", std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        driver = false;
        driverStarts = 0;
        toggles->handleRoutedCommand(c.text);
        auto events = bus.take();
        EXPECT_EQ(driverStarts, c.startsDriver ? 1 : 0);
        if (!c.id) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, *c.id);
        EXPECT_EQ(events[0].text, c.posted);
    }
}

TEST_F(DebugTogglesTest, DriverCommandGoesOnWhenTheBridgeFailsOrExists)
{
    driverStartWorks = false;
    toggles->handleRoutedCommand("DRIVER,x");
    EXPECT_EQ(driverStarts, 1);
    EXPECT_EQ(bus.take().size(), 1u);
    driver = true;
    toggles->handleRoutedCommand("DRIVER,y");
    EXPECT_EQ(driverStarts, 1);
    EXPECT_EQ(bus.take().size(), 1u);
}

TEST_F(DebugTogglesTest, UserCommandsSwitchTracing)
{
    struct Case {
        const char* text;
        bool before;
        bool after;
    };
    const Case cases[] = {
        {"TRACEMSGS=ON", false, true},  {"traceMsgs=on", false, true},   {"traceMsgs=off", true, false},
        {"TraceMsgs=Off", true, false}, {"traceMsgs", true, true},       {"traceMsgs", false, false},
        {"traceMsgs=on ", false, false}, {"traceMsgs=yes", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        traceMsgs = c.before;
        toggles->handleUserCommand(c.text);
        EXPECT_EQ(traceMsgs, c.after);
    }
}

TEST_F(DebugTogglesTest, RoutedUserCommandReachesTracing)
{
    bus.Bind(wxEVT_THREAD, [this](wxThreadEvent& e) { toggles->handleUserCommand(e.GetString()); e.Skip(); },
             toInt(ThreadEventId::UserCommand));
    toggles->handleRoutedCommand("user,TRACEMSGS=ON");
    bus.take();
    EXPECT_TRUE(traceMsgs);
}

} // namespace
