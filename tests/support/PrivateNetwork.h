#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Moves this thread (and every thread and process it starts later) into a new
// network namespace with loopback up and multicast routed over it. False, with
// the reason, where that is not allowed.
inline bool enterPrivateNetwork(std::string* why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = "no private network namespace (needs root): " + std::string(strerror(errno));
        return false;
    }
    if (std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
        *why = "could not set up loopback in the private network namespace";
        return false;
    }
    return true;
}
