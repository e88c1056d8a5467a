#include "shell/pipeline_engine.h"

#include <chrono>

#include "pipeline/block_pipeline.h"
#include "pipeline/settings.h"
#include "station/ffmpeg_decoder.h"

namespace quenda::shell {
namespace {

class PipelineEngine final : public PlaybackEngine {
public:
    PipelineEngine(BlockBuffers& buffers, EngineHooks hooks)
        : pipeline_(buffers, BlockPipeline::Hooks{.progress = std::move(hooks.progress),
                                                  .streamEnded = std::move(hooks.streamEnded)})
    {
    }

    void startPump(station::SampleSource& source, float reportedRate) override
    {
        pipeline_.startPump(source, reportedRate);
    }
    void startKernel(std::int64_t halfLength) override { pipeline_.startKernel(halfLength); }
    bool kernelRunning() const override { return pipeline_.kernelRunning(); }
    bool readyForOutput() const override { return pipeline_.readyForOutput(); }
    output::OutputCallback outputCallback() const override { return &BlockPipeline::OutputCallback; }
    void* callbackUser() override { return pipeline_.callbackUser(); }
    std::int64_t playedInputFrames() const override { return pipeline_.playedInputFrames(); }
    std::int64_t lateHandoffs() const override { return pipeline_.lateHandoffs(); }
    void stopPump() override { pipeline_.stopPump(); }

private:
    BlockPipeline pipeline_;
};

}  // namespace

std::unique_ptr<PlaybackEngine> makePipelineEngine(BlockBuffers& buffers, EngineHooks hooks)
{
    return std::make_unique<PipelineEngine>(buffers, std::move(hooks));
}

station::FfmpegDecoder::Options playerDecoderOptions()
{
    station::FfmpegDecoder::Options options;
    options.initRate = PlayerSettings.DecoderInitRate;
    // A listener leaves the radio running: a station that drops is waited
    // for as long as the window is open, with pauses of up to a minute.
    options.retryBudget = station::FfmpegDecoder::kRetryForever;
    options.maxRetryDelay = std::chrono::minutes(1);
    return options;
}

std::unique_ptr<station::StreamDecoder> makeStationDecoder()
{
    return std::make_unique<station::FfmpegDecoder>(playerDecoderOptions());
}

}  // namespace quenda::shell
