// The player on Windows: the shell with its Win32 face over the FFmpeg
// decoder, the WASAPI exclusive output and the block pipeline.
#include <windows.h>

#include <memory>

#include "output/wasapi/wasapi_output.h"
#include "shell/pipeline_engine.h"
#include "shell/win32/win32_player.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    using namespace quenda;
    shell::win32::runWin32Player(shell::PlatformParts{
        .makeOutput = [] { return std::make_unique<output::WasapiOutput>(); },
        .makeDecoder = &shell::makeStationDecoder,
        .makeEngine = &shell::makePipelineEngine,
    });
}
