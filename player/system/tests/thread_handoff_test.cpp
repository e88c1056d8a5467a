// The stoppable thread and the semaphore, on every system; on Windows also
// the levels, which are the system's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "system/threads.h"

namespace quenda::system {
namespace {

using namespace std::chrono_literals;

TEST(Threads, ThreadStopsOnRequestAndReportsItsEnd) {
    std::atomic<int> laps{0};
    Thread loop([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            ++laps;
            std::this_thread::sleep_for(1ms);
        }
    });
    while (laps < 3) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(loop.running());
    loop.requestStop();
    loop.join();
    EXPECT_FALSE(loop.running());

    Thread once([](std::stop_token) {});
    Thread moved = std::move(once);
    moved.join();
    EXPECT_FALSE(moved.running());
    EXPECT_FALSE(Thread().running());
}

TEST(Threads, SemaphoreCountsReleasesAcrossThreads) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.tryAcquireFor(10ms));
    std::thread releaser([&] {
        for (int i = 0; i < 1000; ++i) semaphore.release();
    });
    for (int i = 0; i < 1000; ++i) semaphore.acquire();
    releaser.join();
    EXPECT_FALSE(semaphore.tryAcquireFor(0ms));
    Semaphore preset(2);
    EXPECT_TRUE(preset.tryAcquireFor(0ms));
    EXPECT_TRUE(preset.tryAcquireFor(0ms));
    EXPECT_FALSE(preset.tryAcquireFor(0ms));
}

// The pump and the output thread hand one block back and forth through a
// semaphore each way. A lost wake-up hangs the player, so play the hand-off
// many times with every core kept busy, as while a block is computed.
TEST(Threads, OneSlotHandOffUnderLoadLosesNoWakeUp) {
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&] {
            volatile unsigned long spin = 0;
            while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
    Semaphore toOutput, toPump;
    constexpr int kLaps = 20000;
    std::atomic<int> served{0};
    std::thread output([&] {
        for (int i = 0; i < kLaps; ++i) {
            if (!toOutput.tryAcquireFor(10s)) return;
            served.fetch_add(1, std::memory_order_relaxed);
            toPump.release();
        }
    });
    int laps = 0;
    for (; laps < kLaps; ++laps) {
        toOutput.release();
        if (!toPump.tryAcquireFor(10s)) break;
    }
    output.join();
    busy = false;
    for (std::thread& t : load) t.join();
    EXPECT_EQ(laps, kLaps);
    EXPECT_EQ(served.load(), kLaps);
}

#ifdef _WIN32
// Windows grants every level to any user; each reads back as set, and the
// process class rises to above normal.
TEST(Threads, WindowsLevelsAreTheSystemsOwn) {
    const struct {
        ThreadPriority level;
        int windows;
    } cases[] = {
        {ThreadPriority::BelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
        {ThreadPriority::AboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
        {ThreadPriority::TimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
        {ThreadPriority::Normal, THREAD_PRIORITY_NORMAL},
    };
    for (const auto& c : cases) {
        std::thread([&] {
            EXPECT_TRUE(setCurrentThreadPriority(c.level));
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.windows);
        }).join();
    }
    EXPECT_TRUE(raiseProcessPriority());
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
}
#endif

}  // namespace
}  // namespace quenda::system
