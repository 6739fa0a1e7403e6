/*
 * Tests the application's exit request handling, its answer to questions when no one can be asked,
 * its command-line options and the signal watcher. AppEventsTest gives each test a wx runtime and
 * a TestBus, and Counter objects bound to event ids count what the bus delivers. CommandLineTest
 * runs one parsed command line per row of a table and compares the settings it leaves on the
 * Application. The signal tests install the watcher's handlers in this process, or in a forked
 * child where the test must change the dispositions the process starts with.
 */
#include "app/Application.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/SigtermWatcher.h"
#include "hub/ConnectionManager.h"

#include "support/ChildProcess.h"
#include "support/HubTestSupport.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/cmdline.h>
#include <wx/init.h>
#include <wx/log.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Counter {
    // Binds for the counter's whole life and unbinds in the destructor with the same id and
    // method, so a Counter on the stack leaves nothing bound when its test ends.
    explicit Counter(ThreadEventId id) : id_(id) { EventBus::bind(this, id, &Counter::handle); }
    ~Counter() { EventBus::unbind(this, id_, &Counter::handle); }
    void handle(wxThreadEvent& event)
    {
        ++count;
        // Skip lets the event go on to the other handlers bound to the same id, so counting does
        // not change what the rest of the program sees.
        event.Skip();
    }
    ThreadEventId id_;
    int count = 0;
};

class AppEventsTest : public ::testing::Test {
protected:
    // Declared before the bus, so wx is initialised before the TestBus is made and shut down only
    // after it is gone.
    wxInitializer init;
    TestBus bus;
};

TEST_F(AppEventsTest, ExitRequestsStartOneShutdownThatTheManagerCompletes)
{
    Application app(nullptr, ClientPlatform::choose("", ""));
    TempDir dir;
    auto config = makeConfiguration(dir.path);
    config->write("/General/AutoFind", false);
    ConnectionManager manager(config.get(), &app.clientDriver, true, false);
    // Bound after the manager, so it runs first and passes the event on.
    Counter shutdowns(ThreadEventId::Shutdown);
    Counter stops(ThreadEventId::StopDriver);
    Counter completes(ThreadEventId::ShutdownComplete);

    wxThreadEvent first(wxEVT_THREAD, toInt(ThreadEventId::AppExitRequest));
    first.SetPayload(std::shared_ptr<wxObject>(std::make_shared<AppExitRequestPayload>(false)));
    app.handleAppExitRequest(first);
    wxThreadEvent second(first);
    app.handleAppExitRequest(second); // a second SIGTERM or EXIT
    // Waits until the manager's ShutdownComplete has been counted. Both exit requests must have
    // been handled by then, so a second completion would show up in the checks below.
    ASSERT_TRUE(bus.drainUntil([&] { return completes.count == 1; }));
    EventBus::post(ThreadEventId::Shutdown); // a repeated request changes nothing
    bus.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // one poll of the table
    bus.drain();

    // Two Shutdown events: one from the exit requests, which make a single shutdown between them,
    // and one from the repeated post above. No StopDriver is counted, and the repeated Shutdown
    // brings no second ShutdownComplete.
    EXPECT_EQ(shutdowns.count, 2);
    EXPECT_EQ(stops.count, 0);
    EXPECT_EQ(completes.count, 1);
}

TEST_F(AppEventsTest, AskQuestionLogsAndAnswersYes)
{
    class Capture : public wxLog {
    public:
        std::vector<wxString> texts;

    protected:
        void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { texts.push_back(msg); }
    } capture;
    // The question's record goes to capture. The previous target is put back before the ASSERT, so
    // a failed size check cannot leave capture installed after the test.
    wxLog* previous = wxLog::SetActiveTarget(&capture);
    Application app(nullptr, ClientPlatform::choose("", ""));
    // The "%s" in the question reaches the record unchanged, as the expected text shows, so the
    // question is not used as a format string.
    EXPECT_EQ(app.askQuestion("Sure 100%s?"), wxYES);
    wxLog::SetActiveTarget(previous);
    ASSERT_EQ(capture.texts.size(), 1u);
    EXPECT_EQ(capture.texts[0], "Sure 100%s? -> defaulting to YES");
}

// One command line: the arguments after the program name, and the settings it should leave on the
// Application.
struct CommandLineCase {
    const char* name;
    std::vector<const char*> args;
    const char* logTarget;
    const char* configPath;
    const char* controlCommand;
    const char* redirectPath;
    bool admin, preferIPv6, daemon, traceMsgs;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {
protected:
    wxInitializer init;
};

TEST_P(CommandLineTest, OptionsBecomeSettings)
{
    const CommandLineCase& c = GetParam();
    std::vector<char*> argv;
    // The parser skips argv[0], so the program name goes first and only c.args are read as
    // options.
    argv.push_back(const_cast<char*>("tazclient"));
    for (const char* arg : c.args)
        argv.push_back(const_cast<char*>(arg));
    Application app(nullptr, ClientPlatform::choose("", ""));
    wxCmdLineParser parser(static_cast<int>(argv.size()), argv.data());
    // OnInitCmdLine must declare the options before Parse. Parse(false) shows no usage text, and a
    // result of 0 means every argument was taken.
    app.OnInitCmdLine(parser);
    ASSERT_EQ(parser.Parse(false), 0);
    ASSERT_TRUE(app.OnCmdLineParsed(parser));
    EXPECT_EQ(app.logTarget, c.logTarget);
    EXPECT_EQ(app.configPath, c.configPath);
    EXPECT_EQ(app.controlCommand, c.controlCommand);
    EXPECT_EQ(app.redirectPath, c.redirectPath);
    EXPECT_EQ(app.admin, c.admin);
    EXPECT_EQ(app.preferIPv6, c.preferIPv6);
    EXPECT_EQ(app.daemon, c.daemon);
    EXPECT_EQ(app.traceMsgs, c.traceMsgs);
    // Expected true on every row, since no row's arguments change it.
    EXPECT_TRUE(app.autoFindDefault);
}

// Each row is named by its name field, so a failure names the command line, for example
// ".../long_forms". Rows without -l or --log expect the log target "OSEventLog".
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"none", {}, "OSEventLog", "", "", "", false, false, false, false},
        CommandLineCase{"long_log", {"--log=/var/log/x.log"}, "/var/log/x.log", "", "", "", false, false, false, false},
        CommandLineCase{"short_log", {"-l", "/var/log/x.log"}, "/var/log/x.log", "", "", "", false, false, false, false},
        CommandLineCase{"all",
                        {"-c", "a.ini", "-a", "-t", "LIST", "-p", "-r", "out.txt", "-m", "-n"},
                        "OSEventLog", "a.ini", "LIST", "out.txt", true, true, true, true},
        CommandLineCase{"long_forms",
                        {"--config", "b.ini", "--admin", "--control=USE,hub.1", "--preferipv6", "--redirect=r",
                         "--daemon"},
                        "OSEventLog", "b.ini", "USE,hub.1", "r", true, true, true, false}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// Sets SIGINT and SIGHUP to their defaults, which a test program started with
// them ignored (nohup, a background job of a script) would otherwise hand on.
void defaultStopSignals()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

TEST(SigtermWatcherTest, HandlerOnlyRecordsAndTheWatcherActsOutsideIt)
{
    defaultStopSignals();
    SigtermWatcher::installHandlers();
    SigtermWatcher::installStopHandlers();
    std::mutex lock;
    std::vector<int> seen;
    // Polls up to 1000 times, 5 ms apart, about 5 s in all, until n signals are recorded. It then
    // returns a copy taken under the lock, even when it holds fewer than n, so the comparison
    // shows what is missing.
    const auto wait = [&](size_t n) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (seen.size() >= n)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    };
    // Signals before the watcher runs are acted on when it starts, each once.
    std::raise(SIGINT);
    std::raise(SIGTERM);
    std::raise(SIGINT);
    // True before any watcher exists: the handler itself records the signal.
    EXPECT_TRUE(SigtermWatcher::sigtermReceived());
    SigtermWatcher watcher;
    ASSERT_TRUE(watcher.start([&](int signalNumber) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(signalNumber);
    }));
    // Two SIGINTs and one SIGTERM raised before start are reported as one of each, SIGINT first,
    // even though SIGTERM was raised between the two SIGINTs.
    EXPECT_EQ(wait(2), (std::vector<int>{SIGINT, SIGTERM}));
    // Each of the stopping signals reaches the watcher, none ends the process.
    std::vector<int> expected{SIGINT, SIGTERM};
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        std::raise(signalNumber);
        expected.push_back(signalNumber);
        // The signal's name goes into the failure message, so a missing signal is named.
        EXPECT_EQ(wait(expected.size()), expected) << SigtermWatcher::signalName(signalNumber);
    }
    watcher.stop();
    std::raise(SIGTERM); // no watcher: recorded only
    // The 20 ms give a late report time to arrive. The list is still unchanged afterwards, and the
    // process is still alive because the handler remains installed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(wait(expected.size()), expected);
}

TEST(SigtermWatcherTest, InterruptAndHangUpStayIgnoredWhenStartedIgnored)
{
    // In a child, so that this process keeps its own dispositions. Exit status:
    // bit 0 set when SIGINT was left at its ignored start, bit 1 for SIGHUP.
    struct Case {
        const char* name;
        bool ignoreAtStart;
        int expectedStatus;
    } cases[] = {
        {"started with defaults: both handled", false, 0},
        {"started with both ignored (nohup, background job)", true, 3},
    };
    for (const Case& c : cases) {
        // The lambda runs in a forked child. It ends with _exit, so the child runs none of the
        // test program's exit handlers or static destructors.
        ChildProcess child = ChildProcess::fork([&] {
            defaultStopSignals();
            if (c.ignoreAtStart) {
                signal(SIGINT, SIG_IGN);
                signal(SIGHUP, SIG_IGN);
            }
            SigtermWatcher::installHandlers();
            SigtermWatcher::installStopHandlers();
            int status = 0;
            // Builds the exit status as bits. A case started with both signals ignored gives 1|2 =
            // 3. A case started with defaults gives 0 when both now run handleSigterm. Any other
            // handler adds 4, which matches neither case.
            for (const auto& [signalNumber, bit] : {std::pair{SIGINT, 1}, std::pair{SIGHUP, 2}}) {
                struct sigaction current {};
                // A null new action only reads the current disposition into current.
                sigaction(signalNumber, nullptr, &current);
                if (current.sa_handler == SIG_IGN)
                    status |= bit;
                else if (current.sa_handler != handleSigterm)
                    status |= 4;
            }
            _exit(status);
        });
        ASSERT_TRUE(child) << c.name;
        // No value means the child had not ended within 10 s.
        const std::optional<int> status = child.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << c.name;
        // Not exited means the child was ended by a signal. In that case WEXITSTATUS would not be
        // meaningful.
        ASSERT_TRUE(WIFEXITED(*status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(*status), c.expectedStatus) << c.name;
    }
}

} // namespace
