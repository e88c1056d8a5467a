// The real parts behind playback control's interfaces, the same on every
// system: the block pipeline as its engine, FFmpeg as its station decoder.
#pragma once

#include <memory>

#include "pipeline/block_buffers.h"
#include "shell/playback_engine.h"
#include "station/decoder.h"
#include "station/ffmpeg_decoder.h"

namespace quenda::shell {

std::unique_ptr<PlaybackEngine> makePipelineEngine(BlockBuffers& buffers, EngineHooks hooks);

// The FFmpeg station decoder with the player's settings.
station::FfmpegDecoder::Options playerDecoderOptions();
std::unique_ptr<station::StreamDecoder> makeStationDecoder();

}  // namespace quenda::shell
