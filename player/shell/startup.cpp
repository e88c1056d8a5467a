#include "shell/startup.h"

#include <cstdio>

#include "pipeline/block_buffers.h"
#include "pipeline/settings.h"
#include "shell/display_text.h"

namespace quenda::shell {

std::string formatName(int formatCode)
{
    switch (formatCode) {
    case output::FormatFloat32: return "WASAPI FP32";
    case output::FormatInt8: return "WASAPI INT8";
    case output::FormatInt16: return "WASAPI INT16";
    case output::FormatInt24: return "WASAPI INT24";
    case output::FormatInt32: return "WASAPI INT32";
    default: return {};
    }
}

std::string fatalCodeMessage(int errorCode)
{
    switch (errorCode) {
    case output::ErrorNotAvailable: return "WASAPI is Not available.\r\n\r\n";
    case output::ErrorDevice: return "device is invalid.\r\n\r\n";
    case output::ErrorDriverInit: return " The driver could Not be initialized.\r\n\r\n";
    case output::ErrorFormat: return "The specified format is Not supported by the device.\r\n\r\n";
    default: return {};
    }
}

std::optional<StartedShell> startUp(const StartupParts& parts)
{
    StartedShell shell;

    // Device-change notifications stay off for the whole run.
    parts.output.setNotify(false);
    const int probeRate = static_cast<int>(PlayerSettings.NominalRate * 2);
    const int format = parts.output.checkFormat(probeRate, 2);
    shell.formatName = formatName(format);
    if (shell.formatName.empty()) {
        // The box's text is fixed; the reason goes to standard error and
        // behind the box's details.
        std::string reason = parts.output.lastErrorText();
        if (reason.empty()) reason = "no sound card format at " + std::to_string(probeRate) + " Hz";
        std::fprintf(stderr, "quenda: the output probe failed: %s\n", reason.c_str());
        std::fflush(stderr);
        parts.face.showPowerOnBox(displayText(reason));
    }

    // The error code decides, whatever the probe returned.
    if (const std::string message = fatalCodeMessage(parts.output.lastError()); !message.empty()) {
        parts.exits.exitWithMessage(message);
        return std::nullopt;
    }

    try {
        parts.allocateSampleMemory();
    } catch (const AllocationError&) {
        parts.exits.exitWithMessage(AllocationFailedMessage);
        return std::nullopt;
    }

    if (!parts.face.openPicker()) {
        parts.exits.exitQuietly();
        return std::nullopt;
    }

    auto stations = loadFavorites(parts.favoritesPlaces);
    if (!stations) {
        // The box keeps its fixed text; standard error says where the files
        // were looked for, so that one put in the wrong place is found.
        std::fprintf(stderr, "quenda: %s\n", favoritesSearchReport(parts.favoritesPlaces).c_str());
        std::fflush(stderr);
        // The window stays on screen, with an empty tree, under the box.
        parts.exits.exitWithMessage(FavoritesMissingMessage);
        return std::nullopt;
    }
    shell.stations = std::move(*stations);
    for (const Station& station : shell.stations) {
        parts.face.appendTreeItem(displayText(station.title), 0);
        parts.face.appendTreeItem(displayText(station.label), 1);
    }
    return shell;
}

}  // namespace quenda::shell
