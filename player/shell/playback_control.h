// The event loop's side of the player: PLAY, the start of playback, the close
// box in every state, and the teardown.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "station/decoder.h"
#include "output/output.h"
#include "shell/exits.h"
#include "shell/main_window.h"
#include "shell/now_playing.h"
#include "shell/playback_engine.h"
#include "shell/play_failure.h"
#include "shell/playlist.h"

namespace quenda::shell {

// N for the selected option: 16384 for "2.6", 4096 for "10.8", 2048 for
// "21.5", 1024 for "43.1", 512 for "86.1", 256 when none is selected.
std::int64_t kernelHalfLengthFromOptions(const MainWindow& window);

// The first station in file order whose label or title, as the tree shows it,
// is `selectedText`. Compared as the tree's text rather than as bytes: a title
// that is not valid UTF-8 does not come back to its bytes from the tree.
const Station* findStation(const std::vector<Station>& stations, const QString& selectedText);

struct PlaybackParts {
    MainWindow& window;
    const std::vector<Station>& stations;
    std::string formatName;
    std::function<void()> clearSampleMemory;  // the eight buffers, in start-up order
    DecoderFactory makeDecoder;
    output::ExclusiveOutput& output;
    EngineFactory makeEngine;
    std::function<void()> raiseProcessPriority;
    Exits& exits;
    // Tells the listener, over the picker, why a station could not be played.
    PlayFailureNotices& notices;
};

// What the teardown line says about a run: "played 1:02:03, 0 output
// underruns" for `frames` played at `rate` with `underruns` recovered.
std::string playedReport(std::uint64_t frames, std::int64_t rate, std::uint64_t underruns);

class PlaybackControl : public QObject {
    Q_OBJECT

public:
    enum class State {
        Picking,   // until a PLAY gets a stream and its rate
        Starting,  // the kernel is being computed; close requests are dropped
        Playing,   // until the close box
        Ended,     // the process has been ended
    };

    // Listens to the window's presses and close requests. The window must
    // outlive this object.
    explicit PlaybackControl(PlaybackParts parts);
    ~PlaybackControl() override;

    State state() const { return state_; }
    // N as the last PLAY took it from the options.
    std::int64_t kernelHalfLength() const { return kernelHalfLength_; }
    // How often the kernel thread is asked whether it still runs.
    static constexpr int KernelPollMilliseconds = 100;
    // How often a playing output is asked whether its device is still there.
    static constexpr int DevicePollMilliseconds = 250;
    // How often arrived titles and the played position are looked at.
    static constexpr int TitlePollMilliseconds = 100;

    // The title heard now, from PLAY on; and the address in use.
    const NowPlaying& nowPlaying() const { return nowPlaying_; }
    const std::string& url() const { return url_; }

    void onControlPressed(int id);
    void onCloseRequested();

signals:
    // Playback has started (the state left picking) or the heard title changed.
    void nowPlayingChanged();

private:
    void play();
    void pollKernel();
    void pollDevice();
    void pollTitles();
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
    QTimer kernelPoll_;
    QTimer devicePoll_;
    NowPlaying nowPlaying_;
    QTimer titlePoll_;
};

}  // namespace quenda::shell
