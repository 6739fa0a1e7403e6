// How the configuration file is replaced when the configuration is flushed: the
// system calls traced in their order, a failure at each of them, a process
// killed at each of them, the mode and owner kept, and links followed only when
// they are root's or the client's own. At every step the file holds either its
// old text or its new one, whole.

#include "app/ConfigLocator.h"
#include "core/Configuration.h"
#include "core/DurableFile.h"

#include "lookup_test_support.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string oldText = "[General]\nAutoFind=0\n";
const std::string newText = "[General]\nAutoFind=1\n";

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The real calls, each one traced under a name. Before each call the watched
// file must hold one of the texts that count as whole (or be absent when it
// did not exist before); a call named in failAt fails with failErrno instead
// of running, and the process dies (SIGKILL) at the call named in dieAt.
class TracingCalls : public DurableFile::Calls {
public:
    TracingCalls(std::string watched, std::vector<std::string> whole, bool mayBeAbsent)
        : watched_(std::move(watched)), whole_(std::move(whole)), mayBeAbsent_(mayBeAbsent)
    {
    }

    std::vector<std::string> trace;      // consecutive writes traced once
    std::vector<std::string> violations; // what the watched file held when it was not whole
    std::string failAt;
    int failErrno = EIO;
    std::string dieAt;

    int lstat(const char* path, struct stat* status) override
    {
        return step("lstat", [&] { return Calls::lstat(path, status); });
    }
    ssize_t readlink(const char* path, char* buffer, size_t size) override
    {
        return step("readlink", [&] { return static_cast<int>(Calls::readlink(path, buffer, size)); });
    }
    int makeTemp(char* pattern) override
    {
        const int fd = step("makeTemp", [&] { return Calls::makeTemp(pattern); });
        if (fd >= 0) {
            freshFd_ = fd;
            fresh_ = pattern;
        }
        return fd;
    }
    ssize_t write(int fd, const void* data, size_t size) override
    {
        return step("write", [&] { return static_cast<int>(Calls::write(fd, data, size)); });
    }
    int fchown(int fd, uid_t owner, gid_t group) override
    {
        return step("fchown", [&] { return Calls::fchown(fd, owner, group); });
    }
    int fchmod(int fd, mode_t mode) override
    {
        return step("fchmod", [&] { return Calls::fchmod(fd, mode); });
    }
    int fsync(int fd) override { return step("fsync " + what(fd), [&] { return Calls::fsync(fd); }); }
    int close(int fd) override
    {
        const std::string call = "close " + what(fd);
        // The number may be handed out again.
        freshFd_ = fd == freshFd_ ? -1 : freshFd_;
        folderFd_ = fd == folderFd_ ? -1 : folderFd_;
        return step(call, [&] { return Calls::close(fd); });
    }
    int rename(const char* from, const char* to) override
    {
        return step("rename " + name(from) + " " + name(to), [&] { return Calls::rename(from, to); });
    }
    int unlink(const char* path) override
    {
        return step("unlink " + name(path), [&] { return Calls::unlink(path); });
    }
    int openFolder(const char* path) override
    {
        const int fd = step("openFolder", [&] { return Calls::openFolder(path); });
        folderFd_ = fd;
        return fd;
    }

private:
    std::string what(int fd) const
    {
        return fd == freshFd_ ? "fresh" : fd == folderFd_ ? "folder" : "other";
    }
    std::string name(const std::string& path) const
    {
        return path == fresh_ ? "fresh" : path == watched_ ? "file" : path;
    }

    int step(const std::string& call, const std::function<int()>& run)
    {
        if (trace.empty() || call != "write" || trace.back() != "write")
            trace.push_back(call);
        check();
        if (call == dieAt)
            ::raise(SIGKILL);
        if (call == failAt) {
            errno = failErrno;
            return -1;
        }
        return run();
    }

    void check()
    {
        if (!exists(watched_)) {
            if (!mayBeAbsent_)
                violations.push_back("absent at " + trace.back());
            return;
        }
        const std::string held = TempDir::read(watched_);
        if (std::find(whole_.begin(), whole_.end(), held) == whole_.end())
            violations.push_back("\"" + held + "\" at " + trace.back());
    }

    std::string watched_;
    std::vector<std::string> whole_;
    bool mayBeAbsent_;
    std::string fresh_;
    int freshFd_ = -1;
    int folderFd_ = -1;
};

class ConfigWriteTest : public ::testing::Test {
protected:
    // The configuration named on the command line, flushed through calls.
    std::unique_ptr<Configuration> open(const std::string& path, DurableFile::Calls& calls)
    {
        ConfigChoice choice =
            ConfigLocator::open(wxString::FromUTF8(path), dir.file("bin/tazclient"), "tazclient", calls);
        return std::make_unique<Configuration>(std::move(choice.config));
    }

    wxInitializer init;
    TempDir dir;
};

const std::vector<std::string> replacingCalls = {
    "lstat", "makeTemp", "write", "fchmod", "fsync fresh", "close fresh", "rename fresh file",
    "openFolder", "fsync folder", "close folder"};

std::vector<std::string> withOwner()
{
    std::vector<std::string> calls = replacingCalls;
    calls.insert(calls.begin() + 3, "fchown");
    return calls;
}

// The new text is synced in a file of its own, renamed over the old one, and
// the folder synced; the old file is never removed, and the file is whole at
// every step. A new file is the same without taking an owner over.
TEST_F(ConfigWriteTest, FlushWritesAFreshFileSyncsItAndRenamesItOverTheOld)
{
    struct Case {
        const char* name;
        bool existing;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"existing file", true, withOwner()},
        {"new file", false, replacingCalls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.existing ? "old" : "new") + ".ini");
        if (c.existing)
            TempDir::write(path, oldText);
        TracingCalls calls(path, {oldText, newText}, !c.existing);
        auto config = open(path, calls);
        calls.trace.clear();
        config->write("/General/AutoFind", true);
        EXPECT_EQ(calls.trace, c.calls);
        EXPECT_TRUE(calls.violations.empty()) << calls.violations.front();
        EXPECT_EQ(TempDir::read(path), newText);

        // Nothing changed since: nothing is written.
        calls.trace.clear();
        config->flush();
        EXPECT_TRUE(calls.trace.empty());
    }
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"new.ini", "old.ini"}));
}

// A failure at any step before the rename leaves the old file as it was and
// no fresh file; after the rename the new file is in place. Either way it is
// logged with the step, and the next flush writes the text again.
TEST_F(ConfigWriteTest, FailureAtEachStepKeepsAWholeFileAndIsLogged)
{
    struct Case {
        const char* step;
        int error;
        bool renamed; // the new file is in place
        const char* logged;
    };
    const Case cases[] = {
        {"makeTemp", ENOSPC, false, "cannot create a file beside "},
        {"write", ENOSPC, false, "cannot write, error 28 (No space left on device)"},
        {"fchown", EPERM, false, "cannot give "},
        {"fchmod", EPERM, false, "cannot set the mode of "},
        {"fsync fresh", EIO, false, "cannot sync "},
        {"close fresh", EIO, false, "cannot close "},
        {"rename fresh file", EXDEV, false, "cannot rename "},
        {"openFolder", EACCES, true, "cannot open the folder "},
        {"fsync folder", EIO, true, "cannot sync the folder "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TempDir folder;
        const std::string path = folder.file("taz" + std::to_string(n++) + ".ini");
        TempDir::write(path, oldText);
        TracingCalls calls(path, {oldText, newText}, false);
        auto config = open(path, calls);
        calls.failAt = c.step;
        calls.failErrno = c.error;
        {
            CaptureLog log;
            config->write("/General/AutoFind", true);
            EXPECT_TRUE(log.contains("Configuration file " + path + " could not be saved: " + c.logged))
                << testing::PrintToString(log.lines());
        }
        EXPECT_TRUE(calls.violations.empty()) << calls.violations.front();
        EXPECT_EQ(TempDir::read(path), c.renamed ? newText : oldText);
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{std::filesystem::path(path).filename()});
        const auto unlinks = std::count_if(calls.trace.begin(), calls.trace.end(),
                                           [](const std::string& call) { return call.rfind("unlink", 0) == 0; });
        const bool freshMade = std::string(c.step) != "makeTemp" && !c.renamed;
        EXPECT_EQ(unlinks, freshMade ? 1 : 0);
        EXPECT_EQ(std::count(calls.trace.begin(), calls.trace.end(), "unlink file"), 0);

        calls.failAt.clear();
        calls.trace.clear();
        config->flush();
        EXPECT_EQ(TempDir::read(path), newText);
        EXPECT_FALSE(calls.trace.empty());
    }
}

// A client killed at any step of a write leaves the file whole, old or new:
// never absent, never empty. (Only a fresh file may remain beside it.)
TEST_F(ConfigWriteTest, KillAtEachStepLeavesTheOldFileOrTheNewOneWhole)
{
    for (const std::string& step : withOwner()) {
        SCOPED_TRACE(step);
        TempDir folder;
        const std::string path = folder.file("taz.ini");
        TempDir::write(path, oldText);
        ChildProcess child = ChildProcess::fork([&] {
            TracingCalls calls(path, {oldText, newText}, false);
            auto config = open(path, calls);
            calls.dieAt = step;
            config->write("/General/AutoFind", true);
            std::_Exit(0);
        });
        ASSERT_TRUE(child);
        const std::optional<int> status = child.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status)); // the step was reached
        const std::string held = TempDir::read(path);
        EXPECT_TRUE(held == oldText || held == newText) << held;
        const bool renamed = step == "openFolder" || step == "fsync folder" || step == "close folder";
        EXPECT_EQ(held, renamed ? newText : oldText);
        // The next start removes the fresh file that the cut left behind.
        open(path, DurableFile::systemCalls()).reset();
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taz.ini"});
    }
}

// With tazu.ini beside the executable, or /etc/tazu.conf, only the per-user
// file is ever replaced; the system-wide file is read and left alone.
TEST_F(ConfigWriteTest, OnlyThePerUserFileIsReplacedInTheLayoutsWithASystemWideOne)
{
    const char* home = std::getenv("HOME");
    const std::string oldHome = home != nullptr ? home : "";
    ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
    setenv("HOME", dir.file("home").c_str(), 1);
    struct Case {
        const char* name;
        bool ini;
        const char* perUser;
    };
    const Case cases[] = {
        {"tazu.ini beside the executable", true, "home/.tazclient"},
        {"/etc/tazu.conf", false, "home/.tazu"},
    };
    const std::string ini = dir.file("bin/tazu.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ini)
            TempDir::write(ini, oldText);
        else
            ::unlink(ini.c_str());
        TracingCalls calls(dir.file(c.perUser), {newText}, true);
        {
            ConfigChoice choice = ConfigLocator::open(wxEmptyString, dir.file("bin/tazclient"), "tazclient", calls);
            Configuration config(std::move(choice.config));
            config.write("/General/AutoFind", true);
        }
        EXPECT_EQ(std::count(calls.trace.begin(), calls.trace.end(), "rename fresh file"), 1);
        EXPECT_TRUE(calls.violations.empty()) << calls.violations.front();
        EXPECT_EQ(TempDir::read(dir.file(c.perUser)), newText);
        if (c.ini) {
            EXPECT_EQ(TempDir::read(ini), oldText);
        }
    }
    if (home != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A new file is 0600 and this process's; an existing one (root's or the
// client's user's) keeps its mode and its owner, whatever the umask.
TEST_F(ConfigWriteTest, NewFileIsPrivateAndAnExistingOneKeepsModeAndOwner)
{
    const mode_t previousMask = ::umask(0);
    struct Case {
        const char* name;
        mode_t existing; // 0: no file yet
        uid_t owner;
        gid_t group;
        mode_t expected;
    };
    const Case cases[] = {
        {"new", 0, 0, 0, 0600},
        {"existing 0640 of another group", 0640, 0, 5678, 0640},
        {"existing 0644", 0644, 0, 0, 0644},
        {"existing 0600 of another group", 0600, 0, 4321, 0600},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("mode" + std::to_string(n++) + ".ini");
        if (c.existing != 0) {
            TempDir::write(path, oldText);
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
        }
        auto config = open(path, DurableFile::systemCalls());
        config->write("/General/AutoFind", true);
        EXPECT_EQ(TempDir::read(path), newText);
        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        EXPECT_EQ(st.st_uid, c.existing != 0 ? c.owner : ::geteuid());
        if (c.existing != 0) {
            EXPECT_EQ(st.st_gid, c.group);
        }
    }
    ::umask(previousMask);
}

// A link of root's (or the client's user) is written through, relative or not,
// also when its target does not exist yet.
TEST_F(ConfigWriteTest, OwnLinkIsWrittenThrough)
{
    struct Case {
        const char* name;
        const char* target;   // as the link holds it
        bool targetExists;
        uid_t linkOwner;
    };
    const Case cases[] = {
        {"absolute link", "ABS", true, 0},
        {"relative link", "real/taz.conf", true, 0},
        {"link to a file not made yet", "real/none.conf", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        ASSERT_EQ(::mkdir(folder.file("real").c_str(), 0700), 0);
        const std::string real = folder.file(std::string(c.target) == "ABS" ? "real/taz.conf" : c.target);
        if (c.targetExists) {
            TempDir::write(real, oldText);
            ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
        }
        const std::string link = folder.file("taz.ini");
        ASSERT_EQ(::symlink(std::string(c.target) == "ABS" ? real.c_str() : c.target, link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, 0), 0);
        EXPECT_EQ(ConfigLocator::refusal(wxString::FromUTF8(link)), "");
        auto config = open(link, DurableFile::systemCalls());
        config->write("/General/AutoFind", true);
        config.reset();
        EXPECT_EQ(TempDir::read(link), newText);
        EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
        EXPECT_EQ(statOf(real).st_mode & 07777, c.targetExists ? 0640u : 0600u);
        EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"real", "taz.ini"}));
    }

    // Refused at the start as the file it leads to would be.
    const std::string link = dir.file("dangling.ini");
    ASSERT_EQ(::symlink("missing/taz.conf", link.c_str()), 0);
    EXPECT_EQ(ConfigLocator::refusal(wxString::FromUTF8(link)),
              wxString::FromUTF8("The configuration file " + link + " cannot be used: its folder " +
                                 dir.file("missing") + " does not exist"));
}

// What another user puts at the path while the client runs (the start refuses
// what is there before) is replaced by a file of the client's, mode 0600: a
// link is not written through, a file does not hand on its owner or mode.
TEST_F(ConfigWriteTest, AnotherUsersFileOrLinkPutInPlaceLaterIsReplacedByAPrivateFile)
{
    const mode_t previousMask = ::umask(0);
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& c : {Case{"link", true}, Case{"file", false}}) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string victim = folder.file("victim");
        TempDir::write(victim, oldText);
        const std::string path = folder.file("taz.ini");
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else {
            TempDir::write(path, oldText);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        }
        ASSERT_EQ(::lchown(path.c_str(), 1234, 5678), 0);
        std::string why;
        const auto fill = [](int fd, std::string& failure) { return DurableFile::writeAll(fd, newText, failure); };
        ASSERT_TRUE(DurableFile::replace(path, fill, DurableFile::Options{true, true}, why)) << why;
        const struct stat st = statOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(TempDir::read(path), newText);
        EXPECT_EQ(TempDir::read(victim), oldText);
    }
    ::umask(previousMask);
}

} // namespace
