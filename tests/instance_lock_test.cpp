/*
 * Tests InstanceLock in a fresh temporary directory that the fixture makes for each test and
 * removes afterwards. acquire reports Held, HeldByOther or Unknown, and release lets a second
 * InstanceLock on the same path take the lock. The tests check that the lock file has mode 0600
 * and stays on disk after release. They also check that a forked child keeps the lock while it
 * lives, and that a symlink, another user's file or a FIFO at the lock path is replaced by a
 * regular file of the current user without writing through a link. pathFor maps a pipe path to its
 * lock path.
 */
#include "app/InstanceLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    InstanceLockTest()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char name[] = "/tmp/taz-instance-lock-XXXXXX";
        dir = ::mkdtemp(name);
        path = InstanceLock::pathFor(dir + "/tazclient");
    }
    ~InstanceLockTest() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string path;
};

TEST_F(InstanceLockTest, OneHolderAtATimeUntilItReleases)
{
    EXPECT_EQ(path, dir + "/tazclient.lock");
    InstanceLock first(path);
    InstanceLock second(path);
    ASSERT_EQ(first.acquire(), InstanceLock::State::Held);
    EXPECT_EQ(first.acquire(), InstanceLock::State::Held); // already held: no second open
    EXPECT_EQ(second.acquire(), InstanceLock::State::HeldByOther);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    first.release();
    EXPECT_EQ(second.acquire(), InstanceLock::State::Held);
    EXPECT_EQ(::stat(path.c_str(), &st), 0); // the holder never removes the file
}

// A daemon's child inherits the lock: it stays held while the child lives,
// after the parent has let go of its copy.
TEST_F(InstanceLockTest, ChildKeepsTheLockAfterTheParentLetsGo)
{
    InstanceLock lock(path);
    ASSERT_EQ(lock.acquire(), InstanceLock::State::Held);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child blocks in read until the parent closes the write end; read then returns 0, and on
    // exit the child's inherited copy of the lock descriptor closes.
    if (child == 0) {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    // Only the parent's descriptor is released here; the child's inherited copy still holds the
    // lock, so a new InstanceLock sees HeldByOther.
    lock.release();
    InstanceLock other(path);
    EXPECT_EQ(other.acquire(), InstanceLock::State::HeldByOther);

    ::close(gate[1]); // the child ends
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Once waitpid has reaped the child, no copy of the old descriptor remains and the lock is
    // free.
    EXPECT_EQ(other.acquire(), InstanceLock::State::Held);
}

TEST_F(InstanceLockTest, FilesThatAreNotOursAreReplaced)
{
    const std::string target = dir + "/precious";
    std::ofstream(target) << "keep";
    struct Case {
        const char* name;
        void (*make)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"link", [](const std::string& p, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0); }},
        {"another user's file",
         [](const std::string& p, const std::string&) {
             std::ofstream(p) << "";
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
        {"a pipe", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path, target);
        InstanceLock lock(path);
        EXPECT_EQ(lock.acquire(), InstanceLock::State::Held);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        lock.release();
        ::unlink(path.c_str());
    }
    // The target still reads "keep", so no case wrote through the symlink.
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

// Every user may write /tmp, so a lock there could be prepared or held by any
// of them; only root may write /run and Android's /data/data.
TEST(InstanceLockPath, LiesWhereOnlyRootMayWrite)
{
    // Only a pipe directly in /tmp is moved, to /run; one in a subdirectory of /tmp, or in
    // /var/tmp, keeps its own directory.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/tazclient", "/run/tazclient.lock"},
        {"/data/data/ipc", "/data/data/ipc.lock"},
        {"/tmp/sub/tazclient", "/tmp/sub/tazclient.lock"},
        {"/var/tmp/tazclient", "/var/tmp/tazclient.lock"},
    };
    for (const auto& [pipe, lock] : cases)
        EXPECT_EQ(InstanceLock::pathFor(pipe), lock) << pipe;
}

TEST_F(InstanceLockTest, UnusablePlaceIsUnknown)
{
    // The parent directory does not exist, so the lock file cannot be created and acquire reports
    // Unknown, not HeldByOther.
    InstanceLock lock(dir + "/missing/tazclient.lock");
    EXPECT_EQ(lock.acquire(), InstanceLock::State::Unknown);
}

} // namespace
