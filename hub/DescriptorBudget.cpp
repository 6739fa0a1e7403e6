/*
 * Derives the hub side's descriptor bounds, and the soft limit to ask for, from RLIMIT_NOFILE,
 * with RLIM_INFINITY meaning no bound.
 */
#include "hub/DescriptorBudget.h"

#include <algorithm>

namespace DescriptorBudget {

rlim_t raisedSoftLimit(rlim_t soft, rlim_t hard)
{
    if (soft == RLIM_INFINITY || soft >= kWanted)
        return soft;
    // A soft limit of 1024 with a hard limit of 2048 gives 2048; with an unlimited hard limit it
    // gives 4096.
    const rlim_t ceiling = hard == RLIM_INFINITY ? kWanted : std::min(hard, kWanted);
    return std::max(soft, ceiling);
}

Bounds bounds(rlim_t limit, int maxHubs)
{
    if (limit == RLIM_INFINITY)
        return {kConnectsInFlight, maxHubs};
    const rlim_t room = limit > kReserved ? limit - kReserved : 0;
    // A limit of 1024 leaves 960: 960/12 is 80, clamped to 64 connects holding 192, and the
    // remaining 768 give 256 hubs.
    const rlim_t connects = std::clamp<rlim_t>(room / (4 * kPerHub), 1, kConnectsInFlight);
    const rlim_t left = room > connects * kPerHub ? room - connects * kPerHub : 0;
    const rlim_t hubs = std::clamp<rlim_t>(left / kPerHub, 1, static_cast<rlim_t>(std::max(maxHubs, 1)));
    return {static_cast<std::size_t>(connects), static_cast<int>(hubs)};
}

rlim_t softLimit()
{
    rlimit limit{};
    // A failed getrlimit counts as unlimited.
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

} // namespace DescriptorBudget
