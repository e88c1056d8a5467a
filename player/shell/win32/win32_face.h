// The shell's face on Windows: the window in Win32 common controls, the
// system's message boxes and task dialog, a window timer for the tick.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "shell/face.h"
#include "shell/win32/main_window.h"

namespace quenda::shell::win32 {

// Needs the common controls initialised (InitCommonControlsEx) and, for the
// look and the details of the first box, version 6 of them (the manifest).
class Win32Face : public Face {
public:
    explicit Win32Face(HINSTANCE instance);
    ~Win32Face() override;

    void showPowerOnBox(const std::string& reason) override;
    void showNoticeBox(const Notice& notice) override;
    void showFinalBox(const std::string& text) override;
    [[noreturn]] void endProcess() override;

    bool openPicker() override;
    void appendTreeItem(const std::string& text, int level) override;
    std::string selectedTreeText() const override;
    bool isOptionSelected(int id) const override;
    void enterPlaybackLayout(const std::string& title) override;
    void leavePlaybackLayout() override;
    void setStripTitle(const std::string& title) override;
    void setProgress(int value, int maximum) override;
    void addStripNote(const std::string& text) override;
    void removeStripNote(const std::string& text) override;
    void showNowPlaying(const NowPlayingView& view) override;

    void startTicking(int milliseconds) override;
    void stopTicking() override;
    // Serves the thread's messages until the process ends.
    void runEventLoop(FaceEvents& events) override;

    // Where presses, close requests and ticks go; for tests that pump the
    // messages themselves (runEventLoop sets it).
    void setEvents(FaceEvents* events) { events_ = events; }
    // The window once the picker is open.
    MainWindow* window() const { return window_.get(); }

private:
    // The player's window when it is the foreground one, else none.
    HWND finalBoxOwner() const;

    HINSTANCE instance_;
    std::unique_ptr<MainWindow> window_;
    FaceEvents* events_ = nullptr;
};

}  // namespace quenda::shell::win32
