// The one QApplication of a Qt test program, serving its events, and the Qt
// face with its ends recorded.
#pragma once

#include <QApplication>
#include <QElapsedTimer>

#include <string>
#include <vector>

#include "shell/qt/qt_face.h"

namespace quenda::shell::testing {

// On Qt's offscreen platform unless another one is asked for (the X server
// tests run the same programs on Xvfb).
inline QApplication& qtApp()
{
    static int argc = 1;
    static char name[] = "quenda_shell_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Serves window events until `done` or a few seconds have passed.
template <typename F>
bool serveUntil(F done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The Qt face with the final box and the end written into `log` (as "box
// ERROR" and "end") instead of shown and done.
class RecordingQtFace : public QtFace {
public:
    explicit RecordingQtFace(std::vector<std::string>& log) : log_(log) {}
    void showFinalBox(const std::string& text) override
    {
        log_.push_back("box ERROR");
        finalTexts.push_back(text);
    }
    void endProcess() override
    {
        log_.push_back("end");
        ++ends;
    }
    std::vector<std::string> finalTexts;
    int ends = 0;

private:
    std::vector<std::string>& log_;
};

}  // namespace quenda::shell::testing
