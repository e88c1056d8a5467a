// The pipeline against a station that arrives over time: each run of a
// quarter is convolved once its input window has arrived, a paced station's
// blocks come out exact and never before their last input, and the output may
// start once the margin's worth of the stream is in. (How soon after its last
// input a block is handed off is a matter of speed: bench/pipeline_bench.cpp
// measures it, as after_last_input_max_s.)
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>

#include "pipeline/block_buffers.h"
#include "pipeline_support.h"

namespace quenda::test {
namespace {

using Clock = std::chrono::steady_clock;

struct HoldCase {
    const char* name;
    std::int64_t heldAt;  // bytes of the stream delivered before it stalls
};
void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class HoldTest : public ::testing::TestWithParam<HoldCase> {};

// The stream stalls inside the first block. The workers convolve exactly the
// output frames whose windows lie in what has arrived (whole pairs of frames,
// the carried-over head included), nothing is handed off, and once the rest
// arrives the block is that of one pass over the whole block.
TEST_P(HoldTest, ConvolvesEveryRunWhoseInputHasArrived)
{
    constexpr std::int64_t n = 256;
    const std::int64_t quarterFrames = PlayerSettings.QuarterBytes / 8;
    const auto signal = MakeSignal(kBlockFrames + 1000);
    const auto kernel = SincKernel(n);
    const ExpectedOutput expected(signal, 2, kernel);
    BlockMemory memory;
    memory.clearAll();
    BlockPipeline::Options options;
    options.kernel = kernel;
    ScriptedSource source(signal);
    source.holdAt(GetParam().heldAt);
    BlockPipeline pipeline(memory.buffers(), {}, options);
    pipeline.startPump(source, kRate);

    const std::int64_t arrived = (PlayerSettings.OverlapBytes + GetParam().heldAt) / 16 * 2;
    std::int64_t due = 0;
    for (std::int64_t k = 0; k < 4; ++k) due += std::clamp(arrived - 2 * n - k * quarterFrames, std::int64_t{0}, quarterFrames);
    ASSERT_TRUE(WaitUntil([&] { return pipeline.filteredFrames() >= due; }))
        << pipeline.filteredFrames() << " of " << due << " frames convolved";
    EXPECT_EQ(pipeline.filteredFrames(), due);
    EXPECT_FALSE(pipeline.nextBlockReady());

    source.release();
    Player player(pipeline);
    ASSERT_TRUE(player.playChecked(expected, 3 * kPlayBytes, 8 << 20));
    EXPECT_TRUE(pipeline.streamFinished());
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, HoldTest,
    ::testing::Values(HoldCase{"QuarterZeroTwoFramesShort", 8 * (992250 + 2 * 256 - 2 - 65536)},
                      HoldCase{"InQuarterTwoMidFrame", 8 * 2500001 + 3},
                      HoldCase{"InTheCarriedOverTail", 8 * (kBlockFrames - 1000)}),
    [](const auto& info) { return std::string(info.param.name); });

struct PaceCase {
    const char* name;
    std::int64_t n;
    double speed;  // times real time
};
void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class PaceTest : public ::testing::TestWithParam<PaceCase> {};

// A station that delivers in real time (here faster, to keep the test short):
// every block's bytes are those of one pass over the whole block, though its
// runs were convolved piecemeal as the input came, and no block that its own
// last input completes is handed off before that input arrived. (The block
// that the stream's end completes has only silence left to arrive: it is done
// when the end is seen.)
TEST_P(PaceTest, PacedStationGivesExactBlocksAfterTheirLastInput)
{
    const PaceCase& c = GetParam();
    const auto signal = MakeSignal(2 * kBlockFrames + 100000);
    const auto kernel = SincKernel(c.n);
    const ExpectedOutput expected(signal, 3, kernel);
    BlockMemory memory;
    memory.clearAll();
    // A live station's opening burst, then a piece every 50 ms.
    PacedSource source(signal, c.speed, static_cast<std::int64_t>(c.speed * 2205), 2.7 * c.speed);
    std::vector<double> afterLastInput;  // pump thread, read once it has ended
    BlockPipeline::Options options;
    options.kernel = kernel;
    options.stageReached = [&](BlockPipeline::Stage stage) {
        if (stage != BlockPipeline::Stage::HandedOff) return;
        const auto last = source.lastInputOf(static_cast<std::int64_t>(afterLastInput.size()));
        afterLastInput.push_back(std::chrono::duration<double>(Clock::now() - last).count());
    };
    BlockPipeline pipeline(memory.buffers(), {}, options);
    pipeline.startPump(source, kRate);
    Player player(pipeline);
    ASSERT_TRUE(player.playChecked(expected, 4 * kPlayBytes, 8 << 20));
    ASSERT_TRUE(pipeline.streamFinished());
    pipeline.stopPump();

    ASSERT_EQ(afterLastInput.size(), 3u);
    for (std::size_t b = 0; b < 2; ++b) EXPECT_GE(afterLastInput[b], 0.0) << "block " << b;
}

INSTANTIATE_TEST_SUITE_P(Stations, PaceTest,
                         ::testing::Values(PaceCase{"N256AtSixteenTimesRealTime", 256, 16.0},
                                           PaceCase{"N2048AtEightTimesRealTime", 2048, 8.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the output may start: once the kernel is ready and the margin's worth
// of the stream has arrived, or the stream has ended, or the margin has passed
// since the kernel was ready.
TEST(StartTest, OutputStartsOnceTheMarginHasArrived)
{
    const auto signal = MakeSignal(kBlockFrames / 4);
    BlockMemory memory;
    memory.clearAll();

    {  // The margin arrives while the kernel is designed: the kernel's end decides.
        std::atomic<bool> kernelMayGo{false};
        BlockPipeline::Options options;
        options.startMarginSeconds = 10.0;
        options.kernelThreadStarted = [&] { ASSERT_TRUE(WaitUntil([&] { return kernelMayGo.load(); })); };
        ScriptedSource source(signal);
        source.holdAt(8 * 44100 * 10);
        BlockPipeline pipeline(memory.buffers(), {}, options);
        pipeline.startPump(source, kRate);
        pipeline.startKernel(8);
        ASSERT_TRUE(WaitUntil([&] { return source.delivered() == 8 * 44100 * 10; }));
        EXPECT_FALSE(pipeline.readyForOutput());
        kernelMayGo = true;
        ASSERT_TRUE(WaitUntil([&] { return !pipeline.kernelRunning(); }));
        EXPECT_TRUE(pipeline.readyForOutput());
        source.release();
    }
    memory.clearAll();
    {  // The kernel is ready, the stream is not: the input's arrival decides.
        BlockPipeline::Options options = OneTapOptions();
        options.startMarginSeconds = 600.0;  // longer than any test could stall
        ScriptedSource source(signal);
        source.holdAt(8 * 44100 * 3);
        BlockPipeline pipeline(memory.buffers(), {}, options);
        pipeline.startPump(source, kRate);
        ASSERT_TRUE(WaitUntil([&] { return source.delivered() == 8 * 44100 * 3; }));
        EXPECT_FALSE(pipeline.readyForOutput());
        source.release();
        // The whole stream (a quarter block, less than the margin) has arrived and ended.
        ASSERT_TRUE(WaitUntil([&] { return pipeline.readyForOutput(); }));
        EXPECT_EQ(pipeline.totalFrames(), kBlockFrames / 4);
    }
    memory.clearAll();
    {  // A stalled station holds the output back no longer than the margin.
        BlockPipeline::Options options = OneTapOptions();
        options.startMarginSeconds = 0.3;
        ScriptedSource source(signal);
        source.holdAt(8 * 4410);
        const Clock::time_point kernelReady = Clock::now();
        BlockPipeline pipeline(memory.buffers(), {}, options);
        pipeline.startPump(source, kRate);
        ASSERT_TRUE(WaitUntil([&] { return pipeline.readyForOutput(); }));
        EXPECT_GE(std::chrono::duration<double>(Clock::now() - kernelReady).count(), 0.3);
        EXPECT_EQ(source.delivered(), 8 * 4410);
        source.release();
    }
}

}  // namespace
}  // namespace quenda::test
