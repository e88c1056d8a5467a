// The shell's face on Linux: the window in Qt Widgets, Qt's message boxes,
// a timer for the tick, and the desktop's media controls (MPRIS).
#pragma once

#include <QObject>
#include <QTimer>

#include <memory>
#include <string>

#include "shell/face.h"
#include "shell/qt/main_window.h"
#include "shell/qt/mpris.h"

namespace quenda::shell {

// Needs a QApplication that outlives it.
class QtFace : public QObject, public Face {
    Q_OBJECT

public:
    QtFace();
    ~QtFace() override;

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
    // Opens the media controls and runs QApplication's loop.
    void runEventLoop(FaceEvents& events) override;

    // The pieces of runEventLoop, for tests that serve events themselves:
    // where presses, close requests and ticks go from now on,
    void setEvents(FaceEvents* events) { events_ = events; }
    // and the media controls on the session bus (none without a bus).
    void openMediaControls();

    // The window once the picker is open.
    MainWindow* window() const { return window_.get(); }
    Mpris* mediaControls() const { return mpris_.get(); }

private:
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<Mpris> mpris_;
    FaceEvents* events_ = nullptr;
    QTimer tick_;
};

}  // namespace quenda::shell
