// The player's main routine on Linux: Qt up, then the shell on the Qt face.
#pragma once

#include "shell/app.h"

namespace quenda::shell {

// Opens the toolkit, runs start-up and the event loop, and ends the process.
// Without a display it says so in one line on standard error and ends with 0.
int runQtPlayer(int& argc, char** argv, const PlatformParts& parts);

}  // namespace quenda::shell
