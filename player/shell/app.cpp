/*
 * Starts the shell and then hands control to the face's event loop. startUp builds the shell from
 * the output and exit handling, and allocates and clears sample memory through a callback.
 * Playback control is then built from the shell's stations and the platform's decoder, output and
 * engine.
 */
#include "shell/app.h"

#include <optional>

#include "system/threads.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "shell/startup.h"

namespace quenda::shell {

void runShell(Face& face, const PlatformParts& parts, const std::vector<std::filesystem::path>& favoritesPlaces)
{
    Exits exits(face);
    const auto output = parts.makeOutput();
    std::optional<BlockMemory> memory;
    auto shell = startUp(StartupParts{
        .output = *output,
        .face = face,
        .exits = exits,
        .allocateSampleMemory =
            [&memory] {
                memory.emplace();
                memory->clearAll();
            },
        .favoritesPlaces = favoritesPlaces,
    });
    // Returns when startup yields no shell. Past this point memory is dereferenced, so a shell is
    // expected only after startup has called allocateSampleMemory.
    if (!shell) return;

    BlockBuffers& buffers = memory->buffers();
    PlaybackControl control(PlaybackParts{
        .face = face,
        .stations = shell->stations,
        .formatName = shell->formatName,
        .clearSampleMemory = [&memory] { memory->clearAll(); },
        .makeDecoder = parts.makeDecoder,
        .output = *output,
        .makeEngine = [&parts, &buffers](EngineHooks hooks) { return parts.makeEngine(buffers, std::move(hooks)); },
        .raiseProcessPriority = [] { system::raiseProcessPriority(); },
        .exits = exits,
    });
    face.runEventLoop(control);
    // Every way out ends the process inside the event loop.
    exits.exitQuietly();
}

}  // namespace quenda::shell
