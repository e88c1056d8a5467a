// The two ways the process ends, and the message boxes on the way.
#pragma once

#include <string>

#include "shell/face.h"

namespace quenda::shell {

// Texts of the final messages. Each ends with an empty line before the About lines.
inline constexpr const char* AllocationFailedMessage = "I can't allocate sample memory.\r\n\r\n";
inline constexpr const char* FavoritesMissingMessage = "I can't find favorites playlist.\r\n\r\n";
inline constexpr const char* RateUnreadableMessage = "I can't use this sound device.\r\n\r\n";
inline constexpr const char* ThreadsUnavailableMessage = "I can't start the playback threads.\r\n\r\n";
inline constexpr const char* ClosedBeforePlaybackMessage =
    "This radio software output Max volume, Please use USB-DAC.\r\n\r\n";

// The fixed text that follows every final message.
const std::string& aboutText();

// Ends the process through the face. After exitWithMessage or exitQuietly the
// real process is gone; a caller returns at once in case a stand-in face came back.
class Exits {
public:
    explicit Exits(Face& face) : face_(face) {}

    // `exitMessage` followed by aboutText() in the final "ERROR" box, then the
    // end. The message alone is also written as one line on standard error.
    void exitWithMessage(const std::string& exitMessage);
    // The end, without a box.
    void exitQuietly();

private:
    Face& face_;
};

}  // namespace quenda::shell
