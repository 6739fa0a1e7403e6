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

void KeepAlive::pingFramed(uint64_t startOffset, uint64_t endOffset, int64_t nowMs)
{
    Mark& m = marks_[pingsFramed_ % kMarks];
    m.start.store(startOffset, std::memory_order_relaxed);
    m.end.store(endOffset, std::memory_order_relaxed);
    m.lastRequestEnd.store(lastRequestEnd_, std::memory_order_relaxed);
    m.requestsBefore.store(requestsFramed_, std::memory_order_relaxed);
    m.framedMs.store(nowMs, std::memory_order_relaxed);
    framed_.store(++pingsFramed_, std::memory_order_release);
}

KeepAlive::PingInFlight KeepAlive::mark(uint32_t index, uint32_t framed) const
{
    PingInFlight p;
    if (index >= framed || framed - index >= kMarks)
        return p;
    const Mark& m = marks_[index % kMarks];
    p.start = m.start.load(std::memory_order_relaxed);
    p.end = m.end.load(std::memory_order_relaxed);
    p.lastRequestEnd = m.lastRequestEnd.load(std::memory_order_relaxed);
    p.requestsBefore = m.requestsBefore.load(std::memory_order_relaxed);
    p.framedMs = m.framedMs.load(std::memory_order_relaxed);
    // Not written over by a Ping framed kMarks later meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    p.known = framed_.load(std::memory_order_relaxed) - index < kMarks;
    return p;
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
    lastNowMs_ = nowMs;
    last_ = link;
    lastAcked_ = link.sent - std::min(link.unacked, link.sent);
    provenMs_ = nowMs;
}

void KeepAlive::pingSent(int64_t nowMs, uint64_t received)
{
    if (outstanding_)
        return; // the oldest unanswered Ping counts
    outstanding_ = true;
    repliesSeen_ = replies_.load(std::memory_order_acquire);
    pingSentMs_ = nowMs;
    receivedAtPing_ = received;
    pingAgeMs_ = 0;
}

int64_t KeepAlive::nextCheckInMs(int64_t nowMs) const
{
    // A Ping out: its reply ends the silence within a second of its arrival.
    if (outstanding_ || (frames_.load(std::memory_order_relaxed) & 1) != 0
        || writeWaits_.load(std::memory_order_relaxed))
        return kCheckEveryMs;
    const int64_t ranMs = std::max({silentMs_, owedMs_, stallMs_});
    const int64_t dueInMs = limitMs_ - ranMs - (nowMs - lastNowMs_);
    return std::max(dueInMs, kCheckEveryMs);
}

KeepAlive::Verdict KeepAlive::check(int64_t nowMs, const Link& link)
{
    const int64_t hub = hubNow(nowMs);
    const int64_t elapsed = hub - lastHubMs_;
    lastHubMs_ = hub;
    const int64_t lastNow = lastNowMs_;
    lastNowMs_ = nowMs;
    const Link last = last_;
    last_ = link;
    const bool received = link.received != last.received;
    const uint64_t acked = link.sent - std::min(link.unacked, link.sent);
    const bool taken = acked > lastAcked_;
    lastAcked_ = std::max(acked, lastAcked_);

    const uint32_t replies = replies_.load(std::memory_order_acquire);
    if (outstanding_ && replies != repliesSeen_)
        outstanding_ = false;
    if (outstanding_)
        pingAgeMs_ += elapsed;
    if (outstanding_ && nowMs - pingSentMs_ >= limitMs_ && link.received - receivedAtPing_ >= kUnansweredReadAhead)
        return Verdict::PingsUnanswered;

    // A frame of the hub in progress, and how fast it has come since it began
    // (at the last check at the earliest).
    const uint32_t frames = frames_.load(std::memory_order_relaxed);
    bool frameArriving = false;
    if ((frames & 1) != 0) {
        if (frames != framesSeen_) {
            frameSinceMs_ = hub - elapsed;
            frameReceived_ = last.received;
        }
        const int64_t took = hub - frameSinceMs_;
        frameArriving = took > 0
                        && (link.received - frameReceived_) * 1000 >= kSlowestLink * static_cast<uint64_t>(took);
    }
    framesSeen_ = frames;

    // A reply shows our stream read up to the end of the Ping it answers; the
    // next Ping is judged afresh from there. Replies to no Ping framed answer
    // none framed later.
    const uint32_t framed = framed_.load(std::memory_order_acquire);
    const uint32_t answeredPings = std::min(answeredPings_ + (replies - repliesCounted_), framed);
    repliesCounted_ = replies;
    if (answeredPings != answeredPings_) {
        const PingInFlight answered = mark(answeredPings - 1, framed);
        if (answered.known)
            provenEnd_ = std::max(provenEnd_, answered.end);
        answeredPings_ = answeredPings;
        trackedProven_ = provenEnd_;
        provenMs_ = nowMs;
        owedMs_ = 0;
    }
    // Of this interval: the part that the oldest Ping was owed, and the part
    // that a Ping was out but could not have been read yet.
    int64_t owedPart = 0;
    int64_t notOwedPart = 0;
    const bool pingOut = framed > answeredPings_;
    if (pingOut) {
        const PingInFlight oldest = mark(answeredPings_, framed);
        if (oldest.known) {
            // As many requests answered as were framed before it: the hub has
            // read up to the last of them.
            uint64_t proven = trackedProven_;
            if (oldest.requestsBefore > 0 && answers_.load(std::memory_order_acquire) >= oldest.requestsBefore)
                proven = std::max(proven, oldest.lastRequestEnd);
            if (proven != trackedProven_) {
                trackedProven_ = proven;
                provenMs_ = nowMs;
            }
            const uint64_t ahead = oldest.start > proven ? oldest.start - proven : 0;
            const int64_t owedAt = std::max(oldest.framedMs, provenMs_) + static_cast<int64_t>(ahead * 1000 / kSlowestLink);
            owedPart = std::clamp<int64_t>(nowMs - std::max(owedAt, lastNow), 0, elapsed);
        } else {
            owedPart = elapsed; // out longer than any Ping is remembered
        }
        notOwedPart = elapsed - owedPart;
    } else if (outstanding_) {
        notOwedPart = elapsed; // queued behind our own bytes
    }

    if (received)
        silentMs_ = 0;
    else
        silentMs_ += elapsed - notOwedPart;
    if (silentMs_ >= limitMs_)
        return Verdict::Silent;

    if (!frameArriving)
        owedMs_ += owedPart;
    if (owedMs_ >= limitMs_)
        return Verdict::PingsUnanswered;

    // The path took nothing of ours: a dead link, unless the hub's frame that
    // arrives meanwhile holds the acknowledgements back.
    const bool writeWaits = writeWaits_.load(std::memory_order_relaxed);
    if (taken || (!writeWaits && link.unacked == 0))
        stallMs_ = 0;
    else if (!frameArriving)
        stallMs_ += elapsed;
    if (outstanding_ && pingAgeMs_ >= limitMs_ && stallMs_ >= limitMs_)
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
