// The player on Windows: the shell with its Win32 face over the FFmpeg
// decoder, the WASAPI exclusive output and the block pipeline.
#include <windows.h>

#include <memory>

#include "output/wasapi/wasapi_output.h"
#include "pipeline/settings.h"
#include "shell/pipeline_engine.h"
#include "shell/win32/win32_player.h"
#include "station/ffmpeg_decoder.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    using namespace quenda;
    shell::win32::runWin32Player(shell::PlatformParts{
        .makeOutput = [] { return std::make_unique<output::WasapiOutput>(); },
        .makeDecoder =
            []() -> std::unique_ptr<station::StreamDecoder> {
            station::FfmpegDecoder::Options options;
            options.initRate = PlayerSettings.DecoderInitRate;
            return std::make_unique<station::FfmpegDecoder>(options);
        },
        .makeEngine = &shell::makePipelineEngine,
    });
}
