#include "app/InstanceLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

InstanceLock::State InstanceLock::acquire()
{
    if (fd_ >= 0)
        return State::Held;
    // The file is never removed by its holder: a start that locked a removed
    // file would run beside the holder. A file that is not ours (left by another
    // user, a link) is removed and made anew, so no other user can keep a start
    // from running by holding it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            if ((errno == EACCES || errno == ELOOP) && ::unlink(path_.c_str()) == 0)
                continue;
            return State::Unknown;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            if (::unlink(path_.c_str()) != 0)
                return State::Unknown;
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return State::HeldByOther;
            if (error == EINTR)
                continue;
            return State::Unknown;
        }
        // Locked; still the file at the path (not one replaced meanwhile)?
        struct stat now;
        if (::stat(path_.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        return State::Held;
    }
    return State::Unknown;
}
