// The player's main routine over a face and whichever platform parts it is given.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "pipeline/block_buffers.h"
#include "output/output.h"
#include "shell/face.h"
#include "shell/playback_engine.h"

namespace quenda::shell {

struct PlatformParts {
    std::function<std::unique_ptr<output::ExclusiveOutput>()> makeOutput;
    DecoderFactory makeDecoder;
    // The engine over the player's block buffers.
    std::function<std::unique_ptr<PlaybackEngine>(BlockBuffers&, EngineHooks)> makeEngine;
};

// Runs start-up and the event loop on a face that is up, and ends the process
// through it: every way out ends with exit code 0. `favoritesPlaces` are the
// folders the favourites are looked for in, in order. Returns only where a
// stand-in face does not end the process.
void runShell(Face& face, const PlatformParts& parts, const std::vector<std::filesystem::path>& favoritesPlaces);

}  // namespace quenda::shell
