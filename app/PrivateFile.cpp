#include "app/PrivateFile.h"

#include "core/DurableFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFile {

UniqueFd openForAppend(const std::string& path, std::string& why)
{
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting, one
    // with a reader is refused below; O_NOCTTY: a terminal never becomes ours.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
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
