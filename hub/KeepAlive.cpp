#include "hub/KeepAlive.h"

#include <algorithm>

KeepAlive::KeepAlive(int timeoutSeconds) : timeoutSeconds_(timeoutSeconds), limitMs_(1000LL * timeoutSeconds) {}

void KeepAlive::pauseEnd(int64_t nowMs)
{
    const int64_t since = pausedSince_.load(std::memory_order_relaxed);
    if (since == kNever)
        return;
    if (nowMs > since)
        pausedMs_.store(pausedMs_.load(std::memory_order_relaxed) + (nowMs - since), std::memory_order_relaxed);
    // After the sum: a check that sees the pause ended sees it counted.
    pausedSince_.store(kNever, std::memory_order_release);
}

int64_t KeepAlive::hubNow(int64_t nowMs) const
{
    const int64_t since = pausedSince_.load(std::memory_order_acquire);
    int64_t hub = nowMs - pausedMs_.load(std::memory_order_relaxed);
    if (since != kNever && nowMs > since)
        hub -= nowMs - since;
    // A pause that ends between the two loads is subtracted twice: hub time
    // stands still for that check rather than going back.
    return std::max(hub, lastHubMs_);
}

void KeepAlive::start(int64_t nowMs, const Link& link)
{
    lastHubMs_ = kNever;
    lastHubMs_ = hubNow(nowMs);
    last_ = link;
    lastAcked_ = link.sent - std::min(link.unacked, link.sent);
}

void KeepAlive::pingSent(int64_t nowMs, uint64_t received)
{
    if (outstanding_)
        return; // the oldest unanswered Ping counts
    outstanding_ = true;
    repliesSeen_ = replies_.load(std::memory_order_acquire);
    pingSentMs_ = nowMs;
    receivedAtPing_ = received;
    delivered_ = false;
    pingAgeMs_ = 0;
    owedMs_ = 0;
    pingEnd_.store(kUnset, std::memory_order_relaxed);
}

KeepAlive::Verdict KeepAlive::check(int64_t nowMs, const Link& link)
{
    const int64_t hub = hubNow(nowMs);
    const int64_t elapsed = hub - lastHubMs_;
    lastHubMs_ = hub;
    const Link last = last_;
    const bool received = link.received != last.received;
    const uint64_t acked = link.sent - std::min(link.unacked, link.sent);
    const bool taken = acked > lastAcked_;
    lastAcked_ = std::max(acked, lastAcked_);
    last_ = link;

    if (outstanding_ && replies_.load(std::memory_order_acquire) != repliesSeen_)
        outstanding_ = false;
    const uint64_t pingEnd = pingEnd_.load(std::memory_order_relaxed);
    if (outstanding_ && pingEnd != kUnset && link.sent >= pingEnd && acked >= pingEnd)
        delivered_ = true;
    if (outstanding_)
        pingAgeMs_ += elapsed;

    if (outstanding_ && nowMs - pingSentMs_ >= limitMs_ && link.received - receivedAtPing_ >= kUnansweredReadAhead)
        return Verdict::PingsUnanswered;

    const bool writeWaits = writeWaits_.load(std::memory_order_relaxed);
    if (taken || (!writeWaits && link.unacked == 0))
        stallMs_ = 0;
    else
        stallMs_ += elapsed;

    if (received)
        silentMs_ = 0;
    else if (!(outstanding_ && !delivered_ && taken))
        silentMs_ += elapsed;
    if (silentMs_ >= limitMs_)
        return Verdict::Silent;

    if (delivered_ && outstanding_) {
        const uint64_t arrived = link.received - last.received;
        const bool frameArriving = inFrame_.load(std::memory_order_relaxed) && arrived > 0
                                   && arrived * 1000 >= kSlowestLink * static_cast<uint64_t>(elapsed);
        if (!frameArriving)
            owedMs_ += elapsed;
        if (owedMs_ >= limitMs_)
            return Verdict::PingsUnanswered;
    }
    // Whether or not it got into the socket: the link stopped carrying.
    if (outstanding_ && !delivered_ && pingAgeMs_ >= limitMs_ && stallMs_ >= limitMs_)
        return Verdict::PingsUnanswered;
    if (writeWaits && stallMs_ >= limitMs_)
        return Verdict::NotTaking;
    return Verdict::Alive;
}

wxString KeepAlive::text(Verdict verdict, const wxString& hub, unsigned connection) const
{
    switch (verdict) {
    case Verdict::Silent:
        return wxString::Format("Server ping timeout, shutting down connection %u...", connection);
    case Verdict::PingsUnanswered:
        return wxString::Format("Hub %s has not answered the pings for %d seconds, shutting down connection %u...", hub,
                                timeoutSeconds_, connection);
    case Verdict::NotTaking:
        return wxString::Format("Hub %s has taken nothing that was sent to it for %d seconds, shutting down "
                                "connection %u...",
                                hub, timeoutSeconds_, connection);
    case Verdict::Alive:
        break;
    }
    return wxString();
}
