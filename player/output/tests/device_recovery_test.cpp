// The recovery policy every output shares: the limits on a clock of the
// test's own, the drop clock's arithmetic, and the gap ridden out on the real
// clock with short settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "output/device_recovery.h"

namespace quenda::output::test {
namespace {

using namespace std::chrono_literals;
using Clock = RecoveryClock;

TEST(DeviceRecovery, TransientErrorsAreBearableUntilTheirRunOutlastsTheLimit) {
    struct Step {
        Clock::duration at;  // since the start
        bool failed;         // false: a pass went through
        bool bearable;       // what a failure is answered
    };
    const std::vector<Step> steps = {
        {0ms, true, true},       {300ms, true, true},  {500ms, true, true},  // the limit itself is still borne
        {501ms, true, false},                                                 // past it: lost
        {600ms, false, true},                                                 // a pass ends the run
        {700ms, true, true},     {1100ms, true, true}, {1201ms, true, false},
    };
    TransientErrors errors(500ms);
    const Clock::time_point start{1h};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration<double>(step.at).count());
        if (!step.failed) {
            errors.cleared();
            continue;
        }
        EXPECT_EQ(errors.bearable(start + step.at), step.bearable);
    }

    ProgressWatch watch(2s, start);
    EXPECT_FALSE(watch.stalled(start + 2s));
    EXPECT_TRUE(watch.stalled(start + 2001ms));
    watch.progressed(start + 1s);
    EXPECT_FALSE(watch.stalled(start + 3s));
}

TEST(DeviceRecovery, PausesDoubleUpToTheLongestAndGoOnForever) {
    struct Case {
        Clock::duration first, longest;
        std::vector<double> pauses;
    };
    const Case cases[] = {
        {500ms, 5s, {0.5, 1, 2, 4, 5, 5, 5, 5}},
        {300ms, 1s, {0.3, 0.6, 1, 1, 1, 1, 1, 1}},
        {2s, 1s, {1, 1, 1, 1, 1, 1, 1, 1}},  // a first pause past the longest is cut to it
    };
    for (const Case& c : cases) {
        ReopenSchedule schedule({.firstPause = c.first, .longestPause = c.longest});
        std::vector<double> got;
        for (std::size_t i = 0; i < c.pauses.size(); ++i)
            got.push_back(std::chrono::duration<double>(schedule.nextPause()).count());
        EXPECT_EQ(got, c.pauses);
        EXPECT_EQ(schedule.attempts(), static_cast<int>(c.pauses.size()));
    }
}

struct Taker {
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> bytes{0};
    std::thread::id thread;

    static std::uint32_t callback(void* buffer, std::uint32_t length, void* user) {
        auto* self = static_cast<Taker*>(user);
        static_cast<float*>(buffer)[0] = 1.0f;  // the buffer is the clock's own, and this big
        static_cast<float*>(buffer)[length / 4 - 1] = 1.0f;
        self->calls.fetch_add(1);
        self->bytes.fetch_add(length);
        self->thread = std::this_thread::get_id();
        return length;
    }
};

// The frames a device at the rate would have taken, in whole hundredths of a
// second, asked for and dropped; the next slice falls due when its last frame would.
TEST(DeviceRecovery, DropClockTakesWhatTheDeviceWouldHaveTaken) {
    struct Case {
        int rate;
        Clock::duration elapsed;
        std::uint64_t dropped;
        Clock::duration nextDue;
    };
    const Case cases[] = {
        {88200, 0ms, 0, 10ms},
        {88200, 9999us, 0, 10ms},
        {88200, 10ms, 882, 20ms},
        {96000, 1234ms, 123 * 960, 1240ms},
        {44100, 5s, 220500, 5010ms},
        {50, 1s, 50, 1020ms},  // a slice is never less than a frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz after " + std::to_string(std::chrono::duration<double>(c.elapsed).count()));
        Taker taker;
        const Clock::time_point start{1h};
        DropClock clock(&Taker::callback, &taker, c.rate, start);
        EXPECT_EQ(clock.catchUp(start + c.elapsed), c.dropped);
        EXPECT_EQ(clock.dropped(), c.dropped);
        EXPECT_EQ(taker.bytes.load(), c.dropped * 8);
        EXPECT_EQ(taker.calls.load(), static_cast<int>(c.dropped / clock.sliceFrames()));
        EXPECT_EQ(clock.nextDue() - start, c.nextDue);
        // Asked again at the same moment, nothing more is due.
        EXPECT_EQ(clock.catchUp(start + c.elapsed), 0u);
    }
}

// The gap on the real clock: the callback keeps the device's pace on the
// riding thread, the attempts come after growing pauses, and the gap ends
// with the attempt that opens, or at once when the output stops.
TEST(DeviceRecovery, GapIsRiddenOutAtTheDevicesPaceUntilTheDeviceOpens) {
    const RecoverySettings settings{.firstPause = 40ms, .longestPause = 100ms};
    constexpr int kRate = 48000;
    Taker taker;
    std::atomic<std::uint64_t> dropped{0};
    std::vector<Clock::time_point> attempts;
    const Clock::time_point start = Clock::now();
    const bool back = rideOut(settings, Gap{
                                            .callback = &Taker::callback,
                                            .user = &taker,
                                            .rate = kRate,
                                            .reopen =
                                                [&] {
                                                    attempts.push_back(Clock::now());
                                                    return attempts.size() == 5;
                                                },
                                            .stopping = [] { return false; },
                                            .dropped = &dropped,
                                        });
    const Clock::time_point end = Clock::now();
    EXPECT_TRUE(back);
    ASSERT_EQ(attempts.size(), 5u);
    // Each attempt after its pause at least: 40, 80, 100, 100, 100 ms.
    const Clock::duration pauses[] = {40ms, 80ms, 100ms, 100ms, 100ms};
    Clock::time_point before = start;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - before, pauses[i]) << "attempt " << i;
        before = attempts[i];
    }
    // Everything due up to the last attempt's end was taken, and no more.
    const double slice = kRate / 100.0;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const double upToLast = std::chrono::duration<double>(attempts.back() - start).count();
    EXPECT_GE(static_cast<double>(dropped.load()), upToLast * kRate - slice);
    EXPECT_LE(static_cast<double>(dropped.load()), elapsed * kRate);
    EXPECT_EQ(taker.bytes.load(), dropped.load() * 8);
    EXPECT_EQ(taker.thread, std::this_thread::get_id());

    // Stopped while the device stays away: back at once, without opening.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        stop = true;
    });
    int tries = 0;
    EXPECT_FALSE(rideOut(settings, Gap{
                                       .callback = &Taker::callback,
                                       .user = &taker,
                                       .rate = kRate,
                                       .reopen = [&] { return ++tries, false; },
                                       .stopping = [&] { return stop.load(); },
                                       .dropped = &dropped,
                                   }));
    stopper.join();
    EXPECT_GE(tries, 1);
}

TEST(DeviceRecovery, EventsAreTakenInOrderAndOnlyTheLatestAreKept) {
    DeviceEventLog log;
    log.record(DeviceEvent::Kind::Lost, "unplugged");
    log.record(DeviceEvent::Kind::Back, "opened");
    const std::vector<DeviceEvent> two = log.take();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].kind, DeviceEvent::Kind::Lost);
    EXPECT_EQ(two[0].text, "unplugged");
    EXPECT_EQ(two[1].kind, DeviceEvent::Kind::Back);
    EXPECT_LE(two[0].at, two[1].at);
    EXPECT_TRUE(log.take().empty());

    for (int i = 0; i < 100; ++i) log.record(DeviceEvent::Kind::Lost, std::to_string(i));
    const std::vector<DeviceEvent> kept = log.take();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().text, "36");
    EXPECT_EQ(kept.back().text, "99");
}

}  // namespace
}  // namespace quenda::output::test
