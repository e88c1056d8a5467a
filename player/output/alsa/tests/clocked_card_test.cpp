// The clocked test card, which the timing tests and the soak run play through
// because it behaves like hardware, and the output's underrun count against
// the card's own on a run made to underrun.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <dirent.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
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
                      std::to_string(kSmallBufferFrames * kFrameBytes) + " }\n"
                  // The same with the switches that unplug it and stop its clock.
                  "pcm.faulty_card { type clocked" + files + " buffer_max_bytes " +
                      std::to_string(kSmallBufferFrames * kFrameBytes) + " unplugged \"" + unplugged() +
                      "\" stalled \"" + stalled() + "\" }\n"
                  // A converter that takes 88.2 kHz and 44.1 kHz, and no other rate.
                  "pcm.picky_card { type clocked rates [ 44100 88200 ] }\n");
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
    std::string unplugged() const { return dir_.file("unplugged"); }
    std::string stalled() const { return dir_.file("stalled"); }
    static void turnOn(const std::string& switchFile) { writeFile(switchFile, ""); }
    static void turnOff(const std::string& switchFile) { std::remove(switchFile.c_str()); }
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

// The switch that unplugs the card: an open stream answers -ENODEV from then
// on, for good, and the card cannot be opened until the switch is off.
TEST_F(ClockedCardTest, UnpluggedCardAnswersNoSuchDeviceUntilItIsBack) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "faulty_card", SND_PCM_STREAM_PLAYBACK, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 0, 100'000), 0);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &buffer, &period), 0);
    std::vector<float> samples(buffer * 2, 0.5f);
    ASSERT_EQ(snd_pcm_writei(pcm, samples.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
    turnOn(unplugged());
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples.data(), period);
    ASSERT_LT(written, 0);
    EXPECT_EQ(snd_pcm_recover(pcm, static_cast<int>(written), 1), -ENODEV);
    snd_pcm_t* again = nullptr;
    EXPECT_EQ(snd_pcm_open(&again, "faulty_card", SND_PCM_STREAM_PLAYBACK, 0), -ENODEV);
    turnOff(unplugged());
    // Back, but the old stream stays dead: only a new open plays.
    EXPECT_EQ(snd_pcm_prepare(pcm), -ENODEV);
    snd_pcm_close(pcm);
    ASSERT_EQ(snd_pcm_open(&again, "faulty_card", SND_PCM_STREAM_PLAYBACK, 0), 0);
    snd_pcm_close(again);
    EXPECT_NE(readFile(dir_.file("card.log")).find(" unplugged\n"), std::string::npos);
}

// Frames that tell their own number, and how many were asked for in all.
struct Numbered {
    std::atomic<std::uint64_t> frames{0};
    static std::uint32_t callback(void* buffer, std::uint32_t length, void* user) {
        auto* self = static_cast<Numbered*>(user);
        auto* out = static_cast<float*>(buffer);
        std::uint64_t frame = self->frames.load();
        for (std::uint32_t i = 0; i < length / 8; ++i, ++frame) {
            out[2 * i] = static_cast<float>(frame % 1'000'000);
            out[2 * i + 1] = -static_cast<float>(frame % 1'000'000);
        }
        self->frames.store(frame);
        return length;
    }
};

// The card unplugged while it plays, or stalled: the output closes it, keeps
// the callback at the card's pace and drops its frames, opens the card again
// once it is back, and plays on with what the callback gives now: the
// capture holds every frame the callback supplied, but for exactly the ones
// dropped. The loss and the return are told, and no underrun is counted for
// the loss.
TEST_F(ClockedCardTest, OutputRidesOutACardThatGoesAwayOrStalls) {
    struct Case {
        const char* what;
        bool unplug;  // else stall
        const char* reasonHas;
    };
    const Case cases[] = {
        {"unplugged", true, "snd_pcm_writei: device lost: No such device"},
        {"stalled", false, "the device made no progress for 0.3 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(dir_.file("capture.raw").c_str());
        const std::string switchFile = c.unplug ? unplugged() : stalled();
        Numbered producer;
        AlsaOutput output("faulty_card", "faulty_card");
        output.setRecoverySettings({.stallLimit = 300ms, .firstPause = 100ms, .longestPause = 200ms});
        ASSERT_TRUE(output.init(static_cast<int>(kRate), 0.016f, 0, &Numbered::callback, &producer))
            << output.lastErrorText();
        ASSERT_TRUE(output.start());
        ASSERT_TRUE(waitFor([&] { return producer.frames.load() > 2 * output.bufferFrames(); }));
        turnOn(switchFile);
        ASSERT_TRUE(waitFor([&] { return output.deviceLost(); }));
        EXPECT_NE(output.lastErrorText().find(c.reasonHas), std::string::npos) << output.lastErrorText();
        // Unplugged, gone for a while, the callback keeping the pace
        // meanwhile; stalled, running again at once, so that the card opened
        // next plays.
        if (c.unplug) {
            const std::uint64_t before = producer.frames.load();
            std::this_thread::sleep_for(500ms);
            EXPECT_GT(producer.frames.load(), before + kRate / 4);
        }
        turnOff(switchFile);
        // Back, and played on for two buffers since, with no further loss.
        std::vector<DeviceEvent> events;
        std::uint64_t framesAtReturn = 0;
        const auto settled = [&] {
            for (DeviceEvent& event : output.takeDeviceEvents()) {
                if (event.kind == DeviceEvent::Kind::Back) framesAtReturn = producer.frames.load();
                events.push_back(std::move(event));
            }
            const std::uint64_t frames = producer.frames.load();
            return !events.empty() && events.back().kind == DeviceEvent::Kind::Back &&
                   frames > framesAtReturn + 2 * output.bufferFrames() && !output.deviceLost();
        };
        ASSERT_TRUE(waitFor(settled));
        EXPECT_EQ(events.front().kind, DeviceEvent::Kind::Lost);
        EXPECT_NE(events.front().text.find(c.reasonHas), std::string::npos) << events.front().text;
        EXPECT_NE(events.back().text.find("at 88200 Hz, the card taking 32-bit float"), std::string::npos)
            << events.back().text;
        output.stop(true);
        const std::uint64_t dropped = output.droppedFrames();
        const std::uint64_t underruns = output.underruns();
        output.free();
        EXPECT_EQ(underruns, 0u);
        if (c.unplug) {
            EXPECT_GT(dropped, kRate / 4);
        }

        // The callback's frames in order, each left out run a run of dropped
        // ones: no repeat, and the runs add up to what was dropped.
        const std::string raw = readFile(dir_.file("capture.raw"));
        std::vector<float> captured(raw.size() / 4);
        std::memcpy(captured.data(), raw.data(), captured.size() * 4);
        std::uint64_t expected = 0;
        std::uint64_t leftOut = 0;
        for (std::size_t i = 0; i < captured.size() / 2; ++i, ++expected) {
            const auto got = static_cast<std::uint64_t>(captured[2 * i]);
            if (got != expected) {
                ASSERT_GT(got, expected) << "frame " << i << " repeats an earlier one";
                leftOut += got - expected;
                expected = got;
            }
            ASSERT_EQ(captured[2 * i + 1], -captured[2 * i]) << "frame " << i;
        }
        EXPECT_EQ(leftOut, dropped);
        EXPECT_GT(dropped, 0u);
    }
}

// A converter that takes some rates only: the probe finds its format at one
// it takes, and the open at one it does not fails with the reason.
TEST_F(ClockedCardTest, CardThatTakesSomeRatesRefusesTheOthers) {
    AlsaOutput output("picky_card", "picky_card");
    EXPECT_EQ(output.checkFormat(88200, 2), FormatFloat32) << output.lastErrorText();
    EXPECT_EQ(output.checkFormat(96000, 2), FormatUnsupported);
    EXPECT_EQ(output.lastError(), ErrorFormat);
    EXPECT_FALSE(output.init(96000, 0.016f, 0, [](void*, std::uint32_t n, void*) { return n; }, nullptr));
    EXPECT_EQ(output.lastError(), ErrorFormat);
    EXPECT_NE(output.lastErrorText().find("snd_pcm_hw_params_set_rate picky_card: Invalid argument"),
              std::string::npos)
        << output.lastErrorText();
    EXPECT_EQ(output.openedFormat(), FormatUnsupported);
    ASSERT_TRUE(output.init(88200, 0.016f, 0, [](void*, std::uint32_t n, void*) { return n; }, nullptr))
        << output.lastErrorText();
    EXPECT_EQ(output.openedFormat(), FormatFloat32);
    output.free();
}

}  // namespace
}  // namespace quenda::output::test
