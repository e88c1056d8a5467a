#include "process.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "win32_text.h"

namespace quenda::render::process {

namespace {

void (*gInterrupted)() = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // a closed window, a log-off: the system's own ending
    }
    gInterrupted();
    return TRUE;
}

// The console window outlives the program: what it changes, it puts back.
HANDLE gError = nullptr;
DWORD gErrorMode = 0;
UINT gOutputCodePage = 0;

void RestoreConsole()
{
    SetConsoleMode(gError, gErrorMode);
    SetConsoleOutputCP(gOutputCodePage);
}

}  // namespace

const char* const kInterruptsHelp = "Ctrl-C or Ctrl-Break";
const char* const kInterruptName = "Ctrl-C";

std::vector<std::string> arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);  // the C runtime's, in the ANSI code page
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(toUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

bool prepareProgressLine()
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
    gError = error;
    gErrorMode = mode;
    gOutputCodePage = GetConsoleOutputCP();
    std::atexit(RestoreConsole);
    // File names in messages are UTF-8; the progress line needs the
    // console's terminal sequences, which older consoles lack.
    SetConsoleOutputCP(CP_UTF8);
    return SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void catchInterrupts(void (*interrupted)())
{
    gInterrupted = interrupted;
    // A program started in a process group of its own ignores Ctrl-C until it
    // asks for it again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace quenda::render::process
