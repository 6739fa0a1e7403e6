// The bound on the rate of log lines that others cause: a bucket that refills
// with time, lines left out counted into the next one logged, and an overall
// bucket that several limiters share. Time is given by the test.

#include "core/LogRateLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Step {
    int limiter;        // which of the scenario's limiters asks (0 or 1)
    int atMs;           // the time of the ask
    bool allowed;
    unsigned long told; // the count of lines left out that goes with an allowed line
};

struct Scenario {
    const char* name;
    unsigned burst;
    std::chrono::milliseconds refill;
    unsigned overallBurst; // 0: no overall limiter
    std::chrono::milliseconds overallRefill;
    std::vector<Step> steps;
};

TEST(LogRateLimit, LinesComeFromABurstThatRefillsAndTheRestAreCounted)
{
    const Scenario scenarios[] = {
        {"a burst of three refilling one a second", 3, 1000ms, 0, 0ms,
         {
             {0, 0, true, 0}, {0, 0, true, 0}, {0, 0, true, 0},
             {0, 0, false, 0}, {0, 10, false, 0}, {0, 999, false, 0},
             {0, 1000, true, 3},  // one line refilled; the three left out go with it
             {0, 1500, false, 0},
             {0, 3000, true, 1},  // half a line left at 1.5 s, and 1.5 s more: two lines
             {0, 3000, true, 0},
             {0, 3000, false, 0},
             {0, 100000, true, 1}, // a long quiet refills the burst and no more
             {0, 100000, true, 0}, {0, 100000, true, 0}, {0, 100000, false, 0},
         }},
        {"a burst of one", 1, 10000ms, 0, 0ms,
         {
             {0, 0, true, 0}, {0, 1, false, 0}, {0, 9999, false, 0}, {0, 10000, true, 2}, {0, 10000, false, 0},
         }},
        {"two hubs under an overall burst of three", 2, 10000ms, 3, 1000ms,
         {
             {0, 0, true, 0}, {1, 0, true, 0}, {0, 0, true, 0},
             {1, 0, false, 0}, // its own bucket has room, the overall one has not
             {0, 0, false, 0}, // its own bucket is empty
             {1, 1000, true, 1}, // the overall bucket refilled one line
             {0, 2000, false, 0}, // the overall bucket has room, its own has not
             {1, 2000, false, 0}, // its own is empty now
             {0, 10000, true, 2}, // its own refilled one line in ten seconds
             {1, 20000, true, 1},
             {1, 20000, true, 0},
             {1, 20000, false, 0},
         }},
    };
    for (const Scenario& s : scenarios) {
        std::chrono::steady_clock::time_point now{};
        now += 1h; // a time line that does not begin at the clock's epoch
        const auto base = now;
        const auto clock = [&now] { return now; };
        std::unique_ptr<LogRateLimit> overall;
        if (s.overallBurst != 0)
            overall = std::make_unique<LogRateLimit>(s.overallBurst, s.overallRefill, nullptr, clock);
        LogRateLimit a(s.burst, s.refill, overall.get(), clock);
        LogRateLimit b(s.burst, s.refill, overall.get(), clock);
        LogRateLimit* limiters[] = {&a, &b};
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            now = base + std::chrono::milliseconds(step.atMs);
            unsigned long told = 12345;
            const bool allowed = limiters[step.limiter]->allow(told);
            EXPECT_EQ(allowed, step.allowed) << s.name << ", step " << i;
            if (allowed && step.allowed) {
                EXPECT_EQ(told, step.told) << s.name << ", step " << i;
            }
            if (!allowed) {
                EXPECT_EQ(told, 12345u) << s.name << ", step " << i << ": a refused line tells nothing";
            }
        }
    }
}

TEST(LogRateLimit, TheCountNotYetToldIsTakenOnce)
{
    std::chrono::steady_clock::time_point now{};
    LogRateLimit limit(1, 1000ms, nullptr, [&now] { return now; });
    unsigned long told = 0;
    EXPECT_TRUE(limit.allow(told));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limit.allow(told));
    EXPECT_EQ(limit.takeUnlogged(), 5u);
    EXPECT_EQ(limit.takeUnlogged(), 0u);
    now += 1000ms;
    EXPECT_TRUE(limit.allow(told));
    EXPECT_EQ(told, 0u);
}

} // namespace
