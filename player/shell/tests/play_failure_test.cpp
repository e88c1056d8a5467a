// A failing PLAY tells the listener why: the words the notice is made of, and
// the real box over the picker for stations that fail in the ordinary ways,
// opened by the real decoder. Also run on Xvfb, where the box is placed by a
// real X server.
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

#include "shell/failure_box.h"
#include "shell/play_failure.h"
#include "shell/playback_control.h"
#include "station/address_text.h"
#include "station/ffmpeg_decoder.h"
#include "stand_ins.h"
#include "test_support.h"

namespace quenda::shell {
namespace {

using namespace std::chrono_literals;
using station::FailureKind;
using station::OpenFailure;

const std::string kSecret = "wrongPASSWORD";

TEST(PlayFailureNotice, NamesTheStepTheMaskedAddressAndAHint)
{
    struct Case {
        const char* title;
        const char* url;
        OpenFailure failure;
        const char* heading;
        const char* sentence;
    };
    const Case cases[] = {
        {"Jazz FM", "http://listener:" "wrongPASSWORD" "@jazz.example:8000/live",
         {FailureKind::AccessRefused, "connecting: Server returned 401 Unauthorized (authorization failed)"},
         "Jazz FM",
         "Connecting to http://***@jazz.example:8000/live failed: the server wants a user name and password and did "
         "not accept the ones given (401 Unauthorized). Check the user name and password in the station's address."},
        {"Talk", "http://talk.example/", {FailureKind::WebPage, "avformat_open_input: Invalid data found"}, "Talk",
         "Reading from http://talk.example/ failed: the server sent a web page, not audio (text/html). This is "
         "probably the station's web page: use the address of its stream instead (often ending in .pls, .m3u or a "
         "name such as /live)."},
        // No hint where none helps; a kind the decoder did not give is still a sentence.
        {"Odd", "http://odd.example/", {FailureKind::UnsupportedCodec, "avcodec_open2 (x): unknown"}, "Odd",
         "Decoding the audio from http://odd.example/ failed: the station's audio format is not supported."},
        {"", "http://u.example/", {}, "Untitled station",
         "Opening http://u.example/ failed: an error the player has no plainer words for."},
        {"Empty", "", {}, "Empty",
         "This station has no address: its entry in the favourites file has an empty File line."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const PlayFailureNotice notice = playFailureNotice(c.title, c.url, c.failure);
        EXPECT_EQ(notice.heading, c.heading);
        EXPECT_EQ(notice.sentence, c.sentence);
        EXPECT_EQ(notice.details, std::string(c.url).empty() ? "" : c.failure.detail);
        EXPECT_EQ(noticeLine(notice).find(kSecret), std::string::npos);
    }
}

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
        if (!box || box->objectName() != QtPlayFailureBox::ObjectName || !box->isVisible()) return;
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
        for (const Station& s : list_) {
            window_.appendTreeItem(treeItemText(s.title), 0);
            window_.appendTreeItem(treeItemText(s.label), 1);
        }
        window_.show();
        control_ = std::make_unique<PlaybackControl>(PlaybackParts{
            .window = window_,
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
            .notices = box_,
        });
    }

    void play(int station)
    {
        auto* tree = qobject_cast<QTreeWidget*>(window_.control(TreeId));
        tree->setCurrentItem(tree->topLevelItem(station));
        qobject_cast<QAbstractButton*>(window_.control(PlayButtonId))->click();
    }

    QApplication& app_ = testing::qtApp();
    test::FailingStations stations_;
    std::vector<Station> list_;
    std::vector<FailureKind> kinds_;
    testing::Log log_;
    MainWindow window_;
    testing::FakeOutput output_{log_};
    testing::RecordingExits exits_{log_};
    QtPlayFailureBox box_{window_};
    std::unique_ptr<PlaybackControl> control_;
};

// Each station that fails: a box over the picker with the station's title and
// the sentence, the line on standard error, no password anywhere, and back to
// the picker, where the next station can be played.
TEST_F(PlayFailureBoxTest, EachFailureIsToldInABoxOverThePicker)
{
    BoxReader reader(window_);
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
        EXPECT_FALSE(window_.inPlaybackLayout());
        EXPECT_EQ(window_.windowTitle().toStdString(), WindowTitle);
    }
    EXPECT_EQ(exits_.ends, 0);

    // The picker still plays what can be played.
    play(static_cast<int>(list_.size() - 1));
    EXPECT_FALSE(reader.take().shown);
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(window_.windowTitle(), "WASAPI FP32 : Playable");
}

}  // namespace
}  // namespace quenda::shell
