// The exit statuses as the service unit sees them, the refusal of a
// configuration file that could not be kept, and the one route of a text that
// is both shown and logged.

#include "app/Application.h"
#include "app/ConfigLocator.h"
#include "app/ExitStatus.h"
#include "app/PosixIPCClient.h"
#include "app/SystemLog.h"
#include "usb/KernelModuleLoader.h"

#include "support/TempDir.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string sourceFile(const std::string& relative)
{
    const std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / relative).string();
}

TEST(ExitStatusTest, UnitDoesNotRestartAfterAStartThatCannotSucceed)
{
    std::ifstream unit(sourceFile("dist/tazclient.service.in"));
    ASSERT_TRUE(unit) << sourceFile("dist/tazclient.service.in");
    std::vector<std::string> lines;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("RestartPreventExitStatus=", 0) == 0)
            lines.push_back(line.substr(line.find('=') + 1));
    }
    ASSERT_EQ(lines.size(), 1u);
    std::set<int> listed;
    std::istringstream values(lines[0]);
    for (int value; values >> value;)
        listed.insert(value);
    EXPECT_TRUE(values.eof()) << lines[0];
    std::set<int> expected;
    for (ExitStatus status : restartCannotHelp)
        expected.insert(exitCode(status));
    EXPECT_EQ(listed, expected);
    // A crash and a passing failure are started again.
    EXPECT_EQ(listed.count(exitCode(ExitStatus::Failure)), 0u);
    EXPECT_EQ(listed.count(exitCode(ExitStatus::Ok)), 0u);
}

// The unit's settings as section -> key -> values, in the order given.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

UnitFile readUnit(const std::string& path)
{
    UnitFile unit;
    std::ifstream in(path);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            unit[section][line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return unit;
}

// A setting that is given once, as whole seconds; -1 otherwise.
long seconds(const UnitFile& unit, const std::string& section, const std::string& key)
{
    const auto group = unit.find(section);
    if (group == unit.end() || group->second.count(key) == 0 || group->second.at(key).size() != 1)
        return -1;
    const std::string& value = group->second.at(key).front();
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(value);
}

TEST(ExitStatusTest, UnitWaitsForReadinessAndBoundsItsRestarts)
{
    const UnitFile unit = readUnit(sourceFile("dist/tazclient.service.in"));
    ASSERT_EQ(unit.count("Service"), 1u) << "no [Service] in the unit";
    const auto& service = unit.at("Service");
    ASSERT_EQ(service.count("Type"), 1u);
    EXPECT_EQ(service.at("Type"), std::vector<std::string>{"notify"});
    // The client tells from its main process: systemd's default access suffices.
    EXPECT_EQ(service.count("NotifyAccess"), 0u);
    EXPECT_EQ(service.at("Restart"), std::vector<std::string>{"on-failure"});

    // The start limit belongs to [Unit]; systemd ignores it in [Service].
    for (const char* key : {"StartLimitIntervalSec", "StartLimitBurst", "StartLimitInterval"})
        EXPECT_EQ(service.count(key), 0u) << key << " in [Service]";
    const long interval = seconds(unit, "Unit", "StartLimitIntervalSec");
    const long burst = seconds(unit, "Unit", "StartLimitBurst");
    const long restartSec = seconds(unit, "Service", "RestartSec");
    ASSERT_GT(interval, 0) << "no StartLimitIntervalSec in [Unit]";
    ASSERT_GE(burst, 2) << "no StartLimitBurst in [Unit]";
    ASSERT_GT(restartSec, 0);
    // A start that fails at once, restarted every RestartSec: the start after
    // `burst` of them comes burst * RestartSec after the first, and must fall
    // inside the interval to be refused.
    EXPECT_LT(burst * restartSec, interval);
    // A client that ran for ten minutes and crashed is started again.
    EXPECT_LT(interval, 600);

    // The start may ask a running client, then wait for modprobe: both bounded,
    // so that a start that hangs there ends with its own status, well before
    // systemd's time-out (and its SIGKILL a minute later).
    const long startTimeout = seconds(unit, "Service", "TimeoutStartSec");
    const long startWaits = (PosixIPCClient::requestWaitMs + PosixIPCClient::replyWaitMs) / 1000 +
                            static_cast<long>(KernelModuleLoader::modprobeTimeLimit.count() / 1000);
    EXPECT_GT(startTimeout, startWaits + 10);
}

TEST(ExitStatusTest, EveryStatusIsDescribedOnceAndDistinct)
{
    std::set<int> seen;
    for (const ExitStatusText& text : exitStatusTexts) {
        EXPECT_TRUE(seen.insert(exitCode(text.status)).second) << exitCode(text.status);
        EXPECT_NE(std::string(text.meaning), "");
        // 200 and up are systemd's own statuses, and a status is one byte.
        EXPECT_LT(exitCode(text.status), 200);
    }
    EXPECT_EQ(seen.size(), 8u);
}

struct RefusalCase {
    const char* name;
    std::string path; // under the test folder
    std::string refusal; // {} stands for the folder, [] for the full path; empty: accepted
};

TEST(ConfigRefusalTest, FileThatCouldNotBeKeptIsRefusedWithItsPath)
{
    TempDir dir;
    const std::string root = dir.path();
    TempDir::write(root + "/existing.ini", "[General]\n");
    TempDir::write(root + "/plain", "x");
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    const RefusalCase cases[] = {
        {"existing file", "/existing.ini", ""},
        {"file made by the first write", "/new.ini", ""},
        {"dots removed", "/sub/../existing.ini", ""},
        {"missing folder", "/missing/x.ini", "The configuration file " + root +
                                                  "/missing/x.ini cannot be used: its folder " + root +
                                                  "/missing does not exist"},
        {"folder that is a file", "/plain/x.ini",
         "The configuration file " + root + "/plain/x.ini cannot be used: " + root + "/plain is not a folder"},
        {"directory", "/sub", "The configuration file " + root + "/sub cannot be used: it is a directory"},
        {"FIFO", "/fifo", "The configuration file " + root + "/fifo cannot be used: it is not a regular file"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConfigLocator::refusal(root + c.path), c.refusal);
    }
    // A relative name is named by its full path.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(root);
    EXPECT_EQ(ConfigLocator::refusal("missing/y.ini"), "The configuration file " + root +
                                                            "/missing/y.ini cannot be used: its folder " + root +
                                                            "/missing does not exist");
    EXPECT_EQ(ConfigLocator::refusal("new.ini"), "");
    std::filesystem::current_path(before);
    struct stat st {};
    EXPECT_NE(stat((root + "/new.ini").c_str(), &st), 0) << "the check made the file";
}

class FakeSystemLog : public SystemLog {
public:
    explicit FakeSystemLog(std::vector<std::string>& records) : records_(records) {}
    void open(const char*, int, int) override {}
    void write(int, const char* text) override { records_.emplace_back(text); }
    void runCommand(const std::string&) override {}

private:
    std::vector<std::string>& records_;
};

// Standard error into a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text()
    {
        restore();
        return TempDir::read(path_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

std::string journalStreamOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStreamTest, OnlyTheDeviceAndInodeOfTheDescriptorMatch)
{
    TempDir dir;
    const std::string path = dir.file("stream");
    TempDir::write(path, "");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string stream = journalStreamOf(path);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string otherInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const std::string otherDevice = std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
    EXPECT_TRUE(Application::isJournalStream(stream.c_str(), fd));
    for (const std::string& value : {otherInode, otherDevice, std::string(), std::string(":"),
                                     stream + "x", stream + ":1", std::to_string(st.st_dev)}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(Application::isJournalStream(value.c_str(), fd));
    }
    EXPECT_FALSE(Application::isJournalStream(nullptr, fd));
    EXPECT_FALSE(Application::isJournalStream(stream.c_str(), -1));
    close(fd);
}

struct RouteCase {
    const char* name;
    const char* logTarget;   // "OSEventLog": the system log
    bool journal;            // JOURNAL_STREAM names standard error
    bool redirect;           // -r given
    bool onStderr;           // the text is shown on standard error
};

class ShownAndLoggedTest : public ::testing::TestWithParam<RouteCase> {
protected:
    wxInitializer init;
    TestBus bus;
};

// Under systemd standard error and the system log both end in the journal:
// a text that is logged is not shown as well. Anywhere else it is shown.
TEST_P(ShownAndLoggedTest, TextReachesTheJournalOnceAndATerminalAlways)
{
    const RouteCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> records;
    ClientPlatform platform = ClientPlatform::choose("", "");
    platform.systemLog = std::make_unique<FakeSystemLog>(records);
    {
        Application app(nullptr, std::move(platform));
        app.logTarget = c.logTarget;
        if (c.redirect)
            app.redirectPath = dir.file("replies");
        app.chooseLogTarget();
        const std::string err = dir.file("stderr");
        CapturedStderr captured(err);
        if (c.journal)
            setenv("JOURNAL_STREAM", journalStreamOf(err).c_str(), 1);
        else
            setenv("JOURNAL_STREAM", "1:1", 1);
        const wxString text = "USBIP client drivers are not available";
        wxLogError("%s", text);
        app.showLogged(text);
        wxLog::FlushActive();
        unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(captured.text(), c.onStderr ? "USBIP client drivers are not available\n" : "");
        if (c.redirect) {
            EXPECT_EQ(TempDir::read(dir.file("replies")), "USBIP client drivers are not available\n");
        }
    }
    if (std::string(c.logTarget) == "OSEventLog") {
        EXPECT_EQ(records, std::vector<std::string>{"USBIP client drivers are not available"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ShownAndLoggedTest,
    ::testing::Values(RouteCase{"service", "OSEventLog", true, false, false},
                      RouteCase{"terminal_system_log", "OSEventLog", false, false, true},
                      RouteCase{"journal_memory_log", "", true, false, true},
                      RouteCase{"journal_reply_file", "OSEventLog", true, true, false}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

} // namespace
