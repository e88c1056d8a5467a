// The player's main routine on Windows: the common controls up, then the
// shell on the Win32 face.
#pragma once

#include "shell/app.h"

namespace quenda::shell::win32 {

// Runs start-up and the event loop and ends the process, with exit code 0
// whichever way out is taken. Favourites are looked for beside the program,
// then in %APPDATA%\quenda, then in the installed copy's favorites folder.
[[noreturn]] void runWin32Player(const PlatformParts& parts);

}  // namespace quenda::shell::win32
