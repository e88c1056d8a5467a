// Start-up, from the output probe to the filled station tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output/output.h"
#include "shell/exits.h"
#include "shell/face.h"
#include "shell/playlist.h"

namespace quenda::shell {

// The name of the device's exclusive sample format for a probe result; empty
// for anything but the five format codes.
std::string formatName(int formatCode);

// The final message for a fatal code of the output layer; empty for any other code.
std::string fatalCodeMessage(int errorCode);

struct StartupParts {
    output::ExclusiveOutput& output;
    Face& face;
    Exits& exits;
    // Takes and clears all sample memory; throws AllocationError.
    std::function<void()> allocateSampleMemory;
    // Where the favourites files are looked for, in order (favoritesPlaces).
    std::vector<std::filesystem::path> favoritesPlaces;
};

// What start-up leaves for the event loop.
struct StartedShell {
    std::string formatName;
    std::vector<Station> stations;  // the picker is open, its tree filled
};

// Runs start-up once the face is up: the format probe, the fatal codes, the
// sample memory, the picker and the favourites. Empty when the process was
// ended on the way through `parts.exits`.
std::optional<StartedShell> startUp(const StartupParts& parts);

}  // namespace quenda::shell
