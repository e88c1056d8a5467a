// Where the time of one block goes, stage by stage, for the shortest and the
// longest kernel, and how long the kernel thread runs (BM_Block): the decoder
// hands out a whole block at once and the output takes each block as soon as
// it is ready, so every iteration is one block of pure processing.
//
// And how the load spreads over time while the player plays (BM_Playing): a
// station that delivers in real time and an output that takes its frames in
// real time, as in the player, with the process's CPU time sampled every half
// second from the output's start. This one runs for minutes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "pipeline/block_buffers.h"
#include "pipeline/block_pipeline.h"
#include "pipeline/settings.h"

namespace {

using quenda::BlockPipeline;
using quenda::BlockTimings;

// Noise-like float stereo, as fast as memcpy can hand it out.
class NoiseSource : public quenda::station::SampleSource {
public:
    NoiseSource() : noise_(1 << 18)
    {
        std::uint32_t x = 0x2545f491u;
        for (float& v : noise_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
        }
    }
    std::int32_t pull(void* dst, std::uint32_t length) override
    {
        const auto* src = reinterpret_cast<const std::byte*>(noise_.data());
        const std::size_t size = noise_.size() * sizeof(float);
        auto* out = static_cast<std::byte*>(dst);
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min<std::size_t>(length - done, size);
            std::memcpy(out + done, src, n);
            done += n;
        }
        return static_cast<std::int32_t>(length);
    }

private:
    std::vector<float> noise_;
};

// The noise above as a live station delivers it: an opening burst, then one
// MP3 frame's worth (1152 frames) at a time in real time. A pull with nothing
// due waits for the next frame, as the decoder's does (at most 100 ms), and
// returns 0. Records when the last byte of each block went out.
class StationSource : public quenda::station::SampleSource {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kRate = 44100;
    static constexpr std::int64_t kPieceBytes = 1152 * 8;
    static constexpr double kBurstSeconds = 2.7;  // Icecast's 64 KiB at 192 kbit/s

    std::int32_t pull(void* dst, std::uint32_t length) override
    {
        const Clock::time_point now = Clock::now();
        if (position_ == 0 && !started_) {
            start_ = now;
            started_ = true;
        }
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const auto burst = static_cast<std::int64_t>(kBurstSeconds * kRate) * 8;
        const auto pieces = static_cast<std::int64_t>(elapsed * kRate * 8) / kPieceBytes;
        const std::int64_t due = burst + pieces * kPieceBytes;
        if (due <= position_) {
            const auto next = start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>((pieces + 1) * kPieceBytes / (kRate * 8)));
            std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(100)));
            return 0;
        }
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(length, due - position_));
        noise_.pull(dst, static_cast<std::uint32_t>(n));
        position_ += n;
        const std::int64_t blockBytes = quenda::PlayerSettings.BlockBytes;
        while (static_cast<std::int64_t>(blockEnds_.size()) < position_ / blockBytes) blockEnds_.push_back(Clock::now());
        return n;
    }

    // When the last byte of block b went out; pump thread only.
    Clock::time_point lastInputOf(std::size_t block) const
    {
        return block < blockEnds_.size() ? blockEnds_[block] : Clock::time_point::max();
    }

private:
    NoiseSource noise_;
    bool started_ = false;
    Clock::time_point start_{};
    std::int64_t position_ = 0;
    std::vector<Clock::time_point> blockEnds_;
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

quenda::BlockMemory& Memory()
{
    static quenda::BlockMemory memory;
    return memory;
}

void BM_Block(benchmark::State& state)
{
    const std::int64_t n = state.range(0);
    quenda::BlockMemory& memory = Memory();
    memory.clearAll();
    NoiseSource source;
    BlockTimings last;
    BlockPipeline::Options options;
    BlockPipeline* self = nullptr;
    options.stageReached = [&](BlockPipeline::Stage stage) {
        if (stage == BlockPipeline::Stage::HandedOff) last = self->lastTimings();
    };
    BlockPipeline pipeline(memory.buffers(), {}, options);
    self = &pipeline;
    pipeline.startPump(source, 44100.0f);
    const auto kernelStart = std::chrono::steady_clock::now();
    pipeline.startKernel(n);
    while (pipeline.kernelRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double kernelWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - kernelStart).count();

    std::vector<std::byte> out(static_cast<std::size_t>(2 * quenda::PlayerSettings.BlockBytes));
    BlockTimings sum;
    for (auto _ : state) {
        while (!pipeline.nextBlockReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const BlockTimings t = last;  // ordered by the ready flag
        state.SetIterationTime(t.processing());
        sum.read += t.read;
        sum.gain += t.gain;
        sum.transfer += t.transfer;
        sum.workers += t.workers;
        sum.convolution += t.convolution;
        sum.interleave += t.interleave;
        sum.biquad += t.biquad;
        sum.clearsAndCopies += t.clearsAndCopies;
        // Plays the front buffer and swaps onto the block: the pump goes on.
        BlockPipeline::OutputCallback(out.data(), static_cast<std::uint32_t>(out.size()), pipeline.callbackUser());
    }
    pipeline.stopPump();
    using benchmark::Counter;
    state.counters["gain_s"] = Counter(sum.gain, Counter::kAvgIterations);
    state.counters["transfer_s"] = Counter(sum.transfer, Counter::kAvgIterations);
    state.counters["workers_s"] = Counter(sum.workers, Counter::kAvgIterations);
    state.counters["conv_s"] = Counter(sum.convolution, Counter::kAvgIterations);
    state.counters["interleave_s"] = Counter(sum.interleave, Counter::kAvgIterations);
    state.counters["biquad_s"] = Counter(sum.biquad, Counter::kAvgIterations);
    state.counters["clears_copies_s"] = Counter(sum.clearsAndCopies, Counter::kAvgIterations);
    state.counters["kernel_thread_s"] = pipeline.kernelSeconds();
    state.counters["kernel_wall_s"] = kernelWall;
}

// A block with the longest kernel takes seconds to minutes: few iterations.
BENCHMARK(BM_Block)->Arg(256)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Block)->Arg(16384)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Plays kernel half-length N for SECONDS from the output's start. Counters:
// the CPU (one core = 1) of the busiest 10 s, over the whole run and from the
// first hand-off on (after the start, when the first block's input that came
// while the kernel was designed is caught up with); the mean per second of
// audio (the CPU time from the first hand-off to the third, two blocks' work
// however the pump spreads it, over two blocks' 180 s), and the ratios; the
// longest time from a block's last input to its hand-off, and the late
// hand-offs the output met.
void BM_Playing(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const std::int64_t n = state.range(0);
    const auto seconds = static_cast<double>(state.range(1));
    constexpr double kSample = 0.5;     // seconds between two looks at the CPU time
    constexpr std::size_t kWindow = 20;  // samples in 10 s
    for (auto _ : state) {
        quenda::BlockMemory& memory = Memory();
        memory.clearAll();
        StationSource source;
        std::vector<double> afterLastInput;       // pump thread until it has ended
        std::vector<Clock::time_point> handOffs;  // the same
        BlockPipeline::Options options;
        options.stageReached = [&](BlockPipeline::Stage stage) {
            if (stage != BlockPipeline::Stage::HandedOff) return;
            const Clock::time_point now = Clock::now();
            afterLastInput.push_back(std::chrono::duration<double>(now - source.lastInputOf(handOffs.size())).count());
            handOffs.push_back(now);
        };
        BlockPipeline pipeline(memory.buffers(), {}, options);
        const Clock::time_point play = Clock::now();
        pipeline.startPump(source, 44100.0f);
        pipeline.startKernel(n);
        while (!pipeline.readyForOutput()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double startSeconds = std::chrono::duration<double>(Clock::now() - play).count();

        // The device: every 10 ms it takes the frames its clock has played.
        std::atomic<bool> stop{false};
        const Clock::time_point start = Clock::now();
        std::thread device([&] {
            std::vector<std::byte> buffer(8 * 88200);
            std::int64_t taken = 0;
            while (!stop.load()) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const auto due = static_cast<std::int64_t>(elapsed * 88200);
                for (std::int64_t want; (want = std::min<std::int64_t>(due - taken, 88200)) > 0; taken += want) {
                    BlockPipeline::OutputCallback(buffer.data(), static_cast<std::uint32_t>(8 * want),
                                                  pipeline.callbackUser());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });

        std::vector<double> cpu{ProcessCpuSeconds()};
        for (std::size_t i = 1; i <= static_cast<std::size_t>(seconds / kSample); ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(i) * kSample)));
            cpu.push_back(ProcessCpuSeconds());
        }
        stop = true;
        device.join();
        pipeline.stopPump();

        double busiest = 0;
        for (std::size_t i = kWindow; i < cpu.size(); ++i) busiest = std::max(busiest, cpu[i] - cpu[i - kWindow]);
        // The CPU time at a moment of the run, between the two samples around it.
        const auto cpuAt = [&](Clock::time_point t) {
            const double x = std::chrono::duration<double>(t - start).count() / kSample;
            const auto i = std::min(static_cast<std::size_t>(std::max(x, 0.0)), cpu.size() - 2);
            return cpu[i] + (cpu[i + 1] - cpu[i]) * std::min(x - static_cast<double>(i), 1.0);
        };
        double busiestLater = 0;
        if (!handOffs.empty()) {
            const double from = std::chrono::duration<double>(handOffs[0] - start).count() / kSample;
            for (std::size_t i = static_cast<std::size_t>(std::max(from, 0.0)) + kWindow; i < cpu.size(); ++i)
                busiestLater = std::max(busiestLater, cpu[i] - cpu[i - kWindow]);
        }
        double mean = 0;
        const double blockSeconds = static_cast<double>(quenda::PlayerSettings.BlockBytes) / (8 * 44100.0);
        if (handOffs.size() >= 3 && handOffs[2] < start + std::chrono::duration<double>(seconds)) {
            mean = (cpuAt(handOffs[2]) - cpuAt(handOffs[0])) / (2 * blockSeconds);
        } else {
            state.SkipWithError("the run ended before the third hand-off");
        }
        state.SetIterationTime(seconds);
        state.counters["start_s"] = startSeconds;
        state.counters["cpu_mean"] = mean;
        state.counters["cpu_run"] = (cpu.back() - cpu.front()) / seconds;
        state.counters["cpu_busiest_10s"] = busiest / 10.0;
        state.counters["busiest_over_mean"] = mean > 0 ? busiest / 10.0 / mean : 0;
        state.counters["cpu_busiest_10s_later"] = busiestLater / 10.0;
        state.counters["later_over_mean"] = mean > 0 ? busiestLater / 10.0 / mean : 0;
        state.counters["handoffs"] = static_cast<double>(afterLastInput.size());
        state.counters["after_last_input_max_s"] =
            afterLastInput.empty() ? 0 : *std::max_element(afterLastInput.begin(), afterLastInput.end());
        state.counters["late_handoffs"] = static_cast<double>(pipeline.lateHandoffs());
    }
}

// Three block ends after the output's start (the first block's at 90 s), with
// room for a late third.
BENCHMARK(BM_Playing)->Args({16384, 330})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
