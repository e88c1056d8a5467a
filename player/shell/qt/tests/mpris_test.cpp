// The media controls as the desktop sees them: the player's object on a
// private session bus started here, read and driven with the distribution's
// own clients (gdbus, playerctl), over the Qt face and playback control with
// stand-ins for the output, the decoder and the pipeline.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/prctl.h>

#include "shell/display_text.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "shell/playlist.h"
#include "shell/qt/mpris.h"
#include "shell/qt/qt_face.h"
#include "qt_test_app.h"
#include "stand_ins.h"

// The clients run as child processes of this multi-threaded program; each
// child only replaces itself with the client, which ThreadSanitizer in its
// default mode would not let it do.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}

namespace quenda::shell {
namespace {

using testing::FakeDecoder;
using testing::FakeEngine;
using testing::FakeOutput;
using testing::Log;
using testing::RecordingQtFace;
using testing::serveUntil;

// A session bus of this test program's own, started before anything connects.
class PrivateSessionBus : public ::testing::Environment {
public:
    void SetUp() override
    {
        testing::qtApp();
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        // Gone with this program even when it dies halfway.
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon_.start();
        ASSERT_TRUE(daemon_.waitForStarted(10000)) << "dbus-daemon: " << daemon_.errorString().toStdString();
        while (!daemon_.canReadLine()) ASSERT_TRUE(daemon_.waitForReadyRead(10000)) << "no address from dbus-daemon";
        const QByteArray address = daemon_.readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    void TearDown() override
    {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(5000);
    }

private:
    QProcess daemon_;
};

const auto* const bus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Runs a client to its end while this thread keeps serving the bus; its
// standard output, trimmed.
std::string run(const QString& program, const QStringList& arguments)
{
    QProcess client;
    client.start(program, arguments);
    EXPECT_TRUE(client.waitForStarted(10000)) << program.toStdString();
    EXPECT_TRUE(serveUntil([&] { return client.state() == QProcess::NotRunning; })) << program.toStdString();
    EXPECT_EQ(client.exitCode(), 0) << program.toStdString() << ": " << client.readAllStandardError().toStdString();
    return client.readAllStandardOutput().trimmed().toStdString();
}

QStringList call(const char* interfaceMethod, const QStringList& arguments)
{
    return QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                       QString::fromLatin1(MprisServiceName), QStringLiteral("--object-path"),
                       QString::fromLatin1(MprisObjectPath), QStringLiteral("--method"),
                       QString::fromLatin1(interfaceMethod)} +
           arguments;
}

std::string property(const char* interface, const char* name)
{
    return run(QStringLiteral("gdbus"), call("org.freedesktop.DBus.Properties.Get",
                                             {QString::fromLatin1(interface), QString::fromLatin1(name)}));
}

std::string playerctlStatus()
{
    return run(QStringLiteral("playerctl"), {QStringLiteral("--player=quenda"), QStringLiteral("status")});
}

const std::vector<Station> Stations = {
    {"One", "http://a.example/one", "a.example - one"},
    {"Two", "http://listener:secret@b.example:8000/two", "b.example - two"},
};

class MprisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(face_.openPicker());
        for (const auto& s : Stations) {
            face_.appendTreeItem(displayText(s.title), 0);
            face_.appendTreeItem(displayText(s.label), 1);
        }
        control_ = std::make_unique<PlaybackControl>(PlaybackParts{
            .face = face_,
            .stations = Stations,
            .formatName = "WASAPI FP32",
            .clearSampleMemory = [] {},
            .makeDecoder = [this]() -> std::unique_ptr<station::StreamDecoder> {
                auto decoder = std::make_unique<FakeDecoder>(log_, 44100.0f, true);
                decoder->feed = titles_;
                return decoder;
            },
            .output = output_,
            .makeEngine = [this](EngineHooks hooks) -> std::unique_ptr<PlaybackEngine> {
                auto engine = std::make_unique<FakeEngine>(log_, std::move(hooks));
                engine_ = engine.get();
                return engine;
            },
            .raiseProcessPriority = [] {},
            .exits = exits_,
        });
        face_.setEvents(control_.get());
        face_.openMediaControls();
        ASSERT_NE(face_.mediaControls(), nullptr);
        ASSERT_EQ(face_.mediaControls()->serviceName(), MprisServiceName);
    }
    void TearDown() override { control_.reset(); }

    void play(int station)
    {
        auto* tree = qobject_cast<QTreeWidget*>(window().control(TreeId));
        tree->setCurrentItem(tree->topLevelItem(station));
        qobject_cast<QAbstractButton*>(window().control(PlayButtonId))->click();
        ASSERT_NE(engine_, nullptr);
    }
    MainWindow& window() { return *face_.window(); }
    void finishKernel()
    {
        engine_->kernelBusy = false;
        ASSERT_TRUE(serveUntil([&] { return control_->state() == PlaybackControl::State::Playing; }));
    }
    void quit()
    {
        run(QStringLiteral("gdbus"), call("org.mpris.MediaPlayer2.Quit", {}));
        QTest::qWait(3 * PlaybackControl::TickMilliseconds);
    }

    QApplication& app_ = testing::qtApp();
    Log log_;
    RecordingQtFace face_{log_};
    Exits exits_{face_};
    FakeOutput output_{log_};
    FakeEngine* engine_ = nullptr;
    std::shared_ptr<testing::StreamFeed> titles_ = std::make_shared<testing::StreamFeed>();
    std::unique_ptr<PlaybackControl> control_;
};

TEST_F(MprisTest, TellsWhoItIsAndWhatCannotBeDone)
{
    const std::string root = run(QStringLiteral("gdbus"), call("org.freedesktop.DBus.Properties.GetAll",
                                                               {QStringLiteral("org.mpris.MediaPlayer2")}));
    for (const char* expected : {"'Identity': <'Halvane Ostrel Vantle Quenda'>", "'DesktopEntry': <'quenda'>",
                                 "'CanQuit': <true>", "'CanRaise': <true>", "'HasTrackList': <false>"})
        EXPECT_NE(root.find(expected), std::string::npos) << expected << " in " << root;
    const std::string player = run(QStringLiteral("gdbus"), call("org.freedesktop.DBus.Properties.GetAll",
                                                                 {QStringLiteral("org.mpris.MediaPlayer2.Player")}));
    for (const char* expected : {"'CanPlay': <false>", "'CanPause': <false>", "'CanSeek': <false>",
                                 "'CanControl': <false>", "'PlaybackStatus': <'Stopped'>"})
        EXPECT_NE(player.find(expected), std::string::npos) << expected << " in " << player;
}

// Stopped while picking, Playing from PLAY on; the metadata names what is
// heard (the station until a title is heard), the station as album and the
// address without its password; every change is announced.
TEST_F(MprisTest, StatusAndMetadataFollowPlayback)
{
    EXPECT_EQ(playerctlStatus(), "Stopped");
    EXPECT_EQ(property("org.mpris.MediaPlayer2.Player", "Metadata"),
              "(<{'mpris:trackid': <objectpath '/org/mpris/MediaPlayer2/TrackList/NoTrack'>}>,)");

    QProcess monitor;
    monitor.start(QStringLiteral("gdbus"), {QStringLiteral("monitor"), QStringLiteral("--session"),
                                            QStringLiteral("--dest"), QString::fromLatin1(MprisServiceName)});
    ASSERT_TRUE(monitor.waitForStarted(10000));
    QByteArray seen;
    ASSERT_TRUE(serveUntil([&] {
        seen += monitor.readAllStandardOutput();
        return seen.contains("is owned by");
    })) << seen.toStdString();

    play(1);
    EXPECT_EQ(playerctlStatus(), "Playing");
    const std::string before = property("org.mpris.MediaPlayer2.Player", "Metadata");
    for (const char* expected : {"'xesam:title': <'Two'>", "'xesam:album': <'Two'>",
                                 "'xesam:url': <'http://b.example:8000/two'>", "'mpris:trackid': <objectpath '/quenda/track/0'>"})
        EXPECT_NE(before.find(expected), std::string::npos) << expected << " in " << before;
    EXPECT_EQ(before.find("secret"), std::string::npos) << before;

    titles_->add(44100, "Artist A - Song A");
    finishKernel();
    QTest::qWait(3 * PlaybackControl::TickMilliseconds);
    EXPECT_NE(property("org.mpris.MediaPlayer2.Player", "Metadata").find("'xesam:title': <'Two'>"), std::string::npos)
        << "the title arrived but is not heard yet";
    engine_->played = 44101;
    ASSERT_TRUE(serveUntil([&] {
        return property("org.mpris.MediaPlayer2.Player", "Metadata").find("'xesam:title': <'Artist A - Song A'>") !=
               std::string::npos;
    }));
    const std::string after = property("org.mpris.MediaPlayer2.Player", "Metadata");
    EXPECT_NE(after.find("'xesam:album': <'Two'>"), std::string::npos) << after;
    EXPECT_NE(after.find("'/quenda/track/1'"), std::string::npos) << after;
    EXPECT_EQ(playerctlStatus(), "Playing");

    ASSERT_TRUE(serveUntil([&] {
        seen += monitor.readAllStandardOutput();
        return seen.contains("Artist A - Song A");
    })) << seen.toStdString();
    monitor.kill();
    monitor.waitForFinished(5000);
    const QList<QByteArray> lines = seen.split('\n');
    std::vector<std::string> changes;
    for (const QByteArray& line : lines)
        if (line.contains("PropertiesChanged")) changes.push_back(line.toStdString());
    ASSERT_EQ(changes.size(), 2u) << seen.toStdString();
    EXPECT_NE(changes[0].find("'PlaybackStatus': <'Playing'>"), std::string::npos) << changes[0];
    EXPECT_NE(changes[0].find("'xesam:title': <'Two'>"), std::string::npos) << changes[0];
    EXPECT_NE(changes[1].find("'xesam:title': <'Artist A - Song A'>"), std::string::npos) << changes[1];
    EXPECT_EQ(changes[1].find("PlaybackStatus"), std::string::npos) << changes[1];
}

TEST_F(MprisTest, RaiseBringsTheWindowBack)
{
    window().hide();
    run(QStringLiteral("gdbus"), call("org.mpris.MediaPlayer2.Raise", {}));
    EXPECT_TRUE(serveUntil([&] { return window().isVisible(); }));
}

// Quit does what the close box does in each state.
TEST_F(MprisTest, QuitWhilePickingEndsWithTheClosingMessage)
{
    quit();
    ASSERT_TRUE(serveUntil([&] { return face_.ends > 0; }));
    EXPECT_EQ(face_.finalTexts, std::vector<std::string>{std::string(ClosedBeforePlaybackMessage) + aboutText()});
    EXPECT_EQ(face_.ends, 1);
}

TEST_F(MprisTest, QuitWhileTheKernelIsComputedIsDropped)
{
    play(0);
    quit();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(face_.ends, 0);
    finishKernel();
    EXPECT_EQ(playerctlStatus(), "Playing");
}

TEST_F(MprisTest, QuitWhilePlayingEndsQuietlyAfterTheTeardown)
{
    play(0);
    finishKernel();
    log_.clear();
    quit();
    ASSERT_TRUE(serveUntil([&] { return face_.ends > 0; }));
    EXPECT_EQ(log_, (Log{"engine.stopPump", "output.stop discard", "output.free", "stream.stop", "stream.free",
                         "decoder.free", "end"}));
    EXPECT_TRUE(face_.finalTexts.empty());
}

// Without a session bus there are no media controls, and nothing else changes.
TEST(MprisWithoutBus, OpensNothing)
{
    testing::qtApp();
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", empty.path().toLocal8Bit());
    const auto mpris = Mpris::open({});
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    if (runtime.isNull()) qunsetenv("XDG_RUNTIME_DIR"); else qputenv("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(mpris, nullptr);
}

}  // namespace
}  // namespace quenda::shell
