// The clocked test card, which the timing tests and the soak run play through
// because it behaves like hardware, and the output's underrun count against
// the card's own on a run made to underrun.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output/alsa/alsa_output.h"
#include "test_support.h"

namespace quenda::output::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 88200;
constexpr std::size_t kFrameBytes = 8;
constexpr std::size_t kSmallBufferFrames = kRate / 4;

// The threads of this process now. The first thread a process starts can bring
// a helper of the runtime's with it (ThreadSanitizer's background thread), so
// one thread is started and joined first: the count then changes only by what
// the code under test starts.
int threadCount() {
    static const bool runtimeSettled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeSettled;
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++n;
    closedir(tasks);
    return n;
}

// What the card's log says.
struct CardLog {
    int starts = 0;
    int underruns = 0;
    std::uint64_t played = 0;  // frames, summed over every run
};

CardLog readCardLog(const std::string& path) {
    CardLog log;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" start") != std::string::npos && line.find(" start") == line.find(' ')) ++log.starts;
        if (line.find(" underrun: ") != std::string::npos) ++log.underruns;
        if (const auto at = line.find(" stop: played "); at != std::string::npos)
            log.played += std::strtoull(line.c_str() + at + 14, nullptr, 10);
    }
    return log;
}

class ClockedCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string files = " capture \"" + dir_.file("capture.raw") + "\" log \"" + dir_.file("card.log") + "\"";
        writeFile(dir_.file("asound.conf"),
                  "</usr/share/alsa/alsa.conf>\n"
                  "pcm_type.clocked { lib \"" QUENDA_CLOCKED_CARD "\" }\n"
                  "pcm.card { type clocked" + files + " }\n"
                  // A card whose buffer holds a quarter of a second of the
                  // output's float stereo at 88200 Hz, and no more.
                  "pcm.small_card { type clocked" + files + " buffer_max_bytes " +
                      std::to_string(kSmallBufferFrames * kFrameBytes) + " }\n");
        setenv("ALSA_CONFIG_PATH", dir_.file("asound.conf").c_str(), 1);
        snd_config_update_free_global();
    }
    void TearDown() override {
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
    }

    // The card opened for blocking writes of float stereo with `bufferFrames`.
    snd_pcm_t* openCard(snd_pcm_uframes_t bufferFrames) {
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, "card", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
        if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 0,
                               static_cast<unsigned>(bufferFrames * 1'000'000 / kRate)) < 0) {
            snd_pcm_close(pcm);
            return nullptr;
        }
        return pcm;
    }

    CardLog log() const { return readCardLog(dir_.file("card.log")); }
    std::size_t capturedFrames() const { return readFile(dir_.file("capture.raw")).size() / kFrameBytes; }

    TempDir dir_;
};

// A writer that keeps up: no underrun, every frame captured, and the writes
// take as long as the audio lasts (less what the buffer holds), on the
// writer's own thread alone.
TEST_F(ClockedCardTest, WriterThatKeepsUpPlaysAtTheClocksPace) {
    const int threadsBefore = threadCount();
    snd_pcm_t* pcm = openCard(kRate / 4);
    ASSERT_NE(pcm, nullptr);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    std::vector<float> samples(period * 2, 0.25f);
    const std::uint64_t total = 2 * kRate;
    std::uint64_t written = 0;
    const auto start = Clock::now();
    while (written < total) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data(), period);
        ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
        written += static_cast<std::uint64_t>(n);
        EXPECT_EQ(threadCount(), threadsBefore);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    snd_pcm_close(pcm);
    const double buffered = static_cast<double>(buffer) / kRate;
    EXPECT_GT(seconds, 2.0 - buffered - 0.1);
    EXPECT_LT(seconds, 2.0 + 0.5);
    const CardLog card = log();
    EXPECT_EQ(card.starts, 1);
    EXPECT_EQ(card.underruns, 0) << readFile(dir_.file("card.log"));
    EXPECT_EQ(card.played, written);
    EXPECT_EQ(capturedFrames(), written);
}

// A writer that sleeps past the buffer: the pointer passes the last frame
// written, the next write hears of it, and the card counts one underrun; after
// the recovery it plays on and counts no more.
TEST_F(ClockedCardTest, WriterThatSleepsPastTheBufferUnderrunsOnce) {
    snd_pcm_t* pcm = openCard(kRate / 10);
    ASSERT_NE(pcm, nullptr);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    std::vector<float> samples(buffer * 2, 0.5f);
    ASSERT_EQ(snd_pcm_writei(pcm, samples.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    std::this_thread::sleep_for(std::chrono::microseconds(3 * buffer * 1'000'000 / kRate));
    EXPECT_EQ(snd_pcm_writei(pcm, samples.data(), period), -EPIPE);
    EXPECT_EQ(snd_pcm_recover(pcm, -EPIPE, 1), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(snd_pcm_writei(pcm, samples.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
    ASSERT_EQ(snd_pcm_drain(pcm), 0);
    snd_pcm_close(pcm);
    const CardLog card = log();
    EXPECT_EQ(card.underruns, 1) << readFile(dir_.file("card.log"));
    EXPECT_EQ(card.starts, 2);
    // Everything written before the gap played, then everything after it.
    EXPECT_EQ(card.played, 4 * buffer);
    EXPECT_EQ(capturedFrames(), 4 * buffer);
}

// A callback held up on purpose for longer than the device buffer: the output
// recovers and counts the underrun, and its count, its played frames and the
// threads it runs agree with what the card saw. The card's buffer is smaller
// than the output asks for, as some hardware's is: the output takes all of it.
TEST_F(ClockedCardTest, OutputCountsTheUnderrunsTheCardSaw) {
    struct Stalling {
        std::atomic<int> calls{0};
        std::atomic<int> stallAt{-1};
        std::chrono::milliseconds stall{0};
        static std::uint32_t callback(void* buffer, std::uint32_t length, void* user) {
            auto* self = static_cast<Stalling*>(user);
            std::memset(buffer, 0, length);
            if (self->calls.fetch_add(1) == self->stallAt.load()) std::this_thread::sleep_for(self->stall);
            return length;
        }
    } producer;

    const int threadsBefore = threadCount();
    AlsaOutput output("small_card", "small_card");
    ASSERT_TRUE(output.init(static_cast<int>(kRate), 0.016f, 0, &Stalling::callback, &producer))
        << output.lastErrorText();
    const auto buffer = std::chrono::milliseconds(output.bufferFrames() * 1000 / kRate);
    EXPECT_EQ(output.bufferFrames(), kSmallBufferFrames);
    EXPECT_GE(output.bufferFrames(), 2 * output.periodFrames());
    producer.stall = 2 * buffer + 200ms;
    const int periodsPerBuffer = static_cast<int>(output.bufferFrames() / output.periodFrames());
    producer.stallAt = 3 * periodsPerBuffer;  // once it has played for a while
    ASSERT_TRUE(output.start());
    EXPECT_FALSE(output.threadReport().empty());
    EXPECT_EQ(threadCount(), threadsBefore + 1) << "the output thread alone";
    const auto end = Clock::now() + 20s;
    while (producer.calls.load() < 6 * periodsPerBuffer && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    output.stop(true);
    const std::uint64_t played = output.playedFrames();
    const std::uint64_t underruns = output.underruns();
    output.free();

    const CardLog card = log();
    EXPECT_EQ(underruns, 1u);
    EXPECT_EQ(static_cast<int>(underruns), card.underruns) << readFile(dir_.file("card.log"));
    EXPECT_EQ(card.starts, 2);
    // The same frames, give or take what the clock moved between the two looks.
    EXPECT_NEAR(static_cast<double>(played), static_cast<double>(card.played), kRate * 0.02);
}

}  // namespace
}  // namespace quenda::output::test
