#pragma once

// The keep-alive of one hub connection: whether the hub is alive and reading,
// judged from what has moved on its link, never from how fast the link is.
//
// The rules, checked by the ping thread once per ping interval, in this order:
// - flooded: a Ping unanswered for the time-out while the hub has sent
//   kUnansweredReadAhead bytes after it (however little hub time ran);
// - silent: no byte from the hub for the time-out. A hub owes nothing while
//   the Ping has not reached it yet and the link is carrying what was queued
//   before it (the hub keeps taking our bytes);
// - pings unanswered: a Ping that reached the hub (written, and taken from the
//   socket by the hub's end) and has no reply after the time-out, not
//   counting the time a frame of the hub was arriving at kSlowestLink or
//   faster (the reply cannot overtake it); or a Ping that has waited for the
//   time-out, not taken by the hub's end, while it took nothing at all;
// - not taking: a write waits for the socket and the hub's end has taken
//   nothing for the time-out.
// All but the first count hub time: the clock less the time that the client
// held its own reader back (pauses), so that those waits never count against
// the hub. A hub that answers or sends again is judged afresh.
//
// Threads: the reader (frames, replies, pauses) and whoever writes (Pings
// framed, writes that would wait) each make one or two relaxed stores a
// call; the rest is the ping thread's. Times are milliseconds of one steady
// clock, passed in.

#include <wx/string.h>

#include <atomic>
#include <cstdint>

class KeepAlive {
public:
    enum class Verdict { Alive, Silent, PingsUnanswered, NotTaking };

    // What the ping thread sees of the link at a check.
    struct Link {
        uint64_t received = 0; // bytes read from the socket so far
        uint64_t sent = 0;     // bytes written to the socket so far
        uint64_t unacked = 0;  // of those, still in the socket: not yet taken by the hub's end
    };

    // A hub that has sent this much after a Ping without answering it has not
    // answered, however long its reader was held back: more than the socket
    // buffers of both ends can hold ahead of a prompt answer.
    static constexpr uint64_t kUnansweredReadAhead = 16 * 1024 * 1024;
    // Bytes a second: a frame that arrives slower holds no reply back. An
    // eighth of the slowest link a hub is used on (64 kbit/s); a hub that
    // trickles a frame slower is answering nothing meanwhile.
    static constexpr uint64_t kSlowestLink = 1024;

    explicit KeepAlive(int timeoutSeconds);
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    int timeoutSeconds() const { return timeoutSeconds_; }

    // The reader.
    void frameStarted() { inFrame_.store(true, std::memory_order_relaxed); }
    void frameEnded() { inFrame_.store(false, std::memory_order_relaxed); }
    void pingReplied() { replies_.store(replies_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // The reader is held back by the client itself (its handler, the bridge,
    // the frame budget) from nowMs on, until pauseEnd.
    void pauseBegin(int64_t nowMs) { pausedSince_.store(nowMs, std::memory_order_relaxed); }
    void pauseEnd(int64_t nowMs);

    // Whoever writes. A Ping whose frame ends at byte endOffset of the stream
    // (the count Link::sent has once it is written); the first one framed
    // after pingSent counts.
    void pingFramed(uint64_t endOffset)
    {
        uint64_t none = kUnset;
        pingEnd_.compare_exchange_strong(none, endOffset, std::memory_order_relaxed);
    }
    // A write moved bytes (true) or would wait for the socket (false); a
    // writer that ends with nothing in hand tells true.
    void wrote(bool moved)
    {
        if (writeWaits_.load(std::memory_order_relaxed) == moved)
            writeWaits_.store(!moved, std::memory_order_relaxed);
    }

    // The ping thread: once before the first Ping, then a Ping is queued
    // (pingSent right before it) and each ping interval ends in a check.
    void start(int64_t nowMs, const Link& link);
    // received: Link::received now.
    void pingSent(int64_t nowMs, uint64_t received);
    Verdict check(int64_t nowMs, const Link& link);

    // The record of a verdict other than Alive.
    wxString text(Verdict verdict, const wxString& hub, unsigned connection) const;

private:
    static constexpr int64_t kNever = INT64_MIN;
    static constexpr uint64_t kUnset = UINT64_MAX;

    int64_t hubNow(int64_t nowMs) const;

    const int timeoutSeconds_;
    const int64_t limitMs_;

    std::atomic<bool> inFrame_{false};
    std::atomic<uint32_t> replies_{0};
    std::atomic<int64_t> pausedSince_{kNever};
    std::atomic<int64_t> pausedMs_{0};
    std::atomic<uint64_t> pingEnd_{kUnset};
    std::atomic<bool> writeWaits_{false};

    // The ping thread's.
    int64_t lastHubMs_ = 0;
    Link last_;
    uint64_t lastAcked_ = 0;
    int64_t silentMs_ = 0; // hub time without a byte from the hub
    int64_t stallMs_ = 0;  // hub time that our bytes waited with none taken
    bool outstanding_ = false;
    uint32_t repliesSeen_ = 0;
    int64_t pingSentMs_ = 0;         // clock, not hub time: the flood rule
    uint64_t receivedAtPing_ = 0;
    bool delivered_ = false;
    int64_t pingAgeMs_ = 0; // hub time since the Ping was sent
    int64_t owedMs_ = 0; // hub time since the Ping reached the hub, less frames arriving
};
