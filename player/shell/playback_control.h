// The event loop's side of the player: PLAY, the start of playback, the close
// box in every state, and the teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "station/decoder.h"
#include "output/output.h"
#include "shell/exits.h"
#include "shell/face.h"
#include "shell/now_playing.h"
#include "shell/playback_engine.h"
#include "shell/play_failure.h"
#include "shell/playlist.h"
#include "shell/progress_relay.h"

namespace quenda::shell {

// N for the selected option: 16384 for "2.6", 4096 for "10.8", 2048 for
// "21.5", 1024 for "43.1", 512 for "86.1", 256 when none is selected.
std::int64_t kernelHalfLengthFromOptions(const Face& face);

// The first station in file order whose label or title, as the tree shows it
// (displayText), is `selectedText`. Compared as the tree's text rather than as
// bytes: a title that is not valid UTF-8 does not come back to its bytes from the tree.
const Station* findStation(const std::vector<Station>& stations, const std::string& selectedText);

struct PlaybackParts {
    Face& face;
    const std::vector<Station>& stations;
    std::string formatName;
    std::function<void()> clearSampleMemory;  // the eight buffers, in start-up order
    DecoderFactory makeDecoder;
    output::ExclusiveOutput& output;
    EngineFactory makeEngine;
    std::function<void()> raiseProcessPriority;
    Exits& exits;
};

// What the teardown line says about a run: "played 1:02:03, 0 output
// underruns" for `frames` played at `rate` with `underruns` recovered.
std::string playedReport(std::uint64_t frames, std::int64_t rate, std::uint64_t underruns);
// The counts the teardown line goes on with: late hand-offs (the output
// played silence while it waited for a block), ", 0 late hand-offs"; and
// ", 0 frames dropped while the output device was gone".
std::string lateHandoffsReport(std::int64_t lateHandoffs);
std::string droppedReport(std::uint64_t droppedFrames);

class PlaybackControl : public FaceEvents {
public:
    enum class State {
        Picking,   // until a PLAY gets a stream and its rate
        Starting,  // until the output may start (the kernel is computed, the stream's
                   // first seconds arrive); close requests are dropped
        Playing,   // until the close box
        Ended,     // the process has been ended
    };

    explicit PlaybackControl(PlaybackParts parts);
    ~PlaybackControl();

    State state() const { return state_; }
    // N as the last PLAY took it from the options.
    std::int64_t kernelHalfLength() const { return kernelHalfLength_; }
    // From PLAY on, the face ticks this often: the engine is asked whether
    // the output may start, the output whether its device is still there,
    // arrived titles, the steps of reconnecting a station that dropped and
    // the played position are looked at, and the pump's progress is shown.
    static constexpr int TickMilliseconds = 100;

    // The title heard now, from PLAY on; and the address in use.
    const NowPlaying& nowPlaying() const { return nowPlaying_; }
    const std::string& url() const { return url_; }

    void controlPressed(int id) override;
    void closeRequested() override;
    void tick() override;

private:
    void play();
    void pollKernel();
    // Opens and starts the output for the kernel just computed; false when
    // it cannot be had (the listener has been told, and is picking again).
    bool startOutput();
    // The output could not be opened or started: everything started for this
    // PLAY ends, the picker is back, and a box over it says why.
    void outputRefused(bool started);
    // The strip's title names the format the device was opened in.
    void showOpenedFormat();
    void pollDevice();
    void pollTitles();
    void pollReconnection();
    void reconnectionStep(const station::ReconnectEvent& event);
    void relayProgress();
    void showNowPlaying();
    void showNotice(const Notice& notice);
    void teardownAndExit();
    // A thread the playback needs could not be started: the final message.
    void endWithoutThreads(const std::system_error& error);

    PlaybackParts parts_;
    State state_ = State::Picking;
    std::int64_t kernelHalfLength_ = 0;
    std::string url_;
    float reportedRate_ = 0;
    std::int64_t streamRate_ = 0;
    std::unique_ptr<station::StreamDecoder> decoder_;
    std::unique_ptr<station::AudioStream> stream_;
    std::unique_ptr<PlaybackEngine> engine_;
    bool outputOpened_ = false;
    bool deviceLostShown_ = false;
    bool reconnectingShown_ = false;
    // The station's title as the strip shows it, after the format's name.
    std::string stationTitle_;
    std::string titleFormat_;
    // When the device went, for the line on its return.
    std::chrono::steady_clock::time_point lostAt_{};
    NowPlaying nowPlaying_;
    // Reports from the pump thread; outlives the engine that reports into it.
    std::shared_ptr<ProgressRelay> progress_ = std::make_shared<ProgressRelay>();
};

}  // namespace quenda::shell
