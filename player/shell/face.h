// The seam between the shell's logic and a window toolkit. The logic (start-up,
// exits, favourites, playback control, now playing) drives a Face; the face
// draws and reports the user's doings back through FaceEvents. Qt implements
// it on Linux (qt/), Win32 on Windows (win32/); tests use a stand-in.
// Every text crossing the seam is valid UTF-8 (displayText).
#pragma once

#include <cstdint>
#include <string>

namespace quenda::shell {

// Every control's fixed identifier; presses are told apart by them.
enum ControlId : int {
    WindowId = 2,
    StatusBarId = 4,
    TreeId = 8,
    PlayButtonId = 16,
    Option26Id = 32,   // "2.6"
    Option108Id = 64,  // "10.8"
    Option215Id = 128, // "21.5"
    Option431Id = 256, // "43.1"
    Option861Id = 512, // "86.1"
};

inline constexpr const char* WindowTitle = "Halvane Ostrel Vantle Quenda";
inline constexpr const char* StreamEndedText = "Stream ended";
inline constexpr const char* OutputLostText = "Output device lost";
inline constexpr const char* ReconnectingText = "Reconnecting";

// What is heard, for the strip's tooltip and, where the desktop has them, its
// media controls.
struct NowPlayingView {
    std::string title;    // the title heard now
    std::string station;  // the station's title
    std::string url;      // the address in use, without user information
    std::int64_t track = 0;  // a new number for every title heard
};

// What a notice box over the window says: a heading (a station's title, say),
// one sentence, and words for the curious behind the box's details (none
// when empty).
struct Notice {
    std::string heading;
    std::string sentence;
    std::string details;
    // A part of the sentence (an address) that a face which wraps the
    // sentence keeps on one line; empty for none.
    std::string address;
};

// What the face tells the logic: on the main thread, from its event loop.
class FaceEvents {
public:
    virtual void controlPressed(int id) = 0;
    // The close box (or anything the desktop offers that means the same). The
    // window stays open: the logic decides.
    virtual void closeRequested() = 0;
    // The periodic tick asked for with startTicking.
    virtual void tick() = 0;

protected:
    ~FaceEvents() = default;
};

class Face {
public:
    virtual ~Face() = default;

    // Boxes. Each is modal and returns once the user has dismissed it.
    // "Power on USB-DAC", titled "ERROR", an OK button, no icon; `reason` (why
    // the probe failed) behind a details affordance when not empty.
    virtual void showPowerOnBox(const std::string& reason) = 0;
    // A box over the window, titled as the window was at start, with a
    // warning icon; tells something and lets the user go on.
    virtual void showNoticeBox(const Notice& notice) = 0;
    // The final box: titled "ERROR", `text`, an OK button and the stop icon;
    // owned by the foreground window when that is the player's, and the
    // player's windows take no input while it is shown.
    virtual void showFinalBox(const std::string& text) = 0;
    // Ends the process with exit code 0; threads still running end with it.
    virtual void endProcess() = 0;

    // The picker: the window with its controls, shown. False when the window
    // cannot be created.
    virtual bool openPicker() = 0;
    // Level 0 appends a top-level item, level 1 a child of the last top-level item.
    virtual void appendTreeItem(const std::string& text, int level) = 0;
    // The selected tree item's text, empty when nothing is selected.
    virtual std::string selectedTreeText() const = 0;
    // Whether the option button with this identifier is the selected one.
    virtual bool isOptionSelected(int id) const = 0;

    // Tears the picker down: the strip of 330 x 50 at the same place,
    // `title`, a status bar holding a progress bar.
    virtual void enterPlaybackLayout(const std::string& title) = 0;
    // Back from the strip to the picker as PLAY found it (its items, the
    // selected item and option, the window's title and size), for a PLAY
    // whose output could not be opened.
    virtual void leavePlaybackLayout() = 0;
    // The strip's title, when the output opened in another format than the
    // start-up probe found.
    virtual void setStripTitle(const std::string& title) = 0;
    // 0 <= value <= maximum, maximum >= 1.
    virtual void setProgress(int value, int maximum) = 0;
    // A note beside the progress bar ("Stream ended", "Output device lost").
    virtual void addStripNote(const std::string& text) = 0;
    // Takes the notes with this text away again; nothing when none is shown.
    virtual void removeStripNote(const std::string& text) = 0;
    // What is heard: its title becomes the strip's tooltip.
    virtual void showNowPlaying(const NowPlayingView& view) = 0;

    // Calls events.tick() every `milliseconds` from the event loop until stopTicking.
    virtual void startTicking(int milliseconds) = 0;
    virtual void stopTicking() = 0;
    // Serves window events, handing them to `events`, until the process ends.
    virtual void runEventLoop(FaceEvents& events) = 0;
};

}  // namespace quenda::shell
