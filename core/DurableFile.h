#pragma once

// Replaces a file so that its path names, at every moment and after a crash or
// a power cut too, either the old file whole or the new one whole: the new text
// goes to a fresh file beside the old one, is synced, is renamed over the old
// file (which is never removed first), and then the folder is synced. A
// replacement that fails leaves the old file as it was and nothing of the fresh
// file behind.

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace DurableFile {

// The system calls a replacement makes, in one place so that a test can trace
// them or make one fail. Each does what the system call of its name does,
// errno included.
class Calls {
public:
    virtual ~Calls() = default;
    virtual int lstat(const char* path, struct stat* status);
    virtual ssize_t readlink(const char* path, char* buffer, size_t size);
    // mkostemp(pattern, O_CLOEXEC): a new file of mode 0600 that nobody else
    // can have prepared.
    virtual int makeTemp(char* pattern);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fchown(int fd, uid_t owner, gid_t group);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    // Opens a folder for reading, to sync it.
    virtual int openFolder(const char* path);
};

// The calls of the running system.
Calls& systemCalls();

struct Options {
    // A symbolic link at the path (and each link it leads to) that belongs to
    // this process's user or to root is followed, and its target replaced; a
    // link of another user's is replaced itself, never written through.
    bool followLinks = false;
    // The new file takes the mode and owner of the file it replaces when that
    // is root's or this process's user's; a new file, or one that replaces
    // another user's file or something else than a regular file, has mode 0600
    // and this process's user.
    bool keepModeAndOwner = false;
};

// Writes the new file's contents into the fresh file's descriptor; false, with
// why set, when it could not.
using Fill = std::function<bool(int fd, std::string& why)>;

// Puts the file that fill writes at path (see above). False, with why set to a
// short text that names the step that failed and the system's reason, when it
// could not; when only the sync of the folder failed, the new file is in place
// but may not outlast a power cut.
bool replace(const std::string& path, const Fill& fill, const Options& options, std::string& why,
             Calls& calls = systemCalls());

// The path that replace(path) with these options puts its file at: path, or
// the last link followed from it; path itself when that cannot be told.
std::string targetOf(const std::string& path, const Options& options, Calls& calls = systemCalls());

// Removes the fresh files that replacements of path left when they were cut
// short before their rename (a crash, a power cut): the regular files of this
// process's user beside the path that replace(path) with these options puts its
// file at, named as it names them: that file's name, a dot and six of
// mkstemp's letters and digits. Nothing else is removed, nor followed. Returns
// the paths removed.
std::vector<std::string> removeLeftovers(const std::string& path, const Options& options);

// Writes all of bytes to fd, again after a short write or an interruption.
bool writeAll(int fd, const std::string& bytes, std::string& why, Calls& calls = systemCalls());

} // namespace DurableFile
