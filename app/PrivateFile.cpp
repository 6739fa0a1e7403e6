#include "app/PrivateFile.h"

#include "core/DurableFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFile {

namespace {

// Why an open of path failed: another user's link or file (which the kernel
// may refuse before we could look, fs.protected_regular) is named as such.
std::string openFailure(const std::string& path, int error)
{
    struct stat st;
    const bool foreign = ::lstat(path.c_str(), &st) == 0 && !trustedOwner(st.st_uid);
    if (error == ELOOP)
        return foreign ? "it is a symbolic link owned by " + otherUser(st.st_uid) : "it is a symbolic link";
    if (foreign)
        return "it is owned by " + otherUser(st.st_uid);
    return std::strerror(error);
}

} // namespace

bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string otherUser(uid_t owner)
{
    std::vector<char> buffer(4096);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
            return std::string("another user, ") + found->pw_name;
        return "another user, uid " + std::to_string(owner);
    }
}

UniqueFd openForAppend(const std::string& path, std::string& why)
{
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting, one
    // with a reader is refused below; O_NOCTTY: a terminal never becomes ours.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        why = openFailure(path, errno);
        return fd;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return UniqueFd();
    }
    // Another user could read what is appended, and could have made the file
    // for just that.
    if (!trustedOwner(st.st_uid)) {
        why = "it is owned by " + otherUser(st.st_uid);
        return UniqueFd();
    }
    // A second name may be another user's hard link to a file of root's.
    if (st.st_nlink != 1) {
        why = "it has more than one hard link";
        return UniqueFd();
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

bool replace(const std::string& path, const std::function<bool(int fd, std::string& why)>& fill, std::string& why)
{
    // Links are not followed and the fresh file is 0600: a link or FIFO
    // planted at path is replaced, never written through.
    return DurableFile::replace(path, fill, DurableFile::Options{}, why);
}

} // namespace PrivateFile
