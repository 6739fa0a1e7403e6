#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int sendThroughPidfd(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The wait status that waitpid would have given for what waitid reported.
int statusOf(const siginfo_t& info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

// The parent pid that /proc gives for the process, or -1.
pid_t parentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream all;
    all << in.rdbuf();
    const std::string stat = all.str();
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return rest ? ppid : -1;
}

} // namespace

ChildProcess::~ChildProcess() { kill(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_)
{
    other.pid_ = 0;
    other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        kill();
        pid_ = other.pid_;
        pidfd_ = other.pidfd_;
        other.pid_ = 0;
        other.pidfd_ = -1;
    }
    return *this;
}

ChildProcess ChildProcess::fork(const std::function<void()>& inChild, pid_t (*forkCall)())
{
    // The child waits for a byte on this pipe: it runs only once the parent holds
    // its pidfd, and ends by itself when the parent could not get one.
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed before fork: " << strerror(errno);
        return {};
    }
    const pid_t pid = forkCall != nullptr ? forkCall() : ::fork();
    if (pid < 0) {
        const int error = errno;
        close(go[0]);
        close(go[1]);
        ADD_FAILURE() << "fork failed: " << strerror(error);
        return {};
    }
    if (pid == 0) {
        close(go[1]);
        char byte = 0;
        ssize_t n;
        do
            n = read(go[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1)
            _exit(127);
        close(go[0]);
        inChild();
        _exit(127);
    }
    close(go[0]);
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        close(go[1]); // the child reads end of file and _exits
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ADD_FAILURE() << "pidfd_open failed for a new child: " << strerror(error);
        return {};
    }
    const char byte = 1;
    const bool started = write(go[1], &byte, 1) == 1;
    close(go[1]);
    ChildProcess child(pid, pidfd);
    if (!started) {
        ADD_FAILURE() << "could not start the new child: " << strerror(errno);
        child.kill();
    }
    return child;
}

ChildProcess ChildProcess::adopt(pid_t pid)
{
    if (pid <= 0)
        return {};
    const int pidfd = openPidfd(pid);
    if (pidfd < 0)
        return {};
    // The pidfd names one process for good. /proc names whoever holds the number
    // when it is read; if that still is the pidfd's process afterwards (it has not
    // been reaped, so the number cannot have moved on), both spoke of the same one.
    if (parentOf(pid) != getpid() || sendThroughPidfd(pidfd, 0) != 0) {
        close(pidfd);
        return {};
    }
    return ChildProcess(pid, pidfd);
}

bool ChildProcess::signal(int sig) const { return pidfd_ >= 0 && sendThroughPidfd(pidfd_, sig) == 0; }

bool ChildProcess::running() const
{
    if (pidfd_ < 0)
        return false;
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pidfd_ >= 0) {
        if (const std::optional<int> status = reap(false))
            return status;
        if (pidfd_ < 0)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // The pidfd becomes readable when the child ends.
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
    }
    return std::nullopt;
}

std::optional<int> ChildProcess::kill()
{
    if (pidfd_ < 0)
        return std::nullopt;
    sendThroughPidfd(pidfd_, SIGKILL);
    return reap(true);
}

std::optional<int> ChildProcess::reap(bool block)
{
    siginfo_t info{};
    int done;
    do
        done = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
    while (done != 0 && errno == EINTR);
    if (done != 0) {
        // Reaped by someone else (ECHILD): there is nothing left to own.
        release();
        return std::nullopt;
    }
    if (info.si_pid == 0)
        return std::nullopt; // still running
    release();
    return statusOf(info);
}

void ChildProcess::release()
{
    if (pidfd_ >= 0)
        close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}
