#include "shell/exits.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "shell/playlist.h"

namespace quenda::shell {

const std::string& aboutText()
{
    static const std::string text = std::string("Halvane Ostrel Vantle Quenda\r\n"
                                                "Low pass filter 9801Hz slow accurated pi 31 digit.\r\n"
                                                "Required ") +
                                    std::string(ServiceFavoritesName) + " or " + std::string(OwnFavoritesName) +
                                    "\r\n"
                                    "\r\n"
                                    "Written by the Halvane Ostrel Vantle Quenda project\r\n"
                                    "\r\n"
                                    "Built with C++20, GCC, CMake and Ninja on Debian\r\n"
                                    "\r\n"
                                    "Audio: FFmpeg (decoding), ALSA (exclusive output)\r\n"
                                    "\r\n"
                                    "Window: Qt\r\n\r\n";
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
    showFinalBox(QString::fromStdString(exitMessage + aboutText()));
    exitQuietly();
}

void Exits::exitQuietly() { endProcess(); }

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

}  // namespace

void QtExits::showPowerOnNotice(const std::string& reason)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("ERROR"), QStringLiteral("Power on USB-DAC"),
                    QMessageBox::Ok, boxOwner());
    if (!reason.empty()) box.setDetailedText(QString::fromStdString(reason));
    box.exec();
}

void QtExits::showFinalBox(const QString& text)
{
    // The message is on standard error already; without threads the end
    // comes without the box rather than never.
    if (!threadsAvailable()) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"), text, QMessageBox::Ok, boxOwner());
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void QtExits::endProcess()
{
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace quenda::shell
