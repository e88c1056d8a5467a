// A failing PLAY told in the Qt face's box over the picker, for stations that
// fail in the ordinary ways, opened by the real decoder. Also run on Xvfb,
// where the box is placed by a real X server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/display_text.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "shell/qt/failure_box.h"
#include "station/address_text.h"
#include "station/ffmpeg_decoder.h"
#include "qt_test_app.h"
#include "stand_ins.h"
#include "test_support.h"

namespace quenda::shell {
namespace {

using namespace std::chrono_literals;
using station::FailureKind;

const std::string kSecret = "wrongPASSWORD";

// What the listener saw of one box.
struct SeenBox {
    bool shown = false;
    bool modal = false;
    bool overThePicker = false;  // its centre over the window, the picker under it
    QString title;
    QString text;
    QString informative;
    QString details;
};

// Watches for the play-failure box, notes what it shows and presses its OK
// button, as a listener who has read it.
class BoxReader {
public:
    explicit BoxReader(MainWindow& window) : window_(window)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { read(); });
        timer_.start(20);
    }
    SeenBox take() { return std::exchange(seen_, {}); }

private:
    void read()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != FailureBoxObjectName || !box->isVisible()) return;
        seen_.shown = true;
        seen_.modal = box->isModal();
        const QPoint centre = box->frameGeometry().center();
        seen_.overThePicker = box->parentWidget() == &window_ && window_.isVisible() &&
                              window_.frameGeometry().contains(centre) && window_.control(TreeId) != nullptr;
        seen_.title = box->windowTitle();
        // As the listener reads them, without the markup.
        seen_.text = QTextDocumentFragment::fromHtml(box->text()).toPlainText();
        seen_.informative = QTextDocumentFragment::fromHtml(box->informativeText()).toPlainText();
        seen_.details = box->detailedText();
        box->button(QMessageBox::Ok)->click();
    }

    MainWindow& window_;
    QTimer timer_;
    SeenBox seen_;
};

class PlayFailureBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const test::FailingStation& s : stations_.all("listener:" + kSecret + "@")) {
            list_.push_back({s.name, s.url, stationLabel(s.url)});
            kinds_.push_back(s.kind);
        }
        const std::string playable = stations_.playable("listener:" + kSecret + "@");
        list_.push_back({"Playable", playable, stationLabel(playable)});
        ASSERT_TRUE(face_.openPicker());
        for (const Station& s : list_) {
            face_.appendTreeItem(displayText(s.title), 0);
            face_.appendTreeItem(displayText(s.label), 1);
        }
        control_ = std::make_unique<PlaybackControl>(PlaybackParts{
            .face = face_,
            .stations = list_,
            .formatName = "WASAPI FP32",
            .clearSampleMemory = [] {},
            .makeDecoder = []() -> std::unique_ptr<station::StreamDecoder> {
                // The player's decoder with short limits, so that the
                // stations that fail at a limit fail in a second.
                station::FfmpegDecoder::Options options;
                options.connectTimeout = 1000ms;
                options.stallTimeout = 1000ms;
                return std::make_unique<station::FfmpegDecoder>(options);
            },
            .output = output_,
            .makeEngine = [this](EngineHooks hooks) -> std::unique_ptr<PlaybackEngine> {
                return std::make_unique<testing::FakeEngine>(log_, std::move(hooks));
            },
            .raiseProcessPriority = [] {},
            .exits = exits_,
        });
        face_.setEvents(control_.get());
    }
    void TearDown() override { control_.reset(); }

    MainWindow& window() { return *face_.window(); }

    void play(int station)
    {
        auto* tree = qobject_cast<QTreeWidget*>(window().control(TreeId));
        tree->setCurrentItem(tree->topLevelItem(station));
        qobject_cast<QAbstractButton*>(window().control(PlayButtonId))->click();
    }

    QApplication& app_ = testing::qtApp();
    test::FailingStations stations_;
    std::vector<Station> list_;
    std::vector<FailureKind> kinds_;
    testing::Log log_;
    testing::RecordingQtFace face_{log_};
    Exits exits_{face_};
    testing::FakeOutput output_{log_};
    std::unique_ptr<PlaybackControl> control_;
};

// Each station that fails: a box over the picker with the station's title and
// the sentence, the line on standard error, no password anywhere, and back to
// the picker, where the next station can be played.
TEST_F(PlayFailureBoxTest, EachFailureIsToldInABoxOverThePicker)
{
    BoxReader reader(window());
    for (std::size_t i = 0; i + 1 < list_.size(); ++i) {
        const Station& station = list_[i];
        SCOPED_TRACE(station.title);
        ::testing::internal::CaptureStderr();
        play(static_cast<int>(i));
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const SeenBox seen = reader.take();

        ASSERT_TRUE(seen.shown) << errors;
        EXPECT_TRUE(seen.modal);
        EXPECT_TRUE(seen.overThePicker);
        EXPECT_EQ(seen.title.toStdString(), WindowTitle);
        EXPECT_EQ(seen.text.toStdString(), station.title);
        const std::string sentence = seen.informative.toStdString();
        EXPECT_NE(sentence.find(std::string(station::failureSentence(kinds_[i])) + "."), std::string::npos)
            << sentence;
        EXPECT_NE(sentence.find(station::printableAddress(station.url)), std::string::npos) << sentence;
        EXPECT_FALSE(seen.details.isEmpty());

        // One line on standard error, with the same sentence.
        EXPECT_EQ(errors.rfind("quenda: cannot open " + station::printableAddress(station.url) + ": " +
                                   std::string(station::failureSentence(kinds_[i])) + " [",
                               0),
                  0u)
            << errors;
        EXPECT_EQ(errors.find("\nquenda:"), std::string::npos) << "one line only: " << errors;
        for (const std::string& shown : {sentence, seen.details.toStdString(), errors}) {
            EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
        }

        EXPECT_EQ(control_->state(), PlaybackControl::State::Picking);
        EXPECT_FALSE(window().inPlaybackLayout());
        EXPECT_EQ(window().windowTitle().toStdString(), WindowTitle);
    }
    EXPECT_EQ(face_.ends, 0);

    // The picker still plays what can be played.
    play(static_cast<int>(list_.size() - 1));
    EXPECT_FALSE(reader.take().shown);
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(window().windowTitle(), "WASAPI FP32 : Playable");
}

}  // namespace
}  // namespace quenda::shell
