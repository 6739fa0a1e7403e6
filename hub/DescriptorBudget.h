#pragma once

// What the process's descriptors allow the hub side: how many connects may be
// in flight at once, how many hubs may be connected at once, and how far the
// start raises the open-file limit (RLIMIT_NOFILE).
//
// A connected hub holds kPerHub descriptors: its socket and two eventfds (the
// stop signal's and the writer's). A connect in flight holds its socket, and
// for a moment the resolver's; a hub that waits for its turn or a place to
// connect, or for its close after a failure, holds none, so the table's 511
// slots cost nothing until their hubs connect. kReserved stay for the rest of the client:
// the standard streams, the log, the instance lock, the command pipes, the
// lookups (DNS-SD, the reverse listeners), the configuration file, the event
// loop, the bridge and a socket for each device attached through it.

#include <sys/resource.h>

#include <cstddef>

namespace DescriptorBudget {

constexpr rlim_t kPerHub = 3;
constexpr rlim_t kReserved = 64;
// Connects in flight at once, at most: a round of hubs that do not answer
// holds this many sockets, the others wait for their turn.
constexpr std::size_t kConnectsInFlight = 64;
// The soft limit the start asks for: 511 connected hubs and the reserve, with room.
constexpr rlim_t kWanted = 4096;

// The soft limit to set, given the current soft and hard limits: raised
// towards kWanted, never above the hard limit, never lowered.
rlim_t raisedSoftLimit(rlim_t soft, rlim_t hard);

struct Bounds {
    std::size_t connects; // in flight at once, at least 1
    int hubs;             // connected at once, between 1 and maxHubs
};
// The bounds under the soft limit `limit`: connects take a quarter of what
// the reserve leaves, up to kConnectsInFlight; connected hubs the rest.
Bounds bounds(rlim_t limit, int maxHubs);

// The process's soft limit now.
rlim_t softLimit();

} // namespace DescriptorBudget
