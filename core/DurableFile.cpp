/*
 * Puts a new file at a path in place of the old one, and cleans up after replacements cut short.
 * findTarget resolves the path through links of root or this user; replace creates a fresh file
 * beside that target, lets the caller fill it, and gives it an owner and mode. It then syncs and
 * closes it, renames it over the target and syncs the folder. Every system call of a replacement
 * goes through a Calls object, so a test can substitute its own; removeLeftovers calls the system
 * directly.
 */
#include "core/DurableFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace DurableFile {

int Calls::lstat(const char* path, struct stat* status) { return ::lstat(path, status); }
ssize_t Calls::readlink(const char* path, char* buffer, size_t size) { return ::readlink(path, buffer, size); }
int Calls::makeTemp(char* pattern) { return ::mkostemp(pattern, O_CLOEXEC); }
ssize_t Calls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Calls::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int Calls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Calls::fsync(int fd) { return ::fsync(fd); }
int Calls::close(int fd) { return ::close(fd); }
int Calls::rename(const char* from, const char* to) { return ::rename(from, to); }
int Calls::unlink(const char* path) { return ::unlink(path); }
int Calls::openFolder(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// A function-local static, built on first use and shared by every caller that takes the default.
Calls& systemCalls()
{
    static Calls calls;
    return calls;
}

namespace {

// As many links as the kernel follows in one path.
const int maxLinks = 40;

// Joins the step, the error number and strerror's text for that number into the text that lands in
// why.
std::string failed(const std::string& step, int error)
{
    return step + ", error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

// Examples: "a/b.conf" gives "a", "/b.conf" gives "/", and "b.conf", which has no slash, gives
// ".".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// What stands at path when the replacement begins: the path to replace (the
// last link followed) and, when something is there, what it is.
struct Target {
    std::string path;
    bool exists = false;
    struct stat status {};
};

// A path that does not exist (ENOENT) is a success with exists false, so replace can create the
// file. It stops at anything that is not a link, at any link when not following, and at a link of
// another user, which then becomes the target itself.
bool findTarget(const std::string& path, bool followLinks, Target& target, std::string& why, Calls& calls)
{
    target.path = path;
    for (int links = 0;; ++links) {
        if (calls.lstat(target.path.c_str(), &target.status) != 0) {
            if (errno != ENOENT) {
                why = failed("cannot look at " + target.path, errno);
                return false;
            }
            target.exists = false;
            return true;
        }
        target.exists = true;
        if (!S_ISLNK(target.status.st_mode) || !followLinks || !trusted(target.status.st_uid))
            return true;
        // links counts the links already followed, so the 41st link fails with ELOOP.
        if (links == maxLinks) {
            why = failed("cannot follow " + path, ELOOP);
            return false;
        }
        std::vector<char> buffer(4096);
        const ssize_t n = calls.readlink(target.path.c_str(), buffer.data(), buffer.size());
        // readlink does not terminate its result, and a result that fills the whole buffer may be
        // cut off, so it is refused as too long.
        if (n < 0 || static_cast<size_t>(n) == buffer.size()) {
            why = failed("cannot read the link " + target.path, n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string next(buffer.data(), static_cast<size_t>(n));
        // A relative link is resolved against its own folder: /etc/app/conf pointing to conf.real
        // gives /etc/app/conf.real.
        if (next.empty() || next[0] != '/')
            next = folderOf(target.path) + "/" + next;
        target.path = next;
    }
}

} // namespace

std::string targetOf(const std::string& path, const Options& options, Calls& calls)
{
    Target target;
    std::string why;
    // Any error is dropped here, and the given path is returned unchanged.
    return findTarget(path, options.followLinks, target, why, calls) ? target.path : path;
}

std::vector<std::string> removeLeftovers(const std::string& path, const Options& options)
{
    std::vector<std::string> removed;
    const std::string target = targetOf(path, options);
    const std::string folder = folderOf(target);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept. Example:
    // "/home/u/client.conf" gives "client.conf.", which matches "client.conf.Ab12xY".
    const std::string prefix = target.substr(target.rfind('/') + 1) + ".";
    // Looked at and removed relative to the folder as it was opened.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return removed;
    DIR* entries = ::fdopendir(folderFd);
    if (entries == nullptr) {
        ::close(folderFd);
        return removed;
    }
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        // Only names of exactly the prefix plus six characters, each of them a letter or digit,
        // are candidates.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of(alphabet, prefix.size()) != std::string::npos)
            continue;
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a link be looked at itself, so it is skipped as not a regular
        // file.
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid())
            continue;
        if (::unlinkat(folderFd, name.c_str(), 0) == 0)
            removed.push_back((folder == "/" ? "" : folder) + "/" + name);
    }
    ::closedir(entries);
    return removed;
}

bool writeAll(int fd, const std::string& bytes, std::string& why, Calls& calls)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is reported as EIO rather than retried, so the loop cannot spin
        // without end.
        if (n <= 0) {
            why = failed("cannot write", n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool replace(const std::string& path, const Fill& fill, const Options& options, std::string& why, Calls& calls)
{
    Target target;
    if (!findTarget(path, options.followLinks, target, why, calls))
        return false;
    // Another user's file, maybe put in place of ours, never hands its owner or mode on.
    const bool keep = options.keepModeAndOwner && target.exists && S_ISREG(target.status.st_mode) &&
                      trusted(target.status.st_uid);

    std::vector<char> fresh(target.path.begin(), target.path.end());
    const char suffix[] = ".XXXXXX";
    // sizeof includes the terminating NUL, so the buffer reads e.g. "/a/b.conf.XXXXXX" as a C
    // string, and mkostemp rewrites its six X's in place.
    fresh.insert(fresh.end(), suffix, suffix + sizeof suffix);
    int fd = calls.makeTemp(fresh.data());
    if (fd < 0) {
        why = failed("cannot create a file beside " + target.path, errno);
        return false;
    }
    const std::string freshPath(fresh.data());
    // From here every failure still reaches the close and the unlink below, so the fresh file
    // never stays behind.
    bool done = fill(fd, why);
    if (done && keep && calls.fchown(fd, target.status.st_uid, target.status.st_gid) != 0) {
        why = failed("cannot give " + freshPath + " the owner of " + target.path, errno);
        done = false;
    }
    // The mode is set after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits; 07777 keeps those bits, the sticky bit and the permissions.
    if (done && calls.fchmod(fd, keep ? target.status.st_mode & 07777 : 0600) != 0) {
        why = failed("cannot set the mode of " + freshPath, errno);
        done = false;
    }
    if (done && calls.fsync(fd) != 0) {
        why = failed("cannot sync " + freshPath, errno);
        done = false;
    }
    // A close can report a write that failed late (on a network file system).
    if (calls.close(fd) != 0 && done) {
        // Only a close that fails after every earlier step succeeded sets why, so the reason for
        // the first failure is kept.
        why = failed("cannot close " + freshPath, errno);
        done = false;
    }
    if (done && calls.rename(freshPath.c_str(), target.path.c_str()) != 0) {
        why = failed("cannot rename " + freshPath + " to " + target.path, errno);
        done = false;
    }
    if (!done) {
        // The rename has not happened, so the target is untouched.
        calls.unlink(freshPath.c_str());
        return false;
    }

    // The rename reaches the disk with the folder.
    const std::string folder = folderOf(target.path);
    const int folderFd = calls.openFolder(folder.c_str());
    // The new file is already in place here; false only says that the rename may not yet be on
    // disk.
    if (folderFd < 0) {
        why = failed("cannot open the folder " + folder + " to sync it", errno);
        return false;
    }
    // A file system that cannot sync a folder (EINVAL) has nothing more to do.
    const bool synced = calls.fsync(folderFd) == 0 || errno == EINVAL || errno == ENOTSUP;
    if (!synced)
        why = failed("cannot sync the folder " + folder, errno);
    // Closed whatever the sync returned; errors from this close are ignored.
    calls.close(folderFd);
    return synced;
}

} // namespace DurableFile
