#pragma once

// Owns one child process of the calling process from the fork that made it
// until it has been reaped. Every signal goes through a pidfd and only while the
// child is unreaped, so a number that may already name another process is never
// signalled; no pid ever reaches kill or waitpid. The destructor kills (SIGKILL)
// and reaps a child that is still owned.
//
// A failed fork is a test failure (ADD_FAILURE) and gives an empty owner: callers
// check it (operator bool) before using it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    // Ends the child owned so far (SIGKILL, reaped) before taking over.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Forks; the child runs `inChild`, which should end in exec or _exit (the
    // child _exits with 127 if it returns). `forkCall` stands in for fork(2).
    static ChildProcess fork(const std::function<void()>& inChild, pid_t (*forkCall)() = nullptr);

    // Takes over a process that is a child of this one now without coming from
    // one of its forks (a daemon re-parented to this subreaper or namespace init).
    // Empty, without a test failure, when `pid` is not an unreaped child of ours.
    static ChildProcess adopt(pid_t pid);

    // True while an unreaped child is owned.
    explicit operator bool() const { return pidfd_ >= 0; }
    // The child's pid while it is owned (for /proc and nsenter), else 0.
    pid_t pid() const { return pidfd_ >= 0 ? pid_ : 0; }

    // Sends the signal through the pidfd; false when nothing is owned or the
    // signal could not be sent.
    bool signal(int sig) const;
    // True while the owned child has not ended.
    bool running() const;

    // Waits up to `limit` for the child to end and reaps it. Returns its wait
    // status (for WIFEXITED & co.), or nothing when nothing is owned or it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGKILL, then reap. Returns the wait status, or nothing when nothing was owned.
    std::optional<int> kill();

private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    std::optional<int> reap(bool block);
    void release();

    pid_t pid_ = 0;
    int pidfd_ = -1;
};
