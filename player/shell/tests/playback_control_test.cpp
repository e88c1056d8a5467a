// PLAY and the close box in every state, with stand-ins for the output, the
// decoder, the pipeline and the face writing into one log, so the order is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/display_text.h"
#include "shell/exits.h"
#include "shell/playback_control.h"
#include "shell/playlist.h"
#include "shell/startup.h"
#include "stand_ins.h"

namespace quenda::shell {
namespace {

using testing::FakeDecoder;
using testing::FakeEngine;
using testing::FakeOutput;
using testing::Log;
using testing::RecordingFace;
using testing::tickUntil;

TEST(FindStation, TakesTheFirstStationWhoseLabelOrTitleMatches)
{
    const std::vector<Station> stations = {
        {"Jazz", "http://a.example/jazz", "a.example - jazz"},
        {"Jazz", "http://b.example/jazz", "b.example - jazz"},
        {"a.example - jazz", "http://c.example/odd", "c.example - odd"},
        {"", "http://d.example/untitled", "d.example - untitled"},
        {"Rock", "http://e.example/rock", "e.example - rock"},
        // Latin-1 bytes, which the tree shows as replacement characters.
        {"Caf\xE9 Radio", "http://f.example/caf\xE9", "f.example - caf\xE9"},
        {"Caf\xE8 Radio", "http://g.example/", "g.example - "},
    };
    struct Case {
        std::string selected;  // as the tree shows it
        int index;             // -1: none
    };
    const Case cases[] = {
        {"Jazz", 0},               // a title: the first in file order
        {"b.example - jazz", 1},   // a label
        {"a.example - jazz", 0},   // a label that a later title repeats
        {"c.example - odd", 2},
        {"", 3},                   // nothing selected: the station without a title
        {"jazz", -1},              // case matters
        {"Rock ", -1},
        {"Rock", 4},
        {"Caf\xEF\xBF\xBD Radio", 5},  // the tree's text (U+FFFD), not the file's bytes
        {"f.example - caf\xEF\xBF\xBD", 5},
        {"Caf\xC3\xA9 Radio", -1},  // the bytes read as Latin-1 are not shown anywhere
        {"Caf\xE9 Radio", -1},       // nor are the bytes themselves
    };
    for (const auto& c : cases) {
        const Station* found = findStation(stations, c.selected);
        EXPECT_EQ(found ? found - stations.data() : -1, c.index) << '"' << c.selected << '"';
    }
    EXPECT_EQ(findStation({stations[0], stations[4]}, ""), nullptr);
}

class PlaybackControlTest : public ::testing::Test {
protected:
    void SetUp() override { face_.openPicker(); }

    void makeControl(std::vector<Station> stations, std::string formatName = "WASAPI FP32")
    {
        stations_ = std::move(stations);
        for (const auto& s : stations_) {
            face_.appendTreeItem(displayText(s.title), 0);
            face_.appendTreeItem(displayText(s.label), 1);
        }
        attachControl(face_, exits_, std::move(formatName));
    }

    // Playback control over `face` and stations_.
    void attachControl(Face& face, Exits& exits, std::string formatName = "WASAPI FP32")
    {
        control_ = std::make_unique<PlaybackControl>(PlaybackParts{
            .face = face,
            .stations = stations_,
            .formatName = std::move(formatName),
            .clearSampleMemory = [this] { log_.push_back("clear"); },
            .makeDecoder = [this]() -> std::unique_ptr<station::StreamDecoder> {
                auto decoder = std::make_unique<FakeDecoder>(log_, rate_, rateKnown_);
                decoder->feed = titles_;
                decoder->openingNote = openingNote_;
                return decoder;
            },
            .output = output_,
            .makeEngine = [this](EngineHooks hooks) -> std::unique_ptr<PlaybackEngine> {
                auto engine = std::make_unique<FakeEngine>(log_, std::move(hooks));
                engine->threadsFail = threadsFail_;
                engine->kernelThreadFails = kernelThreadFails_;
                engine->logsItsEnd = enginesLogTheirEnd_;
                engine_ = engine.get();
                return engine;
            },
            .raiseProcessPriority = [this] { log_.push_back("priority"); },
            .exits = exits,
        });
    }

    void select(int station, int child = -1) { face_.select(station, child); }
    void option(int id)
    {
        face_.option = id;
        control_->controlPressed(id);
    }
    void pressPlay() { control_->controlPressed(PlayButtonId); }
    bool startedPlaying()
    {
        return tickUntil(*control_, [&] { return control_->state() == PlaybackControl::State::Playing; });
    }

    Log log_;
    RecordingFace face_{log_};
    Exits exits_{face_};
    std::vector<Station> stations_;
    FakeOutput output_{log_};
    float rate_ = 44100.0f;
    bool rateKnown_ = true;
    bool threadsFail_ = false;
    bool kernelThreadFails_ = false;
    bool enginesLogTheirEnd_ = false;
    FakeEngine* engine_ = nullptr;
    std::shared_ptr<testing::StreamFeed> titles_ = std::make_shared<testing::StreamFeed>();
    std::string openingNote_;
    std::unique_ptr<PlaybackControl> control_;
};

const std::vector<Station> TwoStations = {
    {"One", "http://a.example/one", "a.example - one"},
    {"Two", "http://b.example/two?key=1", "b.example - two"},
};

TEST_F(PlaybackControlTest, PlayStartsPlaybackAndTheCloseBoxTearsItDown)
{
    rate_ = 48000.0f;
    makeControl(TwoStations);
    select(1);
    option(Option108Id);
    pressPlay();

    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(control_->kernelHalfLength(), 4096);
    EXPECT_TRUE(face_.inPlaybackLayout);
    EXPECT_EQ(face_.windowTitle, "WASAPI FP32 : Two");
    EXPECT_EQ(face_.tickMilliseconds, PlaybackControl::TickMilliseconds);
    EXPECT_EQ(log_, (Log{"clear", "decoder.init", "decoder.netBuffer 90000", "decoder.open http://b.example/two?key=1",
                         "engine.create", "engine.startPump 48000.000000", "priority", "engine.startKernel 4096"}));
    ASSERT_NE(engine_, nullptr);
    log_.clear();

    // While the kernel is computed the window serves its events and drops
    // close requests.
    for (int i = 0; i < 3; ++i) control_->tick();
    control_->closeRequested();
    control_->tick();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_TRUE(log_.empty());

    engine_->kernelBusy = false;
    control_->tick();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Playing);
    EXPECT_EQ(log_, (Log{"output.init 96000 0.016000 0.000000", "output.start"}));
    EXPECT_EQ(output_.callback, &FakeEngine::callback);
    EXPECT_EQ(output_.callbackUser, engine_);
    log_.clear();

    control_->closeRequested();
    EXPECT_EQ(log_, (Log{"engine.stopPump", "output.stop discard", "output.free", "stream.stop", "stream.free",
                         "decoder.free", "end"}));
    EXPECT_TRUE(face_.finalTexts.empty());
    EXPECT_EQ(control_->state(), PlaybackControl::State::Ended);
    EXPECT_EQ(face_.tickMilliseconds, 0);
}

// Standard error tells what the output thread got once the output runs, and
// at the end how long the run played and how often the device ran dry.
TEST_F(PlaybackControlTest, OutputThreadAndPlayedTimeAreReportedOnStandardError)
{
    makeControl(TwoStations);
    select(0);
    pressPlay();
    output_.report = "real-time, SCHED_RR priority 12 from RealtimeKit (SCHED_FIFO 12 refused: Operation not permitted)";
    ::testing::internal::CaptureStderr();
    engine_->kernelBusy = false;
    control_->tick();
    const bool playing = control_->state() == PlaybackControl::State::Playing;
    const std::string started = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(playing);
    EXPECT_EQ(started, "quenda: output thread: " + output_.report + "\n");

    output_.played = 88200ull * 3723 + 88199;  // 1:02:03 and not quite a second more
    output_.underrunCount = 2;
    output_.dropped = 882000;
    engine_->late = 1;
    ::testing::internal::CaptureStderr();
    control_->closeRequested();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quenda: played 1:02:03, 2 output underruns, 1 late hand-off, 882000 frames dropped while the output "
              "device was gone\n");
}

// What the open chose among the station's offers (an HLS master's variant)
// is told on standard error once the station plays.
TEST_F(PlaybackControlTest, TheChosenVariantIsReportedOnStandardError)
{
    openingNote_ = "HLS: playing the 140 kbit/s variant of 2";
    makeControl(TwoStations);
    select(0);
    ::testing::internal::CaptureStderr();
    pressPlay();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quenda: HLS: playing the 140 kbit/s variant of 2\n");
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
}

// The output starts once the engine says it may, which is after the kernel:
// until the stream's first seconds are in, playback control keeps starting
// and drops close requests as while the kernel is computed.
TEST_F(PlaybackControlTest, OutputStartsWhenTheEngineIsReadyForIt)
{
    makeControl(TwoStations);
    select(0);
    pressPlay();
    engine_->marginArrived = false;
    engine_->kernelBusy = false;
    log_.clear();
    for (int i = 0; i < 3; ++i) control_->tick();
    control_->closeRequested();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_TRUE(log_.empty());

    engine_->marginArrived = true;
    control_->tick();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Playing);
    EXPECT_EQ(log_, (Log{"output.init 88200 0.016000 0.000000", "output.start"}));
}

TEST(PlayedReport, GivesHoursMinutesSecondsAndTheCounts)
{
    struct Case {
        std::uint64_t frames;
        std::int64_t rate;
        std::uint64_t underruns;
        const char* text;
    };
    const Case cases[] = {
        {0, 88200, 0, "played 0:00:00, 0 output underruns"},
        {96000 * 59ull, 96000, 1, "played 0:00:59, 1 output underrun"},
        {96000 * 60ull, 96000, 3, "played 0:01:00, 3 output underruns"},
        {88200 * (100 * 3600ull + 5), 88200, 0, "played 100:00:05, 0 output underruns"},
    };
    for (const Case& c : cases) EXPECT_EQ(playedReport(c.frames, c.rate, c.underruns), c.text);
    EXPECT_EQ(droppedReport(0), ", 0 frames dropped while the output device was gone");
    EXPECT_EQ(droppedReport(1), ", 1 frame dropped while the output device was gone");
    EXPECT_EQ(lateHandoffsReport(0), ", 0 late hand-offs");
    EXPECT_EQ(lateHandoffsReport(1), ", 1 late hand-off");
}

TEST_F(PlaybackControlTest, RatesAreDoubledForTheOutput)
{
    rate_ = 44100.9f;  // taken toward zero
    makeControl(TwoStations, "");
    select(0, 0);
    pressPlay();
    EXPECT_EQ(control_->kernelHalfLength(), 256);
    // An empty format name still leads the title.
    EXPECT_EQ(face_.windowTitle, " : One");
    engine_->kernelBusy = false;
    ASSERT_TRUE(startedPlaying());
    EXPECT_EQ(log_[log_.size() - 2], "output.init 88200 0.016000 0.000000");
}

TEST_F(PlaybackControlTest, FailedPlaysLeaveThePickerAndAFurtherPlayWorks)
{
    makeControl({
        {"Nothing", "", " - "},
        {"Dead", "bad:http://dead.example/", "dead.example - "},
        {"Live", "http://live.example/", "live.example - "},
    });

    // Nothing selected and no untitled station: only the clear happens.
    pressPlay();
    EXPECT_EQ(log_, Log{"clear"});
    log_.clear();

    // Each failure is told in a box over the picker, once the decoder is freed.
    select(0);
    pressPlay();
    EXPECT_EQ(log_, (Log{"clear", "decoder.init", "decoder.netBuffer 90000", "decoder.free", "box notice"}));
    log_.clear();

    select(1, 0);
    pressPlay();
    EXPECT_EQ(log_, (Log{"clear", "decoder.init", "decoder.netBuffer 90000", "decoder.open bad:http://dead.example/",
                         "decoder.free", "box notice"}));
    log_.clear();
    ASSERT_EQ(face_.notices.size(), 2u);
    EXPECT_EQ(face_.notices[0].heading, "Nothing");
    EXPECT_NE(face_.notices[0].sentence.find("no address"), std::string::npos) << face_.notices[0].sentence;
    EXPECT_EQ(face_.notices[1].heading, "Dead");
    EXPECT_NE(face_.notices[1].sentence.find("bad:http://dead.example/"), std::string::npos);

    EXPECT_EQ(control_->state(), PlaybackControl::State::Picking);
    EXPECT_FALSE(face_.inPlaybackLayout);
    EXPECT_EQ(face_.windowTitle, "Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(face_.tickMilliseconds, 0);
    EXPECT_EQ(face_.ends, 0);

    select(2);
    option(Option26Id);
    pressPlay();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(control_->kernelHalfLength(), 16384);
    EXPECT_EQ(face_.windowTitle, "WASAPI FP32 : Live");
}

TEST_F(PlaybackControlTest, UntitledStationIsTakenWhenNothingIsSelected)
{
    makeControl({{"Named", "http://a.example/", "a.example - "}, {"", "http://b.example/", "b.example - "}});
    pressPlay();
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
    EXPECT_EQ(log_[3], "decoder.open http://b.example/");
}

// Many stations still write their titles in Latin-1. Start-up fills the tree
// from such a playlist, and each title and label item plays its own station.
TEST_F(PlaybackControlTest, LatinOneTitlesPlayFromTheirTitles)
{
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quenda-latin1-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / OwnFavoritesName, std::ios::binary) << "[playlist]\nNumberOfEntries=3\n"
                                                               "File1=http://a.example/plain\nTitle1=Plain\nLength1=-1\n"
                                                               "File2=http://b.example/\nTitle2=Caf\xE9 Radio\nLength2=-1\n"
                                                               "File3=http://c.example/\xE9t\xE9\nTitle3=\xC9t\xE9 FM\nLength3=-1\n";
    struct Case {
        int station, child;  // child -1: the title item
        const char* url;
        const char* title;   // UTF-8, U+FFFD where the tree cannot show a byte
    };
    const Case cases[] = {
        {1, -1, "http://b.example/", "WASAPI FP32 : Caf\xEF\xBF\xBD Radio"},
        {2, -1, "http://c.example/\xE9t\xE9", "WASAPI FP32 : \xEF\xBF\xBDt\xEF\xBF\xBD FM"},
        {2, 0, "http://c.example/\xE9t\xE9", "WASAPI FP32 : \xEF\xBF\xBDt\xEF\xBF\xBD FM"},
    };
    for (const auto& c : cases) {
        // One playback per run: a fresh start-up for each.
        log_.clear();
        RecordingFace face(log_);
        Exits exits(face);
        auto shell = startUp(StartupParts{.output = output_,
                                          .face = face,
                                          .exits = exits,
                                          .allocateSampleMemory = [] {},
                                          .favoritesPlaces = {dir}});
        ASSERT_TRUE(shell.has_value());
        stations_ = shell->stations;
        attachControl(face, exits);
        face.select(c.station, c.child);
        log_.clear();
        control_->controlPressed(PlayButtonId);

        EXPECT_EQ(control_->state(), PlaybackControl::State::Starting) << c.url;
        EXPECT_EQ(face.windowTitle, c.title);
        ASSERT_GE(log_.size(), 4u);
        EXPECT_EQ(log_[3], std::string("decoder.open ") + c.url);
        control_.reset();
    }
    std::filesystem::remove_all(dir);
}

TEST_F(PlaybackControlTest, UnreadableRateEndsWithTheMessage)
{
    for (const auto& [known, rate] : {std::pair{false, 44100.0f}, std::pair{true, std::nanf("")},
                                      std::pair{true, 0.0f}, std::pair{true, 3.0e9f}}) {
        log_.clear();
        face_.finalTexts.clear();
        rateKnown_ = known;
        rate_ = rate;
        control_.reset();
        face_.items.clear();
        makeControl(TwoStations);
        select(0);
        pressPlay();
        EXPECT_EQ(log_, (Log{"clear", "decoder.init", "decoder.netBuffer 90000", "decoder.open http://a.example/one",
                             "stream.free", "decoder.free", "box ERROR", "end"}))
            << rate;
        ASSERT_EQ(face_.finalTexts.size(), 1u);
        EXPECT_EQ(face_.finalTexts[0], "I can't use this sound device.\r\n\r\n" + aboutText());
        EXPECT_FALSE(face_.inPlaybackLayout);
    }
}

// An output that cannot be opened, or opens and will not start, at PLAY: what
// this PLAY started ends (the pump and kernel, the output, the station, the
// engine), then the picker is back as it was and a box over it tells why,
// in a listener's words with the output's own under the details; a further
// PLAY plays.
TEST_F(PlaybackControlTest, RefusedOutputIsToldOverThePickerAndAFurtherPlayWorks)
{
    struct Case {
        const char* what;
        bool opens;
        int error;
        Log outputCalls;
        const char* sentence;
    };
    const Case cases[] = {
        {"refused at open", false, output::ErrorFormat, {"output.init 96000 0.016000 0.000000"},
         "Opening the sound device at 96000 Hz failed: it does not play that rate (twice the station's) in "
         "exclusive mode. Pick a station at another rate, or another sound device."},
        {"refused at start", true, output::ErrorDevice, {"output.init 96000 0.016000 0.000000", "output.start"},
         "Starting the sound device at 96000 Hz failed: it is not there: unplugged, switched off, or gone. Switch it "
         "on and press PLAY again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        face_.notices.clear();
        face_.ends = 0;
        control_.reset();
        face_.items.clear();
        rate_ = 48000.0f;
        enginesLogTheirEnd_ = true;
        makeControl(TwoStations);
        select(1);
        option(Option431Id);
        output_.opens = c.opens;
        output_.starts = c.opens ? false : true;
        output_.error = c.error;
        output_.errorText = "IAudioClient::Initialize: AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)";
        pressPlay();
        log_.clear();
        engine_->kernelBusy = false;
        ::testing::internal::CaptureStderr();
        control_->tick();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, std::string("quenda: cannot ") + (c.opens ? "start" : "open") +
                            " the output device at 96000 Hz: " + output_.errorText + "\n");
        Log expected = c.outputCalls;
        for (const char* call : {"engine.stopPump", "output.free", "stream.stop", "stream.free", "decoder.free",
                                 "engine.free", "face.picker", "box notice"})
            expected.push_back(call);
        EXPECT_EQ(log_, expected);
        EXPECT_EQ(control_->state(), PlaybackControl::State::Picking);
        EXPECT_EQ(face_.tickMilliseconds, 0);
        EXPECT_EQ(face_.ends, 0);
        // The picker as PLAY found it.
        EXPECT_FALSE(face_.inPlaybackLayout);
        EXPECT_EQ(face_.windowTitle, "Halvane Ostrel Vantle Quenda");
        EXPECT_EQ(face_.items.size(), 4u);
        EXPECT_EQ(face_.selected, "Two");
        EXPECT_EQ(face_.option, Option431Id);
        ASSERT_EQ(face_.notices.size(), 1u);
        EXPECT_EQ(face_.notices[0].heading, "Two");
        EXPECT_EQ(face_.notices[0].sentence, c.sentence);
        EXPECT_EQ(face_.notices[0].details, output_.errorText);

        // Switched on, or the other program closed: PLAY again plays.
        output_.opens = true;
        output_.starts = true;
        output_.error = output::ErrorNone;
        log_.clear();
        pressPlay();
        EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
        EXPECT_EQ(control_->kernelHalfLength(), 1024);
        engine_->kernelBusy = false;
        ASSERT_TRUE(startedPlaying());
        EXPECT_EQ(face_.windowTitle, "WASAPI FP32 : Two");
        control_->closeRequested();
        EXPECT_EQ(log_.back(), "end");
        EXPECT_TRUE(face_.finalTexts.empty());
    }
}

// The strip's title names the format the device was opened in at the
// station's rate, which may differ from the one the start-up probe found.
TEST_F(PlaybackControlTest, TitleNamesTheFormatOpened)
{
    output_.opened = output::FormatInt24;
    makeControl(TwoStations);
    select(0);
    pressPlay();
    EXPECT_EQ(face_.windowTitle, "WASAPI FP32 : One");
    engine_->kernelBusy = false;
    ASSERT_TRUE(startedPlaying());
    EXPECT_EQ(face_.windowTitle, "WASAPI INT24 : One");
}

TEST_F(PlaybackControlTest, CloseWhilePickingEndsWithTheClosingMessage)
{
    makeControl(TwoStations);
    control_->closeRequested();
    EXPECT_EQ(log_, (Log{"box ERROR", "end"}));
    EXPECT_TRUE(face_.pickerShownAtFinalBox);
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0],
              "This radio software output Max volume, Please use USB-DAC.\r\n\r\n" + aboutText());
}

TEST_F(PlaybackControlTest, PumpProgressAndStreamEndReachTheStrip)
{
    makeControl(TwoStations);
    select(0);
    pressPlay();
    ASSERT_NE(engine_, nullptr);
    // The pump reports from its own thread, many times, then the end.
    FakeEngine* engine = engine_;
    engine->pumpThread = std::thread([engine] {
        for (std::int64_t got = 0; got <= 31752000; got += 4096) engine->hooks.progress(got, 31752000);
        engine->hooks.progress(31752000, 31752000);
        engine->hooks.streamEnded();
    });
    engine->pumpThread.join();
    EXPECT_TRUE(face_.notes.empty()) << "shown on the window's tick, not from the pump's thread";
    control_->tick();
    EXPECT_EQ(face_.progress, (std::pair{31752000, 31752000}));
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Stream ended"});
    // Nothing else happens: playback goes on until the close box, and the
    // note is not repeated.
    control_->tick();
    EXPECT_EQ(face_.notes.size(), 1u);
    EXPECT_EQ(control_->state(), PlaybackControl::State::Starting);
}

// A station that drops: the strip says it is reconnecting until the station
// is back, and standard error tells the drop and the reconnection, not each
// attempt. A decoder that gives up takes the note away; the pump's end of the
// stream then says so.
TEST_F(PlaybackControlTest, ReconnectingShowsInTheStripUntilTheStationIsBack)
{
    using namespace std::chrono_literals;
    using Kind = station::ReconnectEvent::Kind;
    makeControl(TwoStations);
    select(0);
    pressPlay();
    engine_->kernelBusy = false;
    ASSERT_TRUE(startedPlaying());

    ::testing::internal::CaptureStderr();
    titles_->add({Kind::Dropped, 0, 0s, "the server closed the connection"});
    titles_->add({Kind::Attempt, 1, 1s, ""});
    titles_->add({Kind::Failed, 1, 1s, "the server refused the connection"});
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Reconnecting"});
    titles_->add({Kind::Attempt, 2, 3s, ""});
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Reconnecting"});
    titles_->add({Kind::Reconnected, 2, 3s, "HLS: playing the 105 kbit/s variant of 2"});
    control_->tick();
    EXPECT_TRUE(face_.notes.empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quenda: the station dropped (the server closed the connection); reconnecting\n"
              "quenda: reconnected at attempt 2, 3 s after the drop: HLS: playing the 105 kbit/s variant of 2\n");

    ::testing::internal::CaptureStderr();
    titles_->add({Kind::Dropped, 0, 0s, "the stall limit of 20.0 s was hit: no data for 20.0 s"});
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Reconnecting"});
    titles_->add({Kind::GaveUp, 9, 301s, "the server has no stream at this address (404 Not Found)"});
    engine_->hooks.streamEnded();
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Stream ended"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quenda: the station dropped (the stall limit of 20.0 s was hit: no data for 20.0 s); reconnecting\n"
              "quenda: gave up reconnecting, 301 s after the drop: the server has no stream at this address (404 Not "
              "Found)\n");
    EXPECT_EQ(control_->state(), PlaybackControl::State::Playing);
}

// The device goes while playing (a USB converter unplugged): the strip says so
// until it is back, standard error says when it went, why, and when it came
// back; a device back in another format renames the strip. Playback is not
// torn down by any of it: the close box still ends the process quietly.
TEST_F(PlaybackControlTest, LostOutputDeviceShowsInTheStripUntilItIsBack)
{
    makeControl(TwoStations);
    select(0);
    pressPlay();
    engine_->kernelBusy = false;
    ASSERT_TRUE(startedPlaying());
    EXPECT_TRUE(face_.notes.empty());

    ::testing::internal::CaptureStderr();
    output_.lose("card 0: snd_pcm_writei: device lost: No such device");
    control_->tick();
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Output device lost"});
    output_.comeBack("card 0: plughw:0 at 88200 Hz", std::chrono::milliseconds(10'240));
    control_->tick();
    EXPECT_TRUE(face_.notes.empty());
    // Gone and back between two ticks: only standard error hears of it.
    output_.lose("card 1: snd_pcm_writei: device lost: No such device", std::chrono::seconds(60));
    output_.comeBack("card 1: plughw:1 at 88200 Hz", std::chrono::milliseconds(500), output::FormatInt16);
    control_->tick();
    EXPECT_TRUE(face_.notes.empty());
    EXPECT_EQ(face_.windowTitle, "WASAPI INT16 : One");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quenda: the output device was lost: card 0: snd_pcm_writei: device lost: No such device\n"
              "quenda: the output device is back after 10.2 s: card 0: plughw:0 at 88200 Hz\n"
              "quenda: the output device was lost: card 1: snd_pcm_writei: device lost: No such device\n"
              "quenda: the output device is back after 0.5 s: card 1: plughw:1 at 88200 Hz\n");

    output_.lose("card 1: snd_pcm_writei: device lost: No such device");
    control_->tick();
    EXPECT_EQ(face_.notes, std::vector<std::string>{"Output device lost"});
    EXPECT_EQ(control_->state(), PlaybackControl::State::Playing);
    log_.clear();
    control_->closeRequested();
    EXPECT_EQ(log_.back(), "end");
    EXPECT_TRUE(face_.finalTexts.empty());
}

TEST_F(PlaybackControlTest, ThreadsThatCannotStartEndWithAMessageNotACrash)
{
    threadsFail_ = true;
    makeControl(TwoStations);
    select(0);
    pressPlay();
    const Log tail(log_.end() - 7, log_.end());
    EXPECT_EQ(tail, (Log{"engine.startPump 44100.000000", "engine.stopPump", "stream.stop", "stream.free",
                         "decoder.free", "box ERROR", "end"}));
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0], "I can't start the playback threads.\r\n\r\n" + aboutText());
}


// Titles arrive long before the audio they belong to is played: each shows in
// the strip's tooltip only once the output has played its first frame, the
// station's title stands in until then, and the strip's title and status bar
// stay as they are.
TEST_F(PlaybackControlTest, TooltipShowsTheTitleWhenItsFrameIsPlayed)
{
    makeControl(TwoStations);
    const auto changes = [&] { return face_.nowPlaying.size(); };
    select(1);
    pressPlay();
    ASSERT_NE(engine_, nullptr);
    EXPECT_EQ(face_.tooltip, "Two");
    EXPECT_EQ(changes(), 1u);  // playback started

    titles_->add(1000, "Artist A - Song A");
    titles_->add(5000, "Artist B - Song B");
    const auto settle = [&] {
        for (int i = 0; i < 3; ++i) control_->tick();
    };
    settle();
    EXPECT_EQ(face_.tooltip, "Two") << "shown when it arrived, not when it is heard";

    engine_->kernelBusy = false;
    ASSERT_TRUE(startedPlaying());
    struct Step {
        std::int64_t played;   // input frames handed to the output
        std::uint64_t queued;  // output frames of them the device still holds
        const char* heard;
    };
    const Step steps[] = {
        {1000, 0, "Two"},  // frames 0 to 999: the first title's frame is next
        {1001, 0, "Artist A - Song A"},
        {5001, 2, "Artist A - Song A"},  // frame 5000 handed on, not heard yet
        {5001, 0, "Artist B - Song B"},
    };
    for (const Step& step : steps) {
        engine_->played = step.played;
        output_.queued = step.queued;
        settle();
        EXPECT_EQ(face_.tooltip, step.heard) << step.played << " frames played";
        EXPECT_EQ(control_->nowPlaying().title(), step.heard);
    }
    EXPECT_EQ(changes(), 3u);

    // A title that comes after both were heard, and two passed in one poll: the later one is heard.
    titles_->add(9000, "Artist C - Song C");
    titles_->add(9500, "Artist D - Song D");
    engine_->played = 20000;
    control_->tick();
    EXPECT_EQ(face_.tooltip, "Artist D - Song D");
    EXPECT_EQ(changes(), 4u);
    const NowPlayingView& last = face_.nowPlaying.back();
    EXPECT_EQ(last.station, "Two");
    EXPECT_EQ(last.url, "http://b.example/two?key=1");
    EXPECT_EQ(last.track, 3);

    EXPECT_EQ(face_.windowTitle, "WASAPI FP32 : Two");
    EXPECT_TRUE(face_.notes.empty());
}

// What the face is given is valid UTF-8 however the station writes, and the
// address it shows has no password.
TEST_F(PlaybackControlTest, NowPlayingIsShownAsTheTreeShowsText)
{
    makeControl({{"Caf\xE9", "http://u:secret@a.example/\xE9", "a.example - \xE9"}});
    select(0);
    pressPlay();
    ASSERT_EQ(face_.nowPlaying.size(), 1u);
    EXPECT_EQ(face_.nowPlaying[0].title, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(face_.nowPlaying[0].station, "Caf\xEF\xBF\xBD");
    EXPECT_EQ(face_.nowPlaying[0].url, "http://a.example/\xEF\xBF\xBD");
    EXPECT_EQ(face_.nowPlaying[0].track, 0);
    titles_->add(0, "Song \xFF");
    engine_->played = 1;
    control_->tick();
    EXPECT_EQ(face_.tooltip, "Song \xEF\xBF\xBD");
}


// Every other thread start that playback makes, refused in turn: what is open
// is released in teardown order and the same message ends the process.
enum class RefusedAt { NetworkThread, KernelThread, OutputInit, OutputStart };

struct RefusedCase {
    const char* name;
    RefusedAt place;
    Log tail;  // the log from the failing call on
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class ThreadStartRefused : public PlaybackControlTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ThreadStartRefused, EndsWithTheMessageAfterReleasingWhatIsOpen)
{
    const RefusedCase& c = GetParam();
    kernelThreadFails_ = c.place == RefusedAt::KernelThread;
    output_.initThreadFails = c.place == RefusedAt::OutputInit;
    output_.startThreadFails = c.place == RefusedAt::OutputStart;
    const std::string url = c.place == RefusedAt::NetworkThread ? "nothread:one" : "http://a.example/one";
    makeControl({{"One", url, "a.example - one"}});
    select(0);
    pressPlay();
    if (c.place == RefusedAt::OutputInit || c.place == RefusedAt::OutputStart) {
        ASSERT_NE(engine_, nullptr);
        engine_->kernelBusy = false;  // the kernel is ready: the output is opened next
        control_->tick();
    }
    EXPECT_EQ(control_->state(), PlaybackControl::State::Ended);
    ASSERT_GE(log_.size(), c.tail.size());
    EXPECT_EQ(Log(log_.end() - static_cast<std::ptrdiff_t>(c.tail.size()), log_.end()), c.tail);
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0], "I can't start the playback threads.\r\n\r\n" + aboutText());
}

INSTANTIATE_TEST_SUITE_P(
    Places, ThreadStartRefused,
    ::testing::Values(
        RefusedCase{"NetworkThread", RefusedAt::NetworkThread,
                    {"decoder.open nothread:one", "decoder.free", "box ERROR", "end"}},
        RefusedCase{"KernelThread", RefusedAt::KernelThread,
                    {"engine.startKernel 256", "engine.stopPump", "stream.stop", "stream.free", "decoder.free",
                     "box ERROR", "end"}},
        RefusedCase{"OutputThreadAtInit", RefusedAt::OutputInit,
                    {"output.init 88200 0.016000 0.000000", "engine.stopPump", "stream.stop", "stream.free",
                     "decoder.free", "box ERROR", "end"}},
        RefusedCase{"OutputThreadAtStart", RefusedAt::OutputStart,
                    {"output.start", "engine.stopPump", "output.free", "stream.stop", "stream.free",
                     "decoder.free", "box ERROR", "end"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenda::shell
