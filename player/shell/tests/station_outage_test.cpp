// A live station that goes away for longer than a recording waits, then comes
// back: the player, with its own decoder settings (its pauses made short so
// that the test takes seconds, not minutes), keeps reconnecting, says so on
// the strip, and plays the station again once it is back. The station is a
// small HTTP server of the test's own; the test thread pulls the stream as
// the pump would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "shell/exits.h"
#include "shell/pipeline_engine.h"
#include "shell/playback_control.h"
#include "stand_ins.h"
#include "station/ffmpeg_decoder.h"
#include "test_support.h"

namespace quenda::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeEngine;
using testing::FakeOutput;
using testing::Log;
using testing::RecordingFace;

constexpr int kRate = 44100;
constexpr long kComeBackFrame = 50'000;  // where the counting signal goes on once the station is back

// A station that plays a second of the counting signal and drops, is gone
// (404, as a server between its restarts) until `outage` after the first
// connection, and then plays on from frame kComeBackFrame and holds on.
class ReturningStation {
public:
    explicit ReturningStation(Clock::duration outage) : outage_(outage) {}
    std::string url() const { return server_.url("/live"); }
    int connections() { return server_.connections("/live"); }

private:
    void serve(const quenda::test::HttpServer::Request& r) {
        using quenda::test::HttpServer;
        const bool back = r.connection > 0 && Clock::now() - start_.load() >= outage_;
        if (r.path != "/live" || (r.connection > 0 && !back)) {
            HttpServer::send(r.fd, "HTTP/1.0 404 Not Found\r\n\r\n");
            return;
        }
        if (r.connection == 0) start_ = Clock::now();
        // Once back, three seconds: less would not finish FFmpeg's probe of a
        // WAV stream that goes on.
        const long first = back ? kComeBackFrame : 0;
        if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n" +
                                        quenda::test::wavHeader(kRate, 2) +
                                        quenda::test::rampPcm(first, back ? 3 * kRate : kRate, 2))) {
            return;
        }
        if (back) HttpServer::pause(r.stopping, 60'000);
    }

    const Clock::duration outage_;
    std::atomic<Clock::time_point> start_{Clock::now()};
    quenda::test::HttpServer server_{[this](const quenda::test::HttpServer::Request& r) { serve(r); }};
};

// Decoder settings with every pause and the retry budget shortened in one
// proportion, the longest pause to 200 ms: five minutes become one second,
// and a budget without end stays without end.
station::FfmpegDecoder::Options shortened(station::FfmpegDecoder::Options options) {
    constexpr std::chrono::milliseconds kLongestPause = 200ms;
    const auto shorter = [&](std::chrono::milliseconds d) {
        if (d == station::FfmpegDecoder::kRetryForever) return d;
        return std::max(1ms, d * kLongestPause.count() / options.maxRetryDelay.count());
    };
    options.firstRetryDelay = shorter(options.firstRetryDelay);
    options.retryBudget = shorter(options.retryBudget);
    options.maxRetryDelay = kLongestPause;
    options.connectTimeout = 2s;
    options.stallTimeout = 10s;  // the station, once back, holds on without sending
    return options;
}

TEST(StationOutage, ThePlayerWaitsForAStationThatReturns) {
    // Longer than a recording waits, in the same proportion.
    constexpr auto kOutage = 3s;
    const station::FfmpegDecoder::Options options = shortened(playerDecoderOptions());
    {
        // The renderer, whose decoder keeps the defaults, gives up on it.
        const station::FfmpegDecoder::Options recording = shortened({});
        ASSERT_LT(recording.retryBudget, kOutage);
        ReturningStation station(kOutage);
        station::FfmpegDecoder decoder(recording);
        auto stream = decoder.openUrl(station.url());
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        quenda::test::pullToEnd(*stream, 20s);
        EXPECT_EQ(stream->endReport().kind, station::StreamEnd::Failed) << stream->endReport().reason;
        EXPECT_NE(stream->endReport().reason.find("reconnecting failed"), std::string::npos);
    }

    ReturningStation returning(kOutage);
    const std::vector<Station> stations = {{"Returning", returning.url(), "127.0.0.1 - live"}};
    Log log;
    RecordingFace face(log);
    face.openPicker();
    face.appendTreeItem("Returning", 0);
    face.select(0);
    Exits exits(face);
    FakeOutput output(log);
    FakeEngine* engine = nullptr;
    PlaybackControl control(PlaybackParts{
        .face = face,
        .stations = stations,
        .formatName = "WASAPI FP32",
        .clearSampleMemory = [] {},
        .makeDecoder = [&options] { return std::make_unique<station::FfmpegDecoder>(options); },
        .output = output,
        .makeEngine = [&](EngineHooks hooks) -> std::unique_ptr<PlaybackEngine> {
            auto made = std::make_unique<FakeEngine>(log, std::move(hooks));
            engine = made.get();
            return made;
        },
        .raiseProcessPriority = [] {},
        .exits = exits,
    });
    control.controlPressed(PlayButtonId);
    ASSERT_NE(engine, nullptr) << (face.notices.empty() ? "" : face.notices[0].details);
    ASSERT_NE(engine->source, nullptr);
    engine->kernelBusy = false;

    // Pull as the pump does, ticking as the window does, until the station is
    // back and a second of it has come.
    std::vector<int> frames;  // the counting signal's frame numbers
    std::vector<float> piece(2 * 4096);
    bool noteShown = false;
    Clock::time_point shown{};
    Clock::time_point gone{};
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end && frames.size() < 2u * kRate) {
        const std::int32_t n = engine->source->pull(piece.data(), static_cast<std::uint32_t>(piece.size() * 4));
        ASSERT_GE(n, 0) << "the stream ended";
        for (std::int32_t i = 0; i < n / 8; ++i) frames.push_back(quenda::test::rampIndex(piece[2 * i]));
        control.tick();
        const bool reconnecting = std::find(face.notes.begin(), face.notes.end(), "Reconnecting") != face.notes.end();
        if (reconnecting && !noteShown) {
            noteShown = true;
            shown = Clock::now();
        }
        if (noteShown && !reconnecting && gone == Clock::time_point{}) gone = Clock::now();
    }
    EXPECT_EQ(control.state(), PlaybackControl::State::Playing);
    ASSERT_GE(frames.size(), 2u * kRate);
    frames.resize(2u * kRate);
    // A second from each connection, the gap simply missing.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const long expected = i < kRate ? static_cast<long>(i) : kComeBackFrame + static_cast<long>(i) - kRate;
        ASSERT_EQ(frames[i], expected & 0xffff) << "frame " << i;
    }
    EXPECT_TRUE(noteShown);
    EXPECT_NE(gone, Clock::time_point{}) << "the note stayed after the station was back";
    EXPECT_GE(gone - shown, kOutage - 1s);
    EXPECT_EQ(std::count(face.notes.begin(), face.notes.end(), std::string(StreamEndedText)), 0);
    EXPECT_EQ(engine->source->pull(piece.data(), 0), 0);  // still running
    EXPECT_GT(returning.connections(), 10);  // it kept trying through the outage
    control.closeRequested();
}

}  // namespace
}  // namespace quenda::shell
