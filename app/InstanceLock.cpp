#include "app/InstanceLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string InstanceLock::pathFor(const std::string& requestPipePath)
{
    const std::string tmp = "/tmp/";
    if (requestPipePath.compare(0, tmp.size(), tmp) == 0 && requestPipePath.find('/', tmp.size()) == std::string::npos)
        return "/run/" + requestPipePath.substr(tmp.size()) + ".lock";
    return requestPipePath + ".lock";
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() { fd_.reset(); }

InstanceLock::State InstanceLock::acquire()
{
    if (fd_.valid())
        return State::Held;
    // The file is never removed by its holder: a start that locked a removed
    // file would run beside the holder. A file that is not ours (left by another
    // user, a link) is removed and made anew.
    error_ = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd file(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        const int fd = file.get();
        if (fd < 0) {
            error_ = errno;
            if ((error_ == EACCES || error_ == ELOOP) && ::unlink(path_.c_str()) == 0)
                continue;
            return State::Unknown;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            file.reset();
            if (::unlink(path_.c_str()) != 0) {
                error_ = errno;
                return State::Unknown;
            }
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                return State::HeldByOther;
            if (error == EINTR)
                continue;
            error_ = error;
            return State::Unknown;
        }
        // Locked; still the file at the path (not one replaced meanwhile)?
        struct stat now;
        if (::lstat(path_.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        fd_ = std::move(file);
        return State::Held;
    }
    error_ = EAGAIN;
    return State::Unknown;
}
