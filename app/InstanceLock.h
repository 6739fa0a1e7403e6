#pragma once

// The lock that a running client holds for its whole life: an flock on a file
// next to its command pipes. A start that finds it held knows a client is
// alive, busy or not, whether or not that client answers on the pipes; only a
// start that holds it may replace the pipes. The lock is inherited by a
// daemon's child and released when the last process holding it ends.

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

    // The lock file for a request pipe: beside it, the same rule on every layout.
    static std::string pathFor(const std::string& requestPipePath) { return requestPipePath + ".lock"; }

private:
    std::string path_;
    int fd_ = -1;
};
