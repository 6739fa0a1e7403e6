// The keep-alive's rules, one row each: what the reader, the writer and the
// link do over time, and the verdict of each check. The time-out is 2 s: the
// slow links of the rows keep their rates (4000 B/s is 32 kbit/s) and carry
// what takes the same multiple of the time-out as on a real one.

#include "hub/KeepAlive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Verdict = KeepAlive::Verdict;

constexpr int kTimeoutSeconds = 2;
constexpr uint64_t kPingFrame = 41;
constexpr uint64_t kAnswer = 100;

enum class Op {
    Tick,        // time passes by `n` ms, then a check expects `verdict`
    Advance,     // time passes by `n` ms, no check
    Receive,     // `n` bytes from the hub arrive
    FrameStart,  // a frame header has been read; its body follows
    FrameEnd,
    Reply,       // a PingReply arrives
    PingQueued,  // the ping thread queues a Ping (it waits behind what is queued)
    PingOut,     // the ping thread queues a Ping and it is written at once
    PingWritten, // the queued Ping is framed and written now
    Write,       // `n` bytes of ours are written to the socket
    Request,     // a request of `n` bytes that the hub answers is written
    Answer,      // a reply to a request arrives
    Take,        // the hub's end takes `n` of the bytes in the socket
    TakeAll,
    WriteWaits,  // a write waits for the socket
    WriteMoves,
    PauseBegin,  // the client holds its reader back
    PauseEnd,
};

struct Step {
    Op op;
    uint64_t n = 0;
    Verdict verdict = Verdict::Alive;
};

Step tick(uint64_t ms, Verdict v = Verdict::Alive) { return {Op::Tick, ms, v}; }
Step op(Op o, uint64_t n = 0) { return {o, n, Verdict::Alive}; }

// `steps` `times` over.
std::vector<Step> repeat(int times, const std::vector<Step>& steps)
{
    std::vector<Step> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), steps.begin(), steps.end());
    return all;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A hub that answers each Ping at once, over an idle link.
const std::vector<Step> kAnsweredInterval = {op(Op::PingOut), op(Op::TakeAll), op(Op::Reply), tick(500)};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class Runner {
public:
    Runner() : keepAlive(kTimeoutSeconds) { keepAlive.start(now, link); }

    // Runs the steps; the first check whose verdict differs fails the case.
    void run(const Case& c)
    {
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.op) {
            case Op::Tick: {
                now += static_cast<int64_t>(s.n);
                const Verdict v = keepAlive.check(now, link);
                ASSERT_EQ(static_cast<int>(v), static_cast<int>(s.verdict))
                    << c.name << ": step " << i << " at " << now << " ms";
                // No wait that a check allowed ran past a verdict falling due
                // (the wait is a second at least).
                if (v != Verdict::Alive) {
                    for (const auto& [at, wait] : allowed) {
                        ASSERT_LE(wait, std::max(now - at, KeepAlive::kCheckEveryMs))
                            << c.name << ": step " << i << ", wait allowed at " << at << " ms";
                    }
                }
                allowed.emplace_back(now, keepAlive.nextCheckInMs(now));
                break;
            }
            case Op::Advance:
                now += static_cast<int64_t>(s.n);
                break;
            case Op::Receive:
                link.received += s.n;
                break;
            case Op::FrameStart:
                keepAlive.frameStarted();
                break;
            case Op::FrameEnd:
                keepAlive.frameEnded();
                break;
            case Op::Reply:
                link.received += kPingFrame;
                keepAlive.pingReplied();
                break;
            case Op::PingQueued:
                keepAlive.pingSent(now, link.received);
                break;
            case Op::PingOut:
                keepAlive.pingSent(now, link.received);
                writePing();
                break;
            case Op::PingWritten:
                writePing();
                break;
            case Op::Write:
                link.sent += s.n;
                link.unacked += s.n;
                break;
            case Op::Request:
                link.sent += s.n;
                link.unacked += s.n;
                keepAlive.requestFramed(link.sent);
                break;
            case Op::Answer:
                link.received += kAnswer;
                keepAlive.answered();
                break;
            case Op::Take:
                link.unacked -= std::min(link.unacked, s.n);
                break;
            case Op::TakeAll:
                link.unacked = 0;
                break;
            case Op::WriteWaits:
                keepAlive.wrote(false);
                break;
            case Op::WriteMoves:
                keepAlive.wrote(true);
                break;
            case Op::PauseBegin:
                keepAlive.pauseBegin(now);
                break;
            case Op::PauseEnd:
                keepAlive.pauseEnd(now);
                break;
            }
        }
    }

private:
    void writePing()
    {
        keepAlive.pingFramed(link.sent, link.sent + kPingFrame, now);
        link.sent += kPingFrame;
        link.unacked += kPingFrame;
    }

public:
    KeepAlive keepAlive;
    int64_t now = 1000000;
    KeepAlive::Link link;

private:
    std::vector<std::pair<int64_t, int64_t>> allowed; // after each check: when, and the wait it allowed
};

TEST(KeepAliveTest, EachRuleGivesItsVerdict)
{
    const Verdict silent = Verdict::Silent;
    const Verdict unanswered = Verdict::PingsUnanswered;
    const Verdict notTaking = Verdict::NotTaking;
    const Case cases[] = {
        {"a hub that answers every Ping stays", repeat(40, kAnsweredInterval)},
        {"a hub that falls silent is dropped once the time-out has passed since its last byte",
         join({repeat(2, kAnsweredInterval),
               {op(Op::PingOut), op(Op::TakeAll), tick(500), tick(500), tick(500), tick(500, silent)}})},
        // Its reply waits behind the frame; the time-out is a quarter of it.
        {"a long frame arriving slowly keeps the hub, its Ping answered after the frame",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::FrameStart)},
               repeat(16, {op(Op::Receive, 1000), tick(500)}),
               {op(Op::Receive, 1000), op(Op::FrameEnd), op(Op::Reply), tick(500)},
               repeat(4, kAnsweredInterval)})},
        {"a frame that trickles in slower than the slowest link holds no reply back",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::FrameStart)},
               repeat(3, {op(Op::Receive, 16), tick(500)}),
               {op(Op::Receive, 16), tick(500, unanswered)}})},
        {"after the frame, a hub that sends only small frames and no reply has not answered",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::FrameStart)},
               repeat(8, {op(Op::Receive, 1000), tick(500)}),
               {op(Op::FrameEnd)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"a hub that took the Ping and keeps sending without answering it has not answered",
         join({{op(Op::PingOut), op(Op::TakeAll)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"a Ping behind our queued bytes is owed nothing while the link carries them, however slowly",
         join({{op(Op::Write, 60000), op(Op::WriteWaits), op(Op::PingQueued)},
               repeat(20, {op(Op::Take, 1000), tick(500)}),
               {op(Op::TakeAll), op(Op::WriteMoves), op(Op::PingWritten), op(Op::TakeAll), tick(500)},
               {op(Op::Reply), tick(500)},
               repeat(4, kAnsweredInterval)})},
        // 6000 bytes ahead of it can take 5.86 s to pass at the slowest link.
        {"a Ping behind our bytes, not answered, is not answered once they can have passed at the slowest link",
         join({{op(Op::Write, 6000), op(Op::WriteWaits), op(Op::PingQueued)},
               repeat(6, {op(Op::Take, 1000), tick(500)}),
               {op(Op::TakeAll), op(Op::WriteMoves), op(Op::PingWritten), op(Op::TakeAll)},
               repeat(15, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"the same Ping and no byte after it: silent once they can have passed",
         join({{op(Op::Write, 6000), op(Op::WriteWaits), op(Op::PingQueued)},
               repeat(6, {op(Op::Take, 1000), tick(500)}),
               {op(Op::TakeAll), op(Op::WriteMoves), op(Op::PingWritten), op(Op::TakeAll)},
               repeat(15, {tick(500)}),
               {tick(500, silent)}})},
        {"a write that waits while the hub's end takes nothing is dropped, whatever the hub sends",
         join({{op(Op::Write, 60000), op(Op::WriteWaits), op(Op::PingQueued)},
               repeat(2, {op(Op::Take, 1000), op(Op::Reply), op(Op::PingQueued), tick(500)}),
               repeat(3, {op(Op::Reply), op(Op::PingQueued), tick(500)}),
               {op(Op::Reply), op(Op::PingQueued), tick(500, notTaking)}})},
        {"a Ping written that the hub's end never takes is not answered, whatever else the hub sends",
         join({{op(Op::PingOut)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"a Ping queued behind bytes that the hub's end no longer takes is not answered",
         join({{op(Op::Write, 60000), op(Op::WriteWaits), op(Op::Take, 1000), tick(500), op(Op::PingQueued)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"our bytes in the socket that move again clear a stall",
         join({{op(Op::Write, 60000), op(Op::WriteWaits)},
               repeat(3, {op(Op::Reply), tick(500)}),
               {op(Op::Take, 100)},
               repeat(4, {op(Op::Reply), tick(500)}),
               {op(Op::Reply), tick(500, notTaking)}})},
        {"while the client holds its reader back, hub time stands still",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::PauseBegin)},
               repeat(20, {tick(500)}),
               {op(Op::PauseEnd), tick(500), tick(500), tick(500), tick(500, silent)}})},
        {"a pause between two checks takes only its own part of the interval",
         {op(Op::PingOut), op(Op::TakeAll), tick(500), op(Op::Advance, 200), op(Op::PauseBegin),
          op(Op::Advance, 5000), op(Op::PauseEnd), tick(300), tick(500), tick(500, silent)}},
        {"a hub that floods the held-back reader without answering has not answered",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::PauseBegin)},
               repeat(3, {op(Op::Receive, 8 * 1024 * 1024), tick(500)}),
               {op(Op::Receive, 1), tick(500, unanswered)}})},
        {"a flood below the read-ahead is no verdict, however long",
         join({{op(Op::PingOut), op(Op::TakeAll), op(Op::PauseBegin)},
               {op(Op::Receive, KeepAlive::kUnansweredReadAhead - 100000), tick(1000)},
               repeat(20, {op(Op::Receive, 1000), tick(500)})})},
        {"the oldest unanswered Ping counts: Pings sent after it start no clock of their own",
         join({{op(Op::PingOut), op(Op::TakeAll)},
               repeat(3, {op(Op::Receive, 100), op(Op::PingOut), op(Op::TakeAll), tick(500)}),
               {op(Op::Receive, 100), op(Op::PingOut), op(Op::TakeAll), tick(500, unanswered)}})},
        {"replies to no Ping answer none of the Pings framed after them",
         join({{op(Op::Reply), op(Op::Reply), op(Op::Reply), tick(500), op(Op::PingOut), op(Op::TakeAll)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        {"a reply ends the wait: the next Ping is judged afresh",
         join({{op(Op::PingOut), op(Op::TakeAll)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Reply), tick(500)},
               {op(Op::PingOut), op(Op::TakeAll)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Reply), tick(500)}})},
        // A relay takes our write and the Ping at once (its acknowledgements
        // say nothing of the hub); the hub reads them at the link's rate and
        // says nothing meanwhile: 6 s here, 30 s on a 32 kbit/s link.
        {"behind a relay, a Ping behind our write is owed nothing until the write can have reached the hub",
         join({{op(Op::Request, 24000), op(Op::TakeAll), op(Op::PingOut), op(Op::TakeAll)},
               repeat(12, {tick(500)}),
               {op(Op::Answer), op(Op::Reply), tick(500)},
               repeat(4, kAnsweredInterval)})},
        {"behind a relay, more Pings behind more of our writes, each answered once the hub has read up to it",
         join({{op(Op::Request, 24000), op(Op::TakeAll), op(Op::PingOut), op(Op::TakeAll)},
               repeat(2, {tick(500)}),
               {op(Op::Request, 24000), op(Op::TakeAll), op(Op::PingOut), op(Op::TakeAll)},
               repeat(10, {tick(500)}),
               {op(Op::Answer), op(Op::Reply), tick(500)},
               repeat(12, {tick(500)}),
               {op(Op::Answer), op(Op::Reply), tick(500)},
               repeat(4, kAnsweredInterval)})},
        {"behind a relay, the hub has answered the write before the Ping: the Ping is owed from then on",
         join({{op(Op::Request, 24000), op(Op::TakeAll), op(Op::PingOut), op(Op::TakeAll)},
               repeat(2, {tick(500)}),
               {op(Op::Answer), tick(500)},
               repeat(3, {op(Op::Receive, 100), tick(500)}),
               {op(Op::Receive, 100), tick(500, unanswered)}})},
        // A crowded queue on the way back holds the hub's acknowledgements
        // behind its own frame: our Pings are not taken for 6-7 s here (12-15 s
        // there) while the frame arrives at 4000 B/s.
        {"acknowledgements held behind an arriving frame of the hub keep it",
         join({repeat(2, kAnsweredInterval),
               {op(Op::PingOut), op(Op::FrameStart)},
               repeat(7, {op(Op::Receive, 2000), tick(500), op(Op::PingOut), op(Op::Receive, 2000), tick(500)}),
               {op(Op::TakeAll), op(Op::Receive, 2000), op(Op::FrameEnd)},
               repeat(8, {op(Op::Reply)}),
               {tick(500)},
               repeat(4, kAnsweredInterval)})},
        {"a retransmission back-off that stops an arriving frame for less than the time-out keeps the hub",
         join({{op(Op::PingOut), op(Op::FrameStart)},
               repeat(4, {op(Op::Receive, 2000), tick(500)}),
               repeat(3, {tick(500)}),
               repeat(4, {op(Op::Receive, 2000), tick(500)}),
               {op(Op::TakeAll), op(Op::FrameEnd), op(Op::Reply), tick(500)},
               repeat(4, kAnsweredInterval)})},
        {"a frame that stops arriving for the time-out holds nothing: silent",
         join({{op(Op::PingOut), op(Op::FrameStart)},
               repeat(4, {op(Op::Receive, 2000), tick(500)}),
               repeat(3, {tick(500)}),
               {tick(500, silent)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runner runner;
        runner.run(c);
    }
}

// An idle hub that answers costs the ping thread a check a Ping and one when
// its reply is seen; while a Ping is out, a frame arrives or a write waits it
// checks every second.
TEST(KeepAliveTest, ThePingThreadWaitsUntilAVerdictCanFallDue)
{
    const int64_t limit = 1000LL * kTimeoutSeconds;
    const struct {
        const char* name;
        std::vector<Step> steps;
        int64_t wait;
    } cases[] = {
        {"answered, idle", repeat(3, kAnsweredInterval), limit},
        {"silent for 700 ms", join({kAnsweredInterval, {tick(700)}}), limit - 700},
        {"silent for 1500 ms: a second at least", join({kAnsweredInterval, {tick(700), tick(800)}}),
         KeepAlive::kCheckEveryMs},
        {"a Ping out", join({kAnsweredInterval, {op(Op::PingOut), op(Op::TakeAll), tick(100)}}),
         KeepAlive::kCheckEveryMs},
        {"a frame arriving", {op(Op::PingOut), op(Op::TakeAll), op(Op::Reply), op(Op::FrameStart), tick(100)},
         KeepAlive::kCheckEveryMs},
        {"a write waiting", {op(Op::PingOut), op(Op::TakeAll), op(Op::Reply), op(Op::WriteWaits), tick(100)},
         KeepAlive::kCheckEveryMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner runner;
        runner.run({c.name, c.steps});
        EXPECT_EQ(runner.keepAlive.nextCheckInMs(runner.now), c.wait);
        EXPECT_EQ(runner.keepAlive.nextCheckInMs(runner.now + 200), std::max(c.wait - 200, KeepAlive::kCheckEveryMs));
    }
}

TEST(KeepAliveTest, EachVerdictHasItsRecord)
{
    KeepAlive keepAlive(10);
    EXPECT_EQ(keepAlive.text(Verdict::Silent, "hub.example:7575", 5),
              "Server ping timeout, shutting down connection 5...");
    EXPECT_EQ(keepAlive.text(Verdict::PingsUnanswered, "hub.example:7575", 5),
              "Hub hub.example:7575 has not answered the pings for 10 seconds, shutting down connection 5...");
    EXPECT_EQ(keepAlive.text(Verdict::NotTaking, "hub.example:7575", 5),
              "Hub hub.example:7575 has taken nothing that was sent to it for 10 seconds, shutting down connection 5...");
    EXPECT_EQ(keepAlive.text(Verdict::Alive, "hub.example:7575", 5), "");
}

} // namespace
