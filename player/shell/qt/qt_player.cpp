#include "shell/qt/qt_player.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "shell/playlist.h"
#include "shell/qt/qt_face.h"

namespace quenda::shell {
namespace {

// While the toolkit opens: a platform that cannot be opened (no display) is a
// fatal toolkit message; the player then ends quietly instead of aborting.
void openingMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg) return;  // the fatal one says it all
    std::fprintf(stderr, "quenda: cannot open a window (%s)\n",
                 message.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace

int runQtPlayer(int& argc, char** argv, const PlatformParts& parts)
{
    const QtMessageHandler previous = qInstallMessageHandler(openingMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    // The launcher's name (quenda.desktop), by which the desktop ties the
    // window to the launcher's name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("quenda"));
    // The window's close box is handled by playback control, never by Qt.
    QApplication::setQuitOnLastWindowClosed(false);

    QtFace face;
    runShell(face, parts, favoritesPlaces(programDirectory(), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
    face.endProcess();
}

}  // namespace quenda::shell
