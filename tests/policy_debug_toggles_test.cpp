#include "app/DebugToggles.h"
#include "app/ShellRunner.h"

#include "policy_fixtures.h"

#include <gtest/gtest.h>
#include <wx/defs.h>
#include <wx/init.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace policytest;

namespace {

class RecordingShell : public ShellRunner {
public:
    void run(const wxString& command) override { calls.push_back("run " + command); }
    void sleepSeconds(int seconds) override { calls.push_back(wxString::Format("sleep %d", seconds)); }
    std::vector<wxString> calls;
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
        toggles = std::make_unique<DebugToggles>(cfg.config.get(), shell, hooks);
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

    wxInitializer init;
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

    toggles->handleCollectDriverLog();
    const std::vector<wxString> expected = {
        "sleep 1",
        "run sync",
        "run rm -f /tmp/quillbridge_driver.log && set -C && sed -n '/" + marker + ", 1/,/" + marker +
            ", 0/p' /var/log/syslog > /tmp/quillbridge_driver.log",
    };
    EXPECT_EQ(shell.calls, expected);
    events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    const auto* box = events[0].as<MessageBoxEvent>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, "Debugging information can be found on this machine in /tmp/quillbridge_driver.log");
    EXPECT_EQ(box->style, wxOK | wxICON_INFORMATION);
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
        EXPECT_EQ(command.Replace(DebugToggles::driverLogPath, wxString(out_)), 2u);
        const std::string line = "cd '" + dir_ + "' && " + command.ToStdString();
        std::system(line.c_str());
        std::ifstream in(out_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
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

TEST_F(CollectCommandTest, CopiesTheMarkedStretchAndReplacesTheFile)
{
    std::ofstream(out_) << "old content\n";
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

TEST_F(CollectCommandTest, DoesNotWriteThroughALinkPlantedAtTheFile)
{
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), out_.c_str()), 0);
    run("42", "42, 1\nx\n42, 0\n");
    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep");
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
