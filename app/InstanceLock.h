#pragma once

// The lock that a running client holds for its whole life: an flock on a file
// where only root may write, so that no other user can hold it or prepare its
// path. It alone says whether a client runs: a start that finds it held knows a
// client is alive, busy or not, whether or not that client answers on the
// pipes; a start that holds it runs, whatever answers on the pipes, and may
// replace them. The lock is inherited by a daemon's child and released when the
// last process holding it ends.

#include "core/UniqueFd.h"

#include <string>
#include <utility>

class InstanceLock {
public:
    enum class State {
        Held,        // this process holds the lock: no other client runs
        HeldByOther, // a running client holds it
        Unknown,     // the lock file cannot be used (rights, file system)
    };

    explicit InstanceLock(std::string path) : path_(std::move(path)) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State acquire();
    void release();
    const std::string& path() const { return path_; }
    // The system's error behind the last Unknown.
    int error() const { return error_; }

    // The lock file for a request pipe: for a pipe directly in /tmp, which every
    // user may write, the same name in /run; for any other (Android's
    // /data/data/ipc) beside the pipe.
    static std::string pathFor(const std::string& requestPipePath);

private:
    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
};
