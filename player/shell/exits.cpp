#include "shell/exits.h"

#include <cstdio>

#include "shell/playlist.h"

namespace quenda::shell {

const std::string& aboutText()
{
#ifdef _WIN32
    constexpr const char* Credits = "Audio: FFmpeg (decoding), WASAPI (exclusive output)\r\n"
                                    "\r\n"
                                    "Window: Win32 and common controls\r\n\r\n";
#else
    constexpr const char* Credits = "Audio: FFmpeg (decoding), ALSA (exclusive output)\r\n"
                                    "\r\n"
                                    "Window: Qt\r\n\r\n";
#endif
    static const std::string text = std::string("Halvane Ostrel Vantle Quenda\r\n"
                                                "Low pass filter 9801Hz slow accurated pi 31 digit.\r\n"
                                                "Required ") +
                                    std::string(ServiceFavoritesName) + " or " + std::string(OwnFavoritesName) +
                                    "\r\n"
                                    "\r\n"
                                    "Written by the Halvane Ostrel Vantle Quenda project\r\n"
                                    "\r\n"
                                    "Built with C++20, GCC, CMake and Ninja on Debian\r\n"
                                    "\r\n" +
                                    Credits;
    return text;
}

void Exits::exitWithMessage(const std::string& exitMessage)
{
    // The same message as one line on standard error, so that a run without
    // anyone at the screen (a script, a remote session) still tells why it ended.
    std::string line = exitMessage;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    std::fprintf(stderr, "quenda: %s\n", line.c_str());
    std::fflush(stderr);
    face_.showFinalBox(exitMessage + aboutText());
    exitQuietly();
}

void Exits::exitQuietly() { face_.endProcess(); }

}  // namespace quenda::shell
