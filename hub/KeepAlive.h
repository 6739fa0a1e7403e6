#pragma once

// The keep-alive of one hub connection: whether the hub is alive and reading,
// judged from the hub's own stream. The hub reads our stream in order and its
// reply to a Ping cannot overtake what it sent before it; what the first hop
// acknowledges says only that the path took our bytes (a relay takes them at
// once, a crowded queue holds the acknowledgements back), so it never proves
// a hub alive and only proves a link dead.
//
// A Ping is owed a reply once the hub can have read it: from the last point
// of our stream that the hub has shown it read (the end of an answered Ping,
// or of the last request before the Ping once as many requests have been
// answered), the bytes ahead of the Ping must have had time to pass at
// kSlowestLink.
//
// The rules, checked by the ping thread every second while something is under
// way, else when one could fall due, in this order:
// - flooded: a Ping unanswered for the time-out while the hub has sent
//   kUnansweredReadAhead bytes after it (however little hub time ran);
// - silent: no byte from the hub for the time-out, not counting the time that
//   a Ping was out but not yet owed;
// - pings unanswered: the oldest unanswered Ping owed for the time-out, not
//   counting the time a frame of the hub was arriving (the reply cannot
//   overtake it); or, as a dead link, a Ping out for the time-out while the
//   path took nothing of ours;
// - not taking: a write waits for the socket and the path has taken nothing
//   for the time-out.
// A frame of the hub that arrives at kSlowestLink or faster (over the frame)
// holds the clocks of the last two rules. All but the first count hub time:
// the clock less the time that the client held its own reader back (pauses),
// so that those waits never count against the hub. A hub that answers or
// sends again is judged afresh.
//
// Threads: the reader (frames, replies, answers, pauses) and whoever writes
// (requests and Pings framed, writes that would wait) each make one or two
// relaxed stores a call; the writers do so one at a time, in stream order.
// The rest is the ping thread's. Times are milliseconds of one steady clock,
// passed in.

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
        uint64_t unacked = 0;  // of those, still in the socket: not yet taken by the path
    };

    // A hub that has sent this much after a Ping without answering it has not
    // answered, however long its reader was held back: more than the socket
    // buffers of both ends can hold ahead of a prompt answer.
    static constexpr uint64_t kUnansweredReadAhead = 16 * 1024 * 1024;
    // Bytes a second: the slowest a hub is expected to read what we sent ahead
    // of a Ping, and a frame that arrives slower holds no reply back. An
    // eighth of the slowest link a hub is used on (64 kbit/s).
    static constexpr uint64_t kSlowestLink = 1024;
    // The ping thread checks at least this often.
    static constexpr int64_t kCheckEveryMs = 1000;

    explicit KeepAlive(int timeoutSeconds);
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    int timeoutSeconds() const { return timeoutSeconds_; }

    // The reader.
    void frameStarted() { bump(frames_); }
    void frameEnded() { bump(frames_); }
    void pingReplied() { bump(replies_); }
    // A reply to a request (a transfer, a halt cleared, an endpoint aborted).
    void answered() { bump(answers_); }
    // The reader is held back by the client itself (its handler, the bridge,
    // the frame budget) from nowMs on, until pauseEnd.
    void pauseBegin(int64_t nowMs) { pausedSince_.store(nowMs, std::memory_order_relaxed); }
    void pauseEnd(int64_t nowMs);

    // Whoever writes, with offsets of our stream (Link::sent once written).
    // A request that the hub answers, framed up to endOffset.
    void requestFramed(uint64_t endOffset)
    {
        ++requestsFramed_;
        lastRequestEnd_ = endOffset;
    }
    // A Ping framed from startOffset to endOffset at nowMs.
    void pingFramed(uint64_t startOffset, uint64_t endOffset, int64_t nowMs);
    // A write moved bytes (true) or would wait for the socket (false); a
    // writer that ends with nothing in hand tells true.
    void wrote(bool moved)
    {
        if (writeWaits_.load(std::memory_order_relaxed) == moved)
            writeWaits_.store(!moved, std::memory_order_relaxed);
    }

    // The ping thread: once before the first Ping; then Pings are queued
    // (pingSent right before each) and checks made.
    void start(int64_t nowMs, const Link& link);
    // received: Link::received now.
    void pingSent(int64_t nowMs, uint64_t received);
    Verdict check(int64_t nowMs, const Link& link);
    // How long the ping thread may wait for its next check: kCheckEveryMs
    // while a Ping is out, a frame of the hub arrives or a write waits, else
    // until the earliest moment a verdict can fall due (every clock runs at
    // most as fast as the steady one), at least kCheckEveryMs.
    int64_t nextCheckInMs(int64_t nowMs) const;

    // The record of a verdict other than Alive.
    wxString text(Verdict verdict, const wxString& hub, unsigned connection) const;

private:
    static constexpr int64_t kNever = INT64_MIN;
    // Pings framed and not yet answered that are remembered.
    static constexpr uint32_t kMarks = 64;

    // One writer (or the reader) each: no read-modify-write needed.
    static void bump(std::atomic<uint32_t>& count)
    {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    int64_t hubNow(int64_t nowMs) const;

    struct Mark {
        std::atomic<uint64_t> start{0};
        std::atomic<uint64_t> end{0};
        std::atomic<uint64_t> lastRequestEnd{0};
        std::atomic<uint32_t> requestsBefore{0};
        std::atomic<int64_t> framedMs{0};
    };
    struct PingInFlight {
        bool known = false;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t lastRequestEnd = 0;
        uint32_t requestsBefore = 0;
        int64_t framedMs = 0;
    };
    // Ping `index` (0: the first framed), when it is still remembered.
    PingInFlight mark(uint32_t index, uint32_t framed) const;

    const int timeoutSeconds_;
    const int64_t limitMs_;

    // The reader's.
    std::atomic<uint32_t> frames_{0}; // odd: in a frame
    std::atomic<uint32_t> replies_{0};
    std::atomic<uint32_t> answers_{0};
    std::atomic<int64_t> pausedSince_{kNever};
    std::atomic<int64_t> pausedMs_{0};
    // The writers'.
    uint32_t requestsFramed_ = 0;
    uint64_t lastRequestEnd_ = 0;
    uint32_t pingsFramed_ = 0;
    Mark marks_[kMarks];
    std::atomic<uint32_t> framed_{0};
    std::atomic<bool> writeWaits_{false};

    // The ping thread's.
    int64_t lastHubMs_ = 0;
    int64_t lastNowMs_ = 0;
    Link last_;
    uint64_t lastAcked_ = 0;
    int64_t silentMs_ = 0; // hub time without a byte from the hub, less the time nothing was owed
    int64_t stallMs_ = 0;  // hub time that our bytes waited with none taken
    // The flood rule and the dead link: the oldest Ping queued since a reply.
    bool outstanding_ = false;
    uint32_t repliesSeen_ = 0;
    int64_t pingSentMs_ = 0; // clock, not hub time
    uint64_t receivedAtPing_ = 0;
    int64_t pingAgeMs_ = 0;
    // The oldest Ping framed and not answered.
    uint32_t repliesCounted_ = 0;
    uint32_t answeredPings_ = 0;
    uint64_t provenEnd_ = 0;    // our stream up to here has been read by the hub
    uint64_t trackedProven_ = 0; // ... as known for the oldest Ping
    int64_t provenMs_ = 0;       // clock: when the oldest Ping's proof was seen
    int64_t owedMs_ = 0;         // hub time that the oldest Ping has been owed, less frames arriving
    // The frame in progress.
    uint32_t framesSeen_ = 0;
    int64_t frameSinceMs_ = 0; // hub time
    uint64_t frameReceived_ = 0;
};
