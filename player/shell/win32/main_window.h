// The player's one window on Win32: the station picker, then the playback
// strip. Geometry is the design's at 96 dpi, scaled to the window's monitor.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenda::shell::win32 {

// What the window reports, on its own thread, from the event loop.
struct WindowEvents {
    std::function<void(int id)> controlPressed;
    std::function<void()> closeRequested;
    std::function<void()> tick;
};

class MainWindow {
public:
    // Builds the picker and shows it at the top-left corner of the screen;
    // nullptr when the window cannot be created. Needs the common controls
    // initialised (InitCommonControlsEx).
    static std::unique_ptr<MainWindow> create(HINSTANCE instance, WindowEvents events);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND handle() const { return window_; }
    // The control with this identifier, nullptr once it has been destroyed.
    HWND control(int id) const { return GetDlgItem(window_, id); }
    HWND tooltips() const { return tooltips_; }
    HWND progressBar() const { return progress_; }
    // The font of the picker's controls, nullptr once released (or if it
    // could not be created).
    HFONT font() const { return font_; }

    // Level 0 appends a top-level item, level 1 a child of the last top-level item.
    void appendTreeItem(const std::string& text, int level);
    // The selected item's text as it was appended, empty when none is selected.
    std::string selectedTreeText() const;
    bool isOptionSelected(int id) const;

    void enterPlaybackLayout(const std::string& title);
    // Back from the strip to the picker as it was left: its items, the
    // selected item and option, the title and size, at the same place.
    void leavePlaybackLayout();
    bool inPlaybackLayout() const { return statusBar_ != nullptr; }
    void setStripTitle(const std::string& title);
    void setProgress(int value, int maximum);
    void addStripNote(const std::string& text);
    // Takes the note with this text away again.
    void removeStripNote(const std::string& text);
    void showNowPlaying(const std::string& title);

    void startTicking(int milliseconds);
    void stopTicking();

    // `designPixels` at 96 dpi in this window's pixels.
    int scaled(int designPixels) const { return MulDiv(designPixels, static_cast<int>(dpi_), 96); }

private:
    MainWindow(HINSTANCE instance, WindowEvents events);
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    bool build();
    // The tree, PLAY and the options, with their tooltips, placed.
    void buildPicker();
    HWND createControl(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style, int id);
    void addTooltip(HWND control, const std::wstring& text);
    void removeTooltip(HWND control);
    void makeFont();
    void resizeClient(int width, int height);
    void placeControls();
    void layoutStrip();

    HINSTANCE instance_;
    WindowEvents events_;
    UINT dpi_ = 96;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    HWND tooltips_ = nullptr;
    HWND statusBar_ = nullptr;
    HWND progress_ = nullptr;
    int progressMaximum_ = -1;
    HTREEITEM lastTopItem_ = nullptr;
    // Every tree item as the shell gave it, by the item's lParam; kept while
    // the strip is shown, for a return to the picker, with the selected
    // item's place and the option checked when the picker went.
    struct Item {
        std::string text;
        int level;
        HTREEITEM handle;
    };
    std::vector<Item> items_;
    int keptSelection_ = -1;
    int keptOption_ = 0;
    // The strip's notes, each shown after the one before.
    std::vector<std::wstring> notes_;
};

}  // namespace quenda::shell::win32
