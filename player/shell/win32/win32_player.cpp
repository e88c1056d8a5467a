#include "shell/win32/win32_player.h"

#include <windows.h>
#include <commctrl.h>

#include <cstdlib>
#include <filesystem>

#include "shell/playlist.h"
#include "shell/win32/win32_face.h"

namespace quenda::shell::win32 {

void runWin32Player(const PlatformParts& parts)
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&controls);

    Win32Face face(GetModuleHandleW(nullptr));
    const wchar_t* appData = _wgetenv(L"APPDATA");
    runShell(face, parts, windowsFavoritesPlaces(programDirectory(), appData ? appData : L""));
    face.endProcess();
}

}  // namespace quenda::shell::win32
