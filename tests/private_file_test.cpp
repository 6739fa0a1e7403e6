// Which files the log (-l) and reply (-r) paths are appended to: a regular file
// of root's or of the caller's own user, never another user's file or link.
// Each refusal says why, naming the other user; nothing is written then, and
// the file keeps its text, owner and mode.

#include "app/PrivateFile.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

const uid_t nobody = 65534;

uid_t namelessUid()
{
    for (uid_t uid = 4242;; ++uid) {
        if (getpwuid(uid) == nullptr)
            return uid;
    }
}

struct OwnerCase {
    const char* name;
    bool link;   // a link (of owner's) to a file of the caller's, else a file of owner's
    uid_t owner;
    std::string refusal; // empty: appended to
};

// Plants each case's file in folder, opens it for appending and writes a line;
// the reasons, one per line (empty for an opened file).
std::string tryCases(const std::vector<OwnerCase>& cases, const TempDir& folder)
{
    std::string reasons;
    for (size_t n = 0; n < cases.size(); ++n) {
        const std::string path = folder.file("file" + std::to_string(n));
        std::string why;
        UniqueFd fd = PrivateFile::openForAppend(path, why);
        if (fd.valid() && ::write(fd.get(), "new\n", 4) != 4)
            why = "not written";
        reasons += why + "\n";
    }
    return reasons;
}

void plant(const std::vector<OwnerCase>& cases, const TempDir& folder, uid_t caller)
{
    int n = 0;
    for (const OwnerCase& c : cases) {
        const std::string path = folder.file("file" + std::to_string(n++));
        if (c.link) {
            const std::string target = path + ".target";
            TempDir::write(target, "old\n");
            ASSERT_EQ(chown(target.c_str(), caller, caller), 0);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
            TempDir::write(path, "old\n");
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0);
    }
}

void checkResults(const std::vector<OwnerCase>& cases, const TempDir& folder, const std::string& reasons)
{
    std::string expected;
    for (const OwnerCase& c : cases)
        expected += c.refusal + "\n";
    EXPECT_EQ(reasons, expected);
    int n = 0;
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("file" + std::to_string(n++));
        const std::string file = c.link ? path + ".target" : path;
        EXPECT_EQ(TempDir::read(file), c.refusal.empty() ? "old\nnew\n" : "old\n");
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        if (!c.link) {
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
    }
}

TEST(PrivateFileTest, RootAppendsOnlyToItsOwnFiles)
{
    const uid_t nameless = namelessUid();
    const std::vector<OwnerCase> cases = {
        {"root's file", false, 0, ""},
        {"another user's file", false, nobody, "it is owned by another user, nobody"},
        {"a file of a uid without a name", false, nameless,
         "it is owned by another user, uid " + std::to_string(nameless)},
        {"root's link", true, 0, "it is a symbolic link"},
        {"another user's link", true, nobody, "it is a symbolic link owned by another user, nobody"},
    };
    TempDir folder;
    ASSERT_NO_FATAL_FAILURE(plant(cases, folder, 0));
    checkResults(cases, folder, tryCases(cases, folder));
}

// A caller that is not root uses its own files and root's, and no others.
TEST(PrivateFileTest, AnotherCallerAppendsToItsOwnFilesAndRoots)
{
    const uid_t nameless = namelessUid();
    const std::vector<OwnerCase> cases = {
        {"the caller's file", false, nobody, ""},
        {"root's file", false, 0, ""},
        {"another user's file", false, nameless, "it is owned by another user, uid " + std::to_string(nameless)},
        {"the caller's link", true, nobody, "it is a symbolic link"},
    };
    TempDir folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(plant(cases, folder, nobody));
    const std::string out = folder.file("reasons");
    ChildProcess child = ChildProcess::fork([&] {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        const std::string reasons = tryCases(cases, folder);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        _exit(fd >= 0 && ::write(fd, reasons.data(), reasons.size()) == static_cast<ssize_t>(reasons.size()) ? 0 : 3);
    });
    ASSERT_TRUE(child);
    const std::optional<int> status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    checkResults(cases, folder, TempDir::read(out));
}

} // namespace
