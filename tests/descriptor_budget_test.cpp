// The hub side's descriptor accounting: the bounds that the open-file limit
// gives, the pacing of connects and the places of connected hubs, the stop
// signal that holds no descriptor until it is armed, and the eventfd failures
// that are logged once and then summed up.

#include "hub/ConnectPacer.h"
#include "hub/DescriptorBudget.h"
#include "hub/RepeatedFailureLog.h"
#include "hub/StopSignal.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <dirent.h>
#include <poll.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count - 1; // the directory's own
}

TEST(DescriptorBudget, SoftLimitIsRaisedTowardsTheHardOneNeverLowered)
{
    constexpr rlim_t inf = RLIM_INFINITY;
    struct Case {
        rlim_t soft, hard, expected;
    };
    const Case cases[] = {
        {1024, 524288, DescriptorBudget::kWanted}, // a systemd service
        {1024, inf, DescriptorBudget::kWanted},
        {1024, 1024, 1024},                        // nothing above it
        {128, 2048, 2048},                         // as far as the hard limit goes
        {8192, 1048576, 8192},                     // enough already: never lowered
        {inf, inf, inf},
        {DescriptorBudget::kWanted, DescriptorBudget::kWanted, DescriptorBudget::kWanted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DescriptorBudget::raisedSoftLimit(c.soft, c.hard), c.expected) << c.soft << "/" << c.hard;
}

TEST(DescriptorBudget, ConnectsAndConnectedHubsFitTheLimit)
{
    struct Case {
        rlim_t limit;
        size_t connects;
        int hubs;
    };
    const Case cases[] = {
        {RLIM_INFINITY, DescriptorBudget::kConnectsInFlight, 511},
        {DescriptorBudget::kWanted, DescriptorBudget::kConnectsInFlight, 511},
        {1024, 64, 256},
        {128, 5, 16},
        {64, 1, 1}, // nothing left beyond the reserve: one of each still
        {10, 1, 1},
    };
    for (const Case& c : cases) {
        const DescriptorBudget::Bounds b = DescriptorBudget::bounds(c.limit, 511);
        EXPECT_EQ(b.connects, c.connects) << c.limit;
        EXPECT_EQ(b.hubs, c.hubs) << c.limit;
    }
    // Whatever the limit, the connects and the hubs at their worst stay within it.
    for (rlim_t limit = DescriptorBudget::kReserved + 2 * DescriptorBudget::kPerHub; limit < 5000; limit += 7) {
        const DescriptorBudget::Bounds b = DescriptorBudget::bounds(limit, 511);
        EXPECT_LE(DescriptorBudget::kReserved + DescriptorBudget::kPerHub * (b.connects + static_cast<rlim_t>(b.hubs)),
                  limit)
            << limit;
    }
}

TEST(ConnectPacer, NoMoreThanItsLimitInFlight)
{
    ConnectPacer pacer(3, 10);
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<StopSignal>> stops;
    for (int i = 0; i < 24; ++i)
        stops.push_back(std::make_unique<StopSignal>(StopSignal::Fd::Deferred));
    for (int i = 0; i < 24; ++i) {
        threads.emplace_back([&, i] {
            ConnectPacer::Turn turn = pacer.take(*stops[i], i % 2 == 0);
            ASSERT_TRUE(turn);
            const int in = ++now;
            int seen = most.load();
            while (in > seen && !most.compare_exchange_weak(seen, in)) {
            }
            std::this_thread::sleep_for(2ms);
            --now;
            ++done;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(done.load(), 24);
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(pacer.inFlight(), 0u);
    EXPECT_EQ(pacer.waiting(), 0u);
}

// A hub whose last attempt failed waits behind those that did not, which go
// the last asked first (a hub added later is not queued behind a round of hubs
// that do not answer); the failing ones in the order they asked.
TEST(ConnectPacer, FreshHubsGoAheadOfRetriesLastAskedFirst)
{
    ConnectPacer pacer(1, 10);
    StopSignal holderStop(StopSignal::Fd::Deferred);
    ConnectPacer::Turn held = pacer.take(holderStop, false);
    ASSERT_TRUE(held);

    const std::vector<std::pair<std::string, bool>> askers = {
        {"retry A", true}, {"fresh B", false}, {"retry C", true}, {"fresh D", false}};
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::vector<std::unique_ptr<StopSignal>> stops;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < askers.size(); ++i) {
        stops.push_back(std::make_unique<StopSignal>(StopSignal::Fd::Deferred));
        threads.emplace_back([&, i] {
            ConnectPacer::Turn turn = pacer.take(*stops[i], askers[i].second);
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(turn ? askers[i].first : "none");
        });
        ASSERT_TRUE(eventually([&] { return pacer.waiting() == i + 1; }));
    }
    held.release();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"fresh D", "fresh B", "retry A", "retry C"}));
    EXPECT_EQ(pacer.inFlight(), 0u);
}

// A close ends the wait of its connection's thread, which then holds no turn;
// a waiter stopped just as its turn came passes the turn on.
TEST(ConnectPacer, StoppedWaitersLeaveWithoutATurnAndPassOneOn)
{
    ConnectPacer pacer(1, 10);
    StopSignal holderStop(StopSignal::Fd::Deferred);
    ConnectPacer::Turn held = pacer.take(holderStop, false);

    StopSignal first(StopSignal::Fd::Deferred);
    StopSignal second(StopSignal::Fd::Deferred);
    StopSignal third(StopSignal::Fd::Deferred);
    std::atomic<int> firstGot{-1}, secondGot{-1}, thirdGot{-1};
    std::thread a([&] { firstGot = pacer.take(first, false) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return pacer.waiting() == 1; }));
    std::thread b([&] { secondGot = pacer.take(second, false) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return pacer.waiting() == 2; }));
    std::thread c([&] {
        ConnectPacer::Turn turn = pacer.take(third, false);
        thirdGot = turn ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return pacer.waiting() == 3; }));

    // Closed while it waits: out at once, no turn taken.
    first.raise();
    pacer.wake(first);
    a.join();
    EXPECT_EQ(firstGot.load(), 0);
    EXPECT_EQ(pacer.waiting(), 2u);
    EXPECT_EQ(pacer.inFlight(), 1u);

    // Stopped (not yet woken) when the turn is handed to it: it goes on to the third.
    second.raise();
    held.release();
    b.join();
    c.join();
    EXPECT_EQ(secondGot.load(), 0);
    EXPECT_EQ(thirdGot.load(), 1);
    EXPECT_EQ(pacer.inFlight(), 0u);
    EXPECT_EQ(pacer.waiting(), 0u);
}

// The order of the waiters as a script of asks and places left, one row a case.
// An asker's turn ends as its attempt does: it keeps its place (connected),
// gives it back (failed), or holds the turn until its end is scripted.
enum class Outcome { Connects, Fails, Holds };
struct Act {
    enum Kind { Ask, Leave, End, Reverse } kind; // Leave: a connected hub goes; Reverse: one connected to us
    std::string name;
    bool retry = false; // Ask: the hub's last attempt failed
    Outcome outcome = Outcome::Connects;
};
Act ask(const std::string& name, Outcome outcome = Outcome::Connects) { return {Act::Ask, name, false, outcome}; }
Act askRetry(const std::string& name, Outcome outcome = Outcome::Connects) { return {Act::Ask, name, true, outcome}; }
Act leave() { return {Act::Leave, "", false, Outcome::Connects}; }
Act end(const std::string& name) { return {Act::End, name, false, Outcome::Connects}; }
Act reverse() { return {Act::Reverse, "", false, Outcome::Connects}; }

struct OrderCase {
    const char* name;
    size_t limit, places;
    std::vector<Act> acts;
    std::vector<std::string> granted;  // in this order
    std::vector<std::string> toldWait; // told they wait for a place, in any order
};

class PacerScript {
public:
    PacerScript(size_t limit, size_t places) : pacer(limit, places) {}
    ~PacerScript()
    {
        for (auto& [name, a] : askers) {
            a->stop.raise();
            a->ended = true;
            pacer.wake(a->stop);
        }
        for (auto& [name, a] : askers)
            a->thread.join();
    }

    void run(const Act& act)
    {
        if (act.kind == Act::Ask) {
            askers.emplace_back(act.name, std::make_unique<Asker>());
            Asker* asker = askers.back().second.get();
            ++asked;
            asker->thread = std::thread([this, asker, act] {
                ConnectPacer::Turn turn = pacer.take(asker->stop, act.retry, [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    told.push_back(act.name);
                });
                if (turn) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        granted.push_back(act.name);
                    }
                    if (act.outcome == Outcome::Holds) {
                        ++parked;
                        while (!asker->ended)
                            std::this_thread::sleep_for(1ms);
                        --parked;
                    }
                    if (act.outcome == Outcome::Connects)
                        turn.keepPlace();
                    turn.release();
                }
                ++settled;
                asker->done = true;
            });
        } else if (act.kind == Act::Leave) {
            pacer.leavePlace();
        } else if (act.kind == Act::Reverse) {
            ASSERT_TRUE(pacer.takePlace());
        } else {
            for (auto& [name, a] : askers) {
                if (name == act.name) {
                    a->ended = true;
                    ASSERT_TRUE(eventually([&] { return a->done.load(); }));
                }
            }
        }
        // Settled: every asker is done with its turn, holds it as scripted, or
        // waits (told so when it waits for a place).
        ASSERT_TRUE(eventually([&] {
            return settled.load() + parked.load() + pacer.waiting() == asked
                   && toldCount() >= pacer.waitingForPlace();
        }));
    }

    std::vector<std::string> grantedOrder()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return granted;
    }
    std::vector<std::string> toldSorted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> sorted = told;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    ConnectPacer pacer;

private:
    struct Asker {
        StopSignal stop{StopSignal::Fd::Deferred};
        std::atomic<bool> ended{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };
    size_t toldCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return told.size();
    }

    std::vector<std::pair<std::string, std::unique_ptr<Asker>>> askers;
    size_t asked = 0;
    std::atomic<size_t> settled{0};
    std::atomic<size_t> parked{0};
    std::mutex mutex;
    std::vector<std::string> granted; // mutex
    std::vector<std::string> told;    // mutex
};

// Below the bound the hubs that did not fail go first, the last asked first;
// a hub refused a place is no failed one: it waits for the next free place,
// ahead of every hub that asks after it, fresh or failing; a hub that just had
// a session asks again behind those that wait; a failed connect frees its
// place at once; hubs that waited for a turn wait for a place, in their order,
// once the places run out.
TEST(ConnectPacer, OrderOfTheWaitersAtAndBelowTheBound)
{
    const OrderCase cases[] = {
        {"below the bound: fresh hubs first, the last asked first, then the failing ones",
         1, 10,
         {ask("holder", Outcome::Holds), askRetry("failed A", Outcome::Fails), ask("fresh B", Outcome::Fails),
          askRetry("failed C", Outcome::Fails), ask("fresh D", Outcome::Fails), end("holder")},
         {"holder", "fresh D", "fresh B", "failed A", "failed C"},
         {}},
        {"refused, not failed: the first refused gets the first free place",
         4, 2,
         {ask("X"), ask("Y"), ask("refused R"), askRetry("failed F"), ask("fresh N"), leave(), leave(), leave()},
         {"X", "Y", "refused R", "failed F", "fresh N"},
         {"failed F", "fresh N", "refused R"}},
        {"a hub that just had a session asks behind those that waited",
         4, 2,
         {ask("X"), ask("Y"), ask("waited W1"), ask("waited W2"), leave(), ask("X again"), leave(), leave()},
         {"X", "Y", "waited W1", "waited W2", "X again"},
         {"X again", "waited W1", "waited W2"}},
        {"a hub that waited for a place goes before a fresh one that asks once a place is free",
         1, 2,
         {ask("X"), ask("connecting H", Outcome::Holds), ask("waited W"), leave(), ask("fresh F"),
          end("connecting H"), leave()},
         {"X", "connecting H", "waited W", "fresh F"},
         {"waited W"}},
        {"a failed connect gives its place back at once",
         4, 1,
         {ask("connecting A", Outcome::Holds), ask("waited B"), end("connecting A")},
         {"connecting A", "waited B"},
         {"waited B"}},
        {"waiting for a turn, then for a place when the places run out, in their order",
         1, 2,
         {ask("holder", Outcome::Holds), askRetry("failed A"), ask("fresh B"), reverse(), ask("fresh C"),
          end("holder"), leave(), leave()},
         {"holder", "fresh B", "failed A", "fresh C"},
         {"failed A", "fresh B", "fresh C"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacerScript script(c.limit, c.places);
        for (const Act& act : c.acts) {
            ASSERT_NO_FATAL_FAILURE(script.run(act));
        }
        EXPECT_EQ(script.grantedOrder(), c.granted);
        std::vector<std::string> told = c.toldWait;
        std::sort(told.begin(), told.end());
        EXPECT_EQ(script.toldSorted(), told);
        EXPECT_EQ(script.pacer.waiting(), 0u);
        EXPECT_EQ(script.pacer.inFlight(), 0u);
    }
}

TEST(ConnectPacer, PlacesOfConnectedHubsAreBounded)
{
    ConnectPacer pacer(4, 2);
    EXPECT_TRUE(pacer.takePlace());
    EXPECT_TRUE(pacer.takePlace());
    EXPECT_FALSE(pacer.takePlace());
    pacer.leavePlace();
    EXPECT_TRUE(pacer.takePlace());
    EXPECT_EQ(pacer.placesTaken(), 2u);
}

TEST(StopSignal, DeferredHoldsNoDescriptorUntilArmed)
{
    const int before = openDescriptors();
    std::vector<std::unique_ptr<StopSignal>> signals;
    for (int i = 0; i < 50; ++i)
        signals.push_back(std::make_unique<StopSignal>(StopSignal::Fd::Deferred));
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_TRUE(signals[0]->arm());
    EXPECT_EQ(openDescriptors(), before + 1);
    {
        StopSignal now;
        EXPECT_EQ(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before + 1);
}

// Without its eventfd the signal still ends a sleep at once, and a wait on a
// socket once the raiser shuts the socket down (as a close does a connect).
TEST(StopSignal, DeferredRaiseEndsSleepsAndSocketWaits)
{
    StopSignal sleeping(StopSignal::Fd::Deferred);
    std::atomic<int> slept{-1};
    std::thread sleeper([&] { slept = sleeping.sleepFor(std::chrono::minutes(5)) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    sleeping.raise();
    sleeper.join();
    EXPECT_EQ(slept.load(), 0);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    StopSignal waiting(StopSignal::Fd::Deferred);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = static_cast<int>(waiting.wait(pair[0], POLLIN, 5 * 60 * 1000)); });
    std::this_thread::sleep_for(20ms);
    waiting.raise();
    shutdown(pair[0], SHUT_RDWR);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(StopSignal::Wait::Stopped));
    close(pair[0]);
    close(pair[1]);

    // Armed after the raise: its eventfd is readable from the start.
    StopSignal late(StopSignal::Fd::Deferred);
    late.raise();
    ASSERT_TRUE(late.arm());
    EXPECT_EQ(late.wait(-1, 0, 0), StopSignal::Wait::Stopped);
}

class Lines : public wxLog {
public:
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString& text, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text.utf8_string());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Out of descriptors, every eventfd fails: the first failure is logged whole,
// the others counted into one line once an eventfd is made again.
TEST(StopSignal, EventfdFailuresAreLoggedOnceThenSummedUp)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers check memory through a pipe of their own, which cannot
    // be made while the process is out of descriptors: they report a fault
    // that is not there.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
    wxInitializer init;
    auto* lines = new Lines;
    wxLog* previous = wxLog::SetActiveTarget(lines);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: nothing more can be opened.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::vector<std::unique_ptr<StopSignal>> failed;
    for (int i = 0; i < 5; ++i)
        failed.push_back(std::make_unique<StopSignal>());
    const UniqueFd alsoFailed = makeEventFd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(alsoFailed.valid());
    const UniqueFd made = makeEventFd();
    EXPECT_TRUE(made.valid());
    wxLog::FlushActive();

    std::vector<std::string> eventfdLines;
    for (const std::string& line : lines->all())
        if (line.find("eventfd failed") != std::string::npos)
            eventfdLines.push_back(line);
    ASSERT_EQ(eventfdLines.size(), 2u);
    EXPECT_EQ(eventfdLines[0], "eventfd failed with error 24 (Too many open files)");
    EXPECT_EQ(eventfdLines[1].rfind("eventfd failed with error 24 (Too many open files) (failed 5 more times in ", 0), 0u)
        << eventfdLines[1];
    EXPECT_NE(eventfdLines[1].find(", then made)"), std::string::npos) << eventfdLines[1];

    wxLog::SetActiveTarget(previous);
    delete lines;
}

} // namespace
