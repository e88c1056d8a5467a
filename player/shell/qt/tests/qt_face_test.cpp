// The Qt face under the shell's logic: the real window's buttons and close
// box driving playback control (stand-ins for the output, decoder and
// pipeline), the tick, progress from the pump's thread, the message boxes as
// the user sees them, and texts from playlists through Qt's strings.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/display_text.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "shell/qt/qt_face.h"
#include "qt_test_app.h"
#include "stand_ins.h"

namespace quenda::shell {
namespace {

using testing::FakeDecoder;
using testing::FakeEngine;
using testing::FakeOutput;
using testing::Log;
using testing::RecordingQtFace;
using testing::serveUntil;

// What a box showed: its title, icon, text, details and modality.
struct SeenBox {
    std::string title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string text;
    std::string details;
    std::string informative;
    Qt::WindowModality modality = Qt::NonModal;
    QWidget* parent = nullptr;
};

// Shows a box with `show` and, as a user would, reads it (and looks around
// it with `whileShown`) and presses OK.
SeenBox seeBox(const std::function<void()>& show, const std::function<void()>& whileShown = {})
{
    SeenBox seen;
    bool found = false;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || found) return;
        found = true;
        seen = SeenBox{box->windowTitle().toStdString(), box->icon(), box->text().toStdString(),
                       box->detailedText().toStdString(), box->informativeText().toStdString(),
                       box->windowModality(), box->parentWidget()};
        if (whileShown) whileShown();
        box->button(QMessageBox::Ok)->click();
    });
    reader.start(20);
    show();
    EXPECT_TRUE(found) << "no box";
    return seen;
}

class QtFaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::qtApp();
        ASSERT_TRUE(face_.openPicker());
        face_.setEvents(nullptr);
    }

    void makeControl(std::vector<Station> stations)
    {
        stations_ = std::move(stations);
        for (const auto& s : stations_) {
            face_.appendTreeItem(displayText(s.title), 0);
            face_.appendTreeItem(displayText(s.label), 1);
        }
        control_ = std::make_unique<PlaybackControl>(PlaybackParts{
            .face = face_,
            .stations = stations_,
            .formatName = "WASAPI FP32",
            .clearSampleMemory = [] {},
            .makeDecoder = [this]() -> std::unique_ptr<station::StreamDecoder> {
                return std::make_unique<FakeDecoder>(log_, 44100.0f, true);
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
    }

    MainWindow& window() { return *face_.window(); }
    QTreeWidget* tree() { return qobject_cast<QTreeWidget*>(window().control(TreeId)); }
    void click(int id) { qobject_cast<QAbstractButton*>(window().control(id))->click(); }

    Log log_;
    RecordingQtFace face_{log_};
    Exits exits_{face_};
    std::vector<Station> stations_;
    FakeOutput output_{log_};
    FakeEngine* engine_ = nullptr;
    std::unique_ptr<PlaybackControl> control_;
};

const std::vector<Station> TwoStations = {
    {"One", "http://a.example/one", "a.example - one"},
    {"Two", "http://b.example/two", "b.example - two"},
};

TEST_F(QtFaceTest, ButtonsAndTheCloseBoxDrivePlayback)
{
    makeControl(TwoStations);
    // The close box while picking: the final message, and the window stays
    // until the process ends.
    EXPECT_FALSE(window().close());
    EXPECT_EQ(log_, (Log{"box ERROR", "end"}));
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0], std::string(ClosedBeforePlaybackMessage) + aboutText());
    EXPECT_TRUE(window().isVisible());

    // A fresh control (the one above has ended the process), then PLAY.
    control_.reset();
    tree()->clear();
    log_.clear();
    makeControl(TwoStations);
    tree()->setCurrentItem(tree()->topLevelItem(1)->child(0));
    click(Option861Id);
    click(PlayButtonId);
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(control_->kernelHalfLength(), 512);
    EXPECT_EQ(window().windowTitle(), "WASAPI FP32 : Two");
    EXPECT_EQ(window().toolTip(), "Two");

    // The close box while the kernel is computed is dropped; the tick goes on
    // and starts the output once the kernel is ready.
    QTest::qWait(2 * PlaybackControl::TickMilliseconds);
    EXPECT_FALSE(window().close());
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    engine_->kernelBusy = false;
    ASSERT_TRUE(serveUntil([&] { return control_->state() == PlaybackControl::State::Playing; }));

    // Progress from the pump's own thread reaches the bar on the tick.
    FakeEngine* engine = engine_;
    std::thread pump([engine] {
        for (std::int64_t got = 0; got <= 31752000; got += 4096) engine->hooks.progress(got, 31752000);
        engine->hooks.progress(1000, 31752000);
        engine->hooks.streamEnded();
    });
    pump.join();
    ASSERT_TRUE(serveUntil([&] { return window().stripNotes().size() == 1; }));
    EXPECT_EQ(window().progressBar()->value(), 1000);
    EXPECT_EQ(window().progressBar()->maximum(), 31752000);
    EXPECT_EQ(window().stripNotes()[0]->text(), "Stream ended");

    log_.clear();
    EXPECT_FALSE(window().close());
    EXPECT_EQ(log_, (Log{"engine.stopPump", "output.stop discard", "output.free", "stream.stop", "stream.free",
                         "decoder.free", "end"}));
}

// An output refused at PLAY: the picker is back, as PLAY found it, by the
// time the box over it tells why; once the box is dismissed, PLAY plays.
TEST_F(QtFaceTest, RefusedOutputBringsThePickerBackUnderTheBox)
{
    makeControl(TwoStations);
    output_.opens = false;
    output_.error = output::ErrorBusy;
    output_.errorText = "card 1: held by \"stubborn\", which would not let go";
    tree()->setCurrentItem(tree()->topLevelItem(1));
    click(Option431Id);
    click(PlayButtonId);
    ASSERT_TRUE(window().inPlaybackLayout());
    bool pickerUnderTheBox = false;
    const SeenBox box = seeBox(
        [&] {
            engine_->kernelBusy = false;
            serveUntil([&] { return control_->state() == PlaybackControl::State::Picking; });
        },
        [&] { pickerUnderTheBox = !window().inPlaybackLayout() && window().control(TreeId) != nullptr; });
    EXPECT_TRUE(pickerUnderTheBox);
    EXPECT_EQ(box.text, "<b>Two</b>");
    EXPECT_EQ(box.informative, "Opening the sound device at 88200 Hz failed: another program is using it. Close that "
                               "program and press PLAY again.");
    EXPECT_EQ(box.details, output_.errorText);
    EXPECT_EQ(box.parent, face_.window());
    EXPECT_EQ(window().windowTitle(), "Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(face_.selectedTreeText(), "Two");
    EXPECT_TRUE(face_.isOptionSelected(Option431Id));

    output_.opens = true;
    click(PlayButtonId);
    engine_->kernelBusy = false;
    ASSERT_TRUE(serveUntil([&] { return control_->state() == PlaybackControl::State::Playing; }));
    EXPECT_EQ(control_->kernelHalfLength(), 1024);
    EXPECT_EQ(window().windowTitle(), "WASAPI FP32 : Two");
}

TEST_F(QtFaceTest, OptionsGiveTheKernelHalfLength)
{
    EXPECT_EQ(kernelHalfLengthFromOptions(face_), 256);
    const std::pair<int, std::int64_t> table[] = {
        {Option861Id, 512}, {Option431Id, 1024}, {Option215Id, 2048}, {Option108Id, 4096}, {Option26Id, 16384},
    };
    for (const auto& [id, n] : table) {
        click(id);
        EXPECT_EQ(kernelHalfLengthFromOptions(face_), n) << id;
    }
}

// Stations written in Latin-1: Qt shows exactly the logic's text, and the
// selected item's text comes back as it was given, so it finds its station.
TEST_F(QtFaceTest, PlaylistTextsRoundTripThroughQt)
{
    makeControl({{"Caf\xE9 Radio", "http://a.example/\xE9", "a.example - \xE9"},
                 {"\xEF\xBB\xBF\xEF\xBB\xBFMarked", "http://b.example/", "b.example - "}});
    EXPECT_EQ(tree()->topLevelItem(0)->text(0), QStringLiteral("Caf\uFFFD Radio"));
    EXPECT_EQ(tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("a.example - \uFFFD"));
    for (const auto& [row, child] : {std::pair{1, -1}, std::pair{0, 0}}) {
        QTreeWidgetItem* item = tree()->topLevelItem(row);
        tree()->setCurrentItem(child < 0 ? item : item->child(child));
        const Station* found = findStation(stations_, face_.selectedTreeText());
        ASSERT_NE(found, nullptr) << row;
        EXPECT_EQ(found, &stations_[static_cast<std::size_t>(row)]);
    }
}

// Qt reads the logic's texts back exactly, and the logic shows bytes the way
// Qt itself reads them: every byte string of up to four bytes from an
// alphabet of the bytes that matter in UTF-8.
TEST(DisplayTextWithQt, IsWhatQtShowsAndComesBackUnchanged)
{
    const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBB, 0xBF, 0xC0, 0xC1, 0xC2,
                                      0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    const std::size_t n = sizeof alphabet;
    int mismatches = 0;
    std::string bytes;
    const auto check = [&] {
        const std::string shown = displayText(bytes);
        // A byte-order mark at the start is the one place where the logic
        // drops more than Qt: Qt drops one, the logic all of them.
        const std::string qt = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
        const bool sameAsQt = qt == shown || displayText(qt) == shown;
        const bool roundTrip = QString::fromStdString(shown).toStdString() == shown;
        if ((!sameAsQt || !roundTrip) && ++mismatches <= 5) ADD_FAILURE() << ::testing::PrintToString(bytes);
    };
    for (std::size_t length = 1; length <= 4; ++length) {
        std::vector<std::size_t> digits(length, 0);
        for (;;) {
            bytes.clear();
            for (std::size_t d : digits) bytes.push_back(static_cast<char>(alphabet[d]));
            check();
            std::size_t i = 0;
            while (i < length && ++digits[i] == n) digits[i++] = 0;
            if (i == length) break;
        }
    }
    for (const char* marked : {"\xEF\xBB\xBFx", "\xEF\xBB\xBF\xEF\xBB\xBFx", "a\xEF\xBB\xBF"}) {
        bytes = marked;
        check();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(QtFaceTest, PowerOnBoxHasNoIconAndTheReasonInItsDetails)
{
    QtFace face;
    const SeenBox withReason = seeBox([&] { face.showPowerOnBox("snd_pcm_open hw:0: Device or resource busy"); });
    EXPECT_EQ(withReason.title, "ERROR");
    EXPECT_EQ(withReason.text, "Power on USB-DAC");
    EXPECT_EQ(withReason.icon, QMessageBox::NoIcon);
    EXPECT_EQ(withReason.details, "snd_pcm_open hw:0: Device or resource busy");
    EXPECT_EQ(seeBox([&] { face.showPowerOnBox(""); }).details, "");
}

TEST_F(QtFaceTest, FinalBoxIsCriticalModalAndOwnedByTheActiveWindow)
{
    QtFace face;
    ASSERT_TRUE(face.openPicker());
    face.window()->activateWindow();
    QApplication::setActiveWindow(face.window());
    const std::string text = std::string(FavoritesMissingMessage) + aboutText();
    const SeenBox box = seeBox([&] { face.showFinalBox(text); });
    EXPECT_EQ(box.title, "ERROR");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.modality, Qt::ApplicationModal);
    EXPECT_EQ(box.parent, face.window());
}

TEST_F(QtFaceTest, NoticeBoxSitsOverTheWindow)
{
    const Notice notice{"Two <b>", "Connecting to http://b.example/two failed.", "connect: refused",
                        "http://b.example/two"};
    const SeenBox box = seeBox([&] { face_.showNoticeBox(notice); });
    EXPECT_EQ(box.title, "Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(box.text, "<b>Two &lt;b&gt;</b>") << "the heading in bold, its own text never markup";
    EXPECT_EQ(box.informative,
              "Connecting to <span style=\"white-space:nowrap\">http://b.example/two</span> failed.")
        << "the address on one line";
    EXPECT_EQ(box.details, "connect: refused");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.parent, face_.window());
}

}  // namespace
}  // namespace quenda::shell
