// The pump's reports carried to the window's tick: the latest level once,
// from any number of calls on another thread; the end of the stream once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "shell/progress_relay.h"

namespace quenda::shell {
namespace {

TEST(BarLevel, ClampsAndScalesIntoInt)
{
    EXPECT_EQ(barLevel(10, 100), (BarLevel{10, 100}));
    EXPECT_EQ(barLevel(-5, 100), (BarLevel{0, 100}));
    EXPECT_EQ(barLevel(200, 100), (BarLevel{100, 100}));
    EXPECT_EQ(barLevel(0, 0), (BarLevel{0, 1}));
    EXPECT_EQ(barLevel(31752000, 31752000), (BarLevel{31752000, 31752000}));
    // Beyond int: scaled together, not wrapped.
    const BarLevel big = barLevel(std::int64_t{3} << 40, std::int64_t{4} << 40);
    EXPECT_GT(big.maximum, 1 << 30);
    EXPECT_NEAR(double(big.value) / big.maximum, 0.75, 1e-6);
    const BarLevel full = barLevel(INT64_MAX, INT64_MAX);
    EXPECT_EQ(full.value, full.maximum);
}

TEST(ProgressRelay, TheLatestLevelOnceAndTheEndOnce)
{
    ProgressRelay relay;
    EXPECT_EQ(relay.takeLevel(), std::nullopt);
    EXPECT_FALSE(relay.takeStreamEnded());

    constexpr std::int64_t total = 31752000;
    std::thread pump([&] {
        for (std::int64_t got = 0; got <= total; got += 317) relay.set(got, total);
        relay.set(total / 2, total);
        relay.streamEnded();
    });
    pump.join();
    EXPECT_EQ(relay.takeLevel(), (BarLevel{total / 2, total}));
    EXPECT_EQ(relay.takeLevel(), std::nullopt);
    EXPECT_TRUE(relay.takeStreamEnded());
    EXPECT_FALSE(relay.takeStreamEnded());
}

// While the window's thread takes levels, the pump's keep coming through, and
// the last one is what stays.
TEST(ProgressRelay, LevelsComeThroughWhileThePumpRuns)
{
    ProgressRelay relay;
    std::atomic<bool> done{false};
    std::thread pump([&] {
        for (std::int64_t got = 0; got <= 1000; ++got) {
            relay.set(got, 1000);
            if (got % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        done = true;
    });
    int distinct = 0, last = -1;
    while (!done) {
        if (const auto level = relay.takeLevel(); level && level->value != last) {
            ++distinct;
            last = level->value;
            EXPECT_EQ(level->maximum, 1000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pump.join();
    if (const auto level = relay.takeLevel()) last = level->value;
    EXPECT_EQ(last, 1000);
    EXPECT_GE(distinct, 2);
}

}  // namespace
}  // namespace quenda::shell
