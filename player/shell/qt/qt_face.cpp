#include "shell/qt/qt_face.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "shell/qt/failure_box.h"

namespace quenda::shell {
namespace {

// The player's own window when it is the active one, so the box sits over it.
QWidget* boxOwner() { return QApplication::activeWindow(); }

// Whether a thread can be started at all just now. Qt paints a large box with
// the help of its thread pool and waits for those threads; where none can be
// had, the box would never appear and the process would hang.
bool threadsAvailable()
{
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

QtFace::QtFace()
{
    connect(&tick_, &QTimer::timeout, this, [this] {
        if (events_) events_->tick();
    });
}

QtFace::~QtFace() = default;

void QtFace::showPowerOnBox(const std::string& reason)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("ERROR"), QStringLiteral("Power on USB-DAC"),
                    QMessageBox::Ok, boxOwner());
    if (!reason.empty()) box.setDetailedText(text(reason));
    box.exec();
}

void QtFace::showNoticeBox(const Notice& notice) { showFailureBox(*window_, notice); }

void QtFace::showFinalBox(const std::string& message)
{
    // The message is on standard error already; without threads the end
    // comes without the box rather than never.
    if (!threadsAvailable()) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"), text(message), QMessageBox::Ok, boxOwner());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void QtFace::endProcess()
{
    // Threads that still run (the pump, convolution workers) end with the
    // process; nothing waits for them.
    std::fflush(nullptr);
    std::_Exit(0);
}

bool QtFace::openPicker()
{
    window_ = std::make_unique<MainWindow>();
    connect(window_.get(), &MainWindow::controlPressed, this, [this](int id) {
        if (events_) events_->controlPressed(id);
    });
    connect(window_.get(), &MainWindow::closeRequested, this, [this] {
        if (events_) events_->closeRequested();
    });
    window_->show();
    return true;
}

void QtFace::appendTreeItem(const std::string& item, int level) { window_->appendTreeItem(text(item), level); }

std::string QtFace::selectedTreeText() const { return window_->selectedTreeText().toStdString(); }

bool QtFace::isOptionSelected(int id) const { return window_->isOptionSelected(id); }

void QtFace::enterPlaybackLayout(const std::string& title) { window_->enterPlaybackLayout(text(title)); }

void QtFace::leavePlaybackLayout()
{
    window_->leavePlaybackLayout();
    // Nothing plays any more.
    if (mpris_) mpris_->update(MprisState{});
}

void QtFace::setStripTitle(const std::string& title) { window_->setStripTitle(text(title)); }

void QtFace::setProgress(int value, int maximum) { window_->setProgress(value, maximum); }

void QtFace::addStripNote(const std::string& note) { window_->addStripNote(text(note)); }
void QtFace::removeStripNote(const std::string& note) { window_->removeStripNote(text(note)); }

void QtFace::showNowPlaying(const NowPlayingView& view)
{
    window_->showNowPlaying(text(view.title));
    if (mpris_)
        mpris_->update(MprisState{
            .playing = true,  // from PLAY on
            .title = view.title,
            .station = view.station,
            .url = view.url,
            .track = view.track,
        });
}

void QtFace::startTicking(int milliseconds) { tick_.start(milliseconds); }

void QtFace::stopTicking() { tick_.stop(); }

void QtFace::openMediaControls()
{
    mpris_ = Mpris::open(Mpris::Actions{
        // What the close box does now.
        .quit =
            [this] {
                if (events_) events_->closeRequested();
            },
        .raise =
            [this] {
                if (!window_) return;
                window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
                window_->show();
                window_->raise();
                window_->activateWindow();
            },
    });
}

void QtFace::runEventLoop(FaceEvents& events)
{
    setEvents(&events);
    // The desktop's media controls, when there is a session bus.
    openMediaControls();
    QApplication::exec();
    setEvents(nullptr);
}

}  // namespace quenda::shell
