// The retry schedule on a clock of the test's own: the pauses double, a pause
// may end at the budget but not past it, and only a connection that played
// long enough begins a new run.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "station/reconnect_policy.h"

namespace quenda::station::test {
namespace {

using namespace std::chrono_literals;
using Clock = ReconnectPolicy::Clock;

// Asks for pauses until the policy gives up, the clock moving on by each pause
// and by `attempt` (the time an attempt takes) after it. Returns the pauses in
// seconds; `now` is left where the policy gave up.
std::vector<double> pausesUntilGivenUp(ReconnectPolicy& policy, Clock::time_point& now, Clock::duration attempt) {
    std::vector<double> pauses;
    while (const std::optional<Clock::duration> pause = policy.nextPause(now)) {
        pauses.push_back(std::chrono::duration<double>(*pause).count());
        now += *pause + attempt;
        if (pauses.size() > 64) break;  // a policy that never gives up
    }
    return pauses;
}

TEST(ReconnectPolicy, PausesDoubleUntilThePauseWouldEndPastTheBudget) {
    struct Case {
        const char* name;
        Clock::duration budget;
        Clock::duration attempt;
        std::vector<double> pauses;
    };
    const Case cases[] = {
        // The player's own: 1 s doubling, 5 minutes. After 128 s the next
        // pause (256 s) would end at 515 s.
        {"five minutes, half-second attempts", 300s, 500ms, {1, 2, 4, 8, 16, 32, 64, 128}},
        // A pause that ends exactly at the budget is still taken.
        {"pause ending at the budget", 7s, 0s, {1, 2, 4}},
        {"pause ending just past it", 7s, 1ns, {1, 2}},
        {"no budget", 0s, 0s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReconnectPolicy policy({1s, c.budget, 10s});
        Clock::time_point now{};
        now += 1h;
        policy.dropped(now, 0s);
        EXPECT_EQ(pausesUntilGivenUp(policy, now, c.attempt), c.pauses);
        EXPECT_EQ(policy.attempts(), static_cast<int>(c.pauses.size()));
        EXPECT_FALSE(policy.nextPause(now)) << "asked again after giving up";
    }
}

// The pauses grow to the longest pause and stay there: within a budget until
// it is spent, and without one (the player's) for as long as it is asked.
TEST(ReconnectPolicy, PausesGrowToTheLongestAndAnEndlessBudgetNeverGivesUp) {
    ReconnectPolicy bounded({1s, 300s, 10s, 60s});
    Clock::time_point now = Clock::time_point{} + 1h;
    bounded.dropped(now, 0s);
    EXPECT_EQ(pausesUntilGivenUp(bounded, now, 500ms), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));

    ReconnectPolicy endless({1s, Clock::duration::max(), 10s, 60s});
    now = Clock::time_point{} + 1h;
    endless.dropped(now, 0s);
    std::vector<double> pauses;
    for (int i = 0; i < 1000; ++i) {
        const std::optional<Clock::duration> pause = endless.nextPause(now);
        ASSERT_TRUE(pause) << "given up at attempt " << i + 1;
        pauses.push_back(std::chrono::duration<double>(*pause).count());
        now += *pause + 500ms;
    }
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 8), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(pauses.back(), 60);
    // Years on, it still tries.
    EXPECT_TRUE(endless.nextPause(now + 24h * 365 * 10));
    EXPECT_EQ(endless.attempts(), 1001);
}

// A connection that played at least `recoveredAfter` begins a new run, from the
// first pause and with the budget counted from the new drop; one that played
// less goes on with the first drop's run, so a station that breaks on every
// connection is still given up.
TEST(ReconnectPolicy, OnlyARecoveredConnectionBeginsANewRun) {
    struct Case {
        const char* name;
        std::chrono::duration<double> played;
        double nextPause;
        int firstDropSeconds;
    };
    const Case cases[] = {
        {"played 9.9 s", 9.9s, 8, 0},
        {"played 10 s", 10s, 1, 20},
        {"played a minute", 60s, 1, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReconnectPolicy policy({1s, 300s, 10s});
        const Clock::time_point start = Clock::time_point{} + 1h;
        policy.dropped(start, 0s);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(policy.nextPause(start));  // 1, 2, 4 s
        policy.dropped(start + 20s, c.played);
        const auto pause = policy.nextPause(start + 20s);
        ASSERT_TRUE(pause);
        EXPECT_EQ(std::chrono::duration<double>(*pause).count(), c.nextPause);
        EXPECT_EQ(policy.firstDrop(), start + std::chrono::seconds(c.firstDropSeconds));
    }
}

}  // namespace
}  // namespace quenda::station::test
