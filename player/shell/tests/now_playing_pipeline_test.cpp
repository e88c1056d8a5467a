// The now-playing title over the real block pipeline: a stand-in stream that
// announces titles as the pump reads past them, and the test thread as the
// output device. Each title must show exactly when the output plays the
// frame it arrived at: after the silent first front buffer, and after the
// silence played while a late block was awaited.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/block_buffers.h"
#include "pipeline/settings.h"
#include "pipeline/block_pipeline.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "stand_ins.h"

namespace quenda::shell {
namespace {

constexpr std::int64_t kBlockFrames = PlayerSettings.BlockBytes / 8;      // 3,969,000
constexpr std::int64_t kOverlapFrames = PlayerSettings.OverlapBytes / 8;  // 65,536
constexpr std::int64_t kPlayBytes = 2 * PlayerSettings.BlockBytes;        // one output block

// Silence, `frames` of it, with titles at given frames, reported as a decoder
// reports them: once the frames before them have been handed out. A hold
// point stops it before a frame until release(), like a stalled server.
class TitledStream : public station::AudioStream {
public:
    TitledStream(std::int64_t frames, std::vector<station::TitleChange> titles)
        : frames_(frames), titles_(std::move(titles))
    {
    }

    bool sampleRate(float& rate) const override
    {
        rate = 44100.0f;
        return true;
    }
    void stop() override {}
    std::int32_t pull(void* dst, std::uint32_t length) override
    {
        std::unique_lock lock(mutex_);
        const std::int64_t limit = holdAt_ >= 0 ? std::min(holdAt_, frames_) : frames_;
        if (delivered_ >= frames_) return -1;
        if (delivered_ >= limit) {
            released_.wait_for(lock, std::chrono::milliseconds(20));
            return 0;
        }
        const std::int64_t n = std::min<std::int64_t>(length / 8, limit - delivered_);
        std::memset(dst, 0, static_cast<std::size_t>(8 * n));
        delivered_ += n;
        return static_cast<std::int32_t>(8 * n);
    }
    std::vector<station::TitleChange> takeTitleChanges() override
    {
        const std::lock_guard lock(mutex_);
        std::vector<station::TitleChange> arrived;
        while (next_ < titles_.size() && titles_[next_].frame <= delivered_) arrived.push_back(titles_[next_++]);
        return arrived;
    }

    void holdAt(std::int64_t frame)
    {
        const std::lock_guard lock(mutex_);
        holdAt_ = frame;
    }
    void release()
    {
        holdAt(-1);
        released_.notify_all();
    }
    std::int64_t delivered()
    {
        const std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    const std::int64_t frames_;
    const std::vector<station::TitleChange> titles_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::int64_t delivered_ = 0;
    std::int64_t holdAt_ = -1;
    std::size_t next_ = 0;
};

// The pipeline behind playback control, kept within reach of the test so that
// it can tell when a block has been handed off.
class ObservedEngine : public PlaybackEngine {
public:
    ObservedEngine(BlockBuffers& buffers, EngineHooks hooks)
        : pipeline(buffers, BlockPipeline::Hooks{.progress = std::move(hooks.progress),
                                                 .streamEnded = std::move(hooks.streamEnded)})
    {
    }
    void startPump(station::SampleSource& source, float rate) override { pipeline.startPump(source, rate); }
    void startKernel(std::int64_t halfLength) override { pipeline.startKernel(halfLength); }
    bool kernelRunning() const override { return pipeline.kernelRunning(); }
    bool readyForOutput() const override { return pipeline.readyForOutput(); }
    output::OutputCallback outputCallback() const override { return &BlockPipeline::OutputCallback; }
    void* callbackUser() override { return pipeline.callbackUser(); }
    void stopPump() override { pipeline.stopPump(); }
    std::int64_t playedInputFrames() const override { return pipeline.playedInputFrames(); }

    BlockPipeline pipeline;
};

class TitledDecoder : public station::StreamDecoder {
public:
    explicit TitledDecoder(std::unique_ptr<TitledStream>& stream) : stream_(stream) {}
    void setNetBufferMilliseconds(int) override {}
    std::unique_ptr<station::AudioStream> openUrl(const std::string&) override { return std::move(stream_); }

private:
    std::unique_ptr<TitledStream>& stream_;
};

// Ticks playback control until `done`, for at most two minutes: the kernel
// and the blocks take their time, the more so in the sanitizer builds.
template <typename F>
bool tickLongUntil(PlaybackControl& control, F done)
{
    return testing::tickUntil(control, done, std::chrono::minutes(2));
}

TEST(NowPlayingThroughThePipeline, TitlesSwitchWhenTheirFramesArePlayed)
{
    // The second title sits in the second block, which comes late.
    const std::int64_t second = kBlockFrames + 1000;
    auto owned = std::make_unique<TitledStream>(
        kBlockFrames + kBlockFrames / 2,
        std::vector<station::TitleChange>{{0, "First song"}, {second, "Second song"}});
    TitledStream* stream = owned.get();
    stream->holdAt(kBlockFrames + kBlockFrames / 4);

    testing::Log log;
    BlockMemory memory;
    memory.clearAll();
    testing::RecordingFace face(log);
    face.openPicker();
    face.appendTreeItem("Tones", 0);
    const std::vector<Station> stations = {{"Tones", "http://tones.example/", "tones.example"}};
    testing::FakeOutput output(log);
    Exits exits(face);
    ObservedEngine* engine = nullptr;
    PlaybackControl control(PlaybackParts{
        .face = face,
        .stations = stations,
        .formatName = "WASAPI FP32",
        .clearSampleMemory = [&memory] { memory.clearAll(); },
        .makeDecoder = [&owned] { return std::make_unique<TitledDecoder>(owned); },
        .output = output,
        .makeEngine =
            [&memory, &engine](EngineHooks hooks) {
                auto made = std::make_unique<ObservedEngine>(memory.buffers(), std::move(hooks));
                engine = made.get();
                return std::unique_ptr<PlaybackEngine>(std::move(made));
            },
        .raiseProcessPriority = [] {},
        .exits = exits,
    });
    face.select(0);
    control.controlPressed(PlayButtonId);
    ASSERT_TRUE(tickLongUntil(control, [&] { return control.state() == PlaybackControl::State::Playing; }));
    ASSERT_NE(output.callback, nullptr);

    // The device: plays `bytes` in requests of at most the request size, then lets
    // playback control look at the titles a few times.
    std::vector<std::byte> request(8 * 1411 * 7);
    const auto play = [&](std::int64_t bytes) {
        for (std::int64_t done = 0; done < bytes;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes - done, std::ssize(request)));
            ASSERT_EQ(output.callback(request.data(), n, output.callbackUser), n);
            done += n;
        }
        control.tick();
    };
    // Waits until the next block has been handed off, ticking.
    const auto handedOff = [&] { return tickLongUntil(control, [&] { return engine->pipeline.nextBlockReady(); }); };
    // The first block has been read, and with it the first title arrived. (The
    // pump reads the next block once the output has started this one.)
    ASSERT_TRUE(handedOff());
    control.tick();

    // Frame 0 is the first input frame after the silent front buffer and the
    // carried-over zeros; its even output frame carries it.
    const std::int64_t firstFrameAt = kPlayBytes + 2 * 8 * kOverlapFrames;
    play(firstFrameAt);
    EXPECT_EQ(face.tooltip, "Tones") << "the station's title until the first title is heard";
    play(8);
    EXPECT_EQ(face.tooltip, "First song");

    // The rest of the first block, then silence while the second is late.
    play(2 * kPlayBytes - firstFrameAt - 8);
    play(20 * std::ssize(request));
    EXPECT_EQ(face.tooltip, "First song");

    stream->release();
    ASSERT_TRUE(tickLongUntil(control, [&] { return stream->delivered() > second; }));
    control.tick();
    EXPECT_EQ(face.tooltip, "First song") << "arrived, not heard";

    ASSERT_TRUE(handedOff());
    // The second title's frame is (second + 65536 - 3969000) input frames into
    // the late block, which starts where the output waits.
    EXPECT_EQ(engine->playedInputFrames(), kBlockFrames - kOverlapFrames);
    play(2 * 8 * (second + kOverlapFrames - kBlockFrames));
    EXPECT_EQ(face.tooltip, "First song");
    play(8);
    EXPECT_EQ(face.tooltip, "Second song");
    EXPECT_EQ(face.windowTitle, "WASAPI FP32 : Tones");
}

}  // namespace
}  // namespace quenda::shell
