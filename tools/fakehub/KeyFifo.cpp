#include "fakehub/KeyFifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fakehub {

KeyFifo::KeyFifo(std::string path, LineHandler handler) : m_path(std::move(path)), m_handler(std::move(handler)) {}

KeyFifo::~KeyFifo()
{
    stop();
}

bool KeyFifo::start(std::string* error)
{
    auto fail = [&](const char* call) {
        const int e = errno;
        if (error)
            *error = std::string(call) + " " + m_path + ": error " + std::to_string(e) + " (" + std::strerror(e) + ")";
        return false;
    };
    if (::mkfifo(m_path.c_str(), 0600) != 0 && errno != EEXIST)
        return fail("mkfifo");
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0)
        return fail("stat");
    if (!S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return fail("not a FIFO:");
    }
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return fail("open");
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        return fail("eventfd");
    m_thread = std::thread([this] { run(); });
    return true;
}

void KeyFifo::stop()
{
    m_stop = true;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_fd = m_wakeFd = -1;
}

void KeyFifo::run()
{
    std::string pending;
    while (!m_stop) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (m_stop || (fds[1].revents & POLLIN))
            return;
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            m_handler(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
    }
}

} // namespace fakehub
