#include "shell/playback_control.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "pipeline/settings.h"
#include "shell/display_text.h"
#include "station/address_text.h"

namespace quenda::shell {

std::int64_t kernelHalfLengthFromOptions(const Face& face)
{
    if (face.isOptionSelected(Option26Id)) return 16384;
    if (face.isOptionSelected(Option108Id)) return 4096;
    if (face.isOptionSelected(Option215Id)) return 2048;
    if (face.isOptionSelected(Option431Id)) return 1024;
    if (face.isOptionSelected(Option861Id)) return 512;
    return 256;
}

const Station* findStation(const std::vector<Station>& stations, const std::string& selectedText)
{
    for (const Station& station : stations)
        if (displayText(station.label) == selectedText || displayText(station.title) == selectedText)
            return &station;
    return nullptr;
}

namespace {

// One line on standard error for a failure, whether or not the window tells it too.
void note(const std::string& what, const std::string& reason)
{
    if (reason.empty())
        std::fprintf(stderr, "quenda: %s\n", what.c_str());
    else
        std::fprintf(stderr, "quenda: %s: %s\n", what.c_str(), reason.c_str());
    std::fflush(stderr);
}

}  // namespace

std::string playedReport(std::uint64_t frames, std::int64_t rate, std::uint64_t underruns)
{
    const std::uint64_t seconds = rate > 0 ? frames / static_cast<std::uint64_t>(rate) : 0;
    char time[32];
    std::snprintf(time, sizeof time, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return std::string("played ") + time + ", " + std::to_string(underruns) +
           (underruns == 1 ? " output underrun" : " output underruns");
}

std::string lateHandoffsReport(std::int64_t lateHandoffs)
{
    return std::to_string(lateHandoffs) + (lateHandoffs == 1 ? " late hand-off" : " late hand-offs");
}

PlaybackControl::PlaybackControl(PlaybackParts parts) : parts_(std::move(parts)) {}

PlaybackControl::~PlaybackControl()
{
    // Only reached with playback running when the process did not end through
    // Exits (tests): release in teardown order all the same.
    if (state_ == State::Starting || state_ == State::Playing) parts_.face.stopTicking();
    if (engine_) engine_->stopPump();
    if (outputOpened_) {
        parts_.output.stop(true);
        parts_.output.free();
    }
    if (stream_) stream_->stop();
    stream_.reset();
    engine_.reset();
    decoder_.reset();
}

void PlaybackControl::controlPressed(int id)
{
    if (state_ == State::Picking && id == PlayButtonId) play();
}

void PlaybackControl::closeRequested()
{
    switch (state_) {
    case State::Picking:
        state_ = State::Ended;
        parts_.exits.exitWithMessage(ClosedBeforePlaybackMessage);
        return;
    case State::Starting:
        return;  // dropped: the kernel is still being computed
    case State::Playing:
        engine_->stopPump();
        parts_.output.stop(true);
        teardownAndExit();
        return;
    case State::Ended:
        return;
    }
}

void PlaybackControl::tick()
{
    if (state_ != State::Starting && state_ != State::Playing) return;
    relayProgress();
    pollTitles();
    if (state_ == State::Starting) pollKernel();
    if (state_ == State::Playing) pollDevice();
}

void PlaybackControl::play()
{
    const std::string selectedText = parts_.face.selectedTreeText();
    parts_.clearSampleMemory();
    kernelHalfLength_ = kernelHalfLengthFromOptions(parts_.face);

    const Station* station = findStation(parts_.stations, selectedText);
    if (!station) return;
    url_ = station->url;
    const std::string title = parts_.formatName + " : " + displayText(station->title);

    decoder_ = parts_.makeDecoder();
    decoder_->setNetBufferMilliseconds(PlayerSettings.NetBufferMilliseconds);
    if (url_.empty()) {
        decoder_.reset();
        const PlayFailureNotice notice = playFailureNotice(station->title, url_, {});
        note(noticeLine(notice), {});
        showNotice(notice);
        return;  // still picking
    }
    try {
        stream_ = decoder_->openUrl(url_);
    } catch (const std::system_error& e) {
        // The decoder's network thread could not start; it released the stream.
        endWithoutThreads(e);
        return;
    }
    if (!stream_) {
        const station::OpenFailure failure = decoder_->lastFailure();
        note("cannot open " + station::printableAddress(url_), decoder_->lastError());
        decoder_.reset();
        // Back to the picker, with the reason in a box over it: a desktop
        // listener never sees standard error.
        showNotice(playFailureNotice(station->title, url_, failure));
        return;  // still picking: another station may be tried
    }
    if (!stream_->sampleRate(reportedRate_) || !station::isUsableSampleRate(reportedRate_)) {
        stream_.reset();
        decoder_.reset();
        state_ = State::Ended;
        parts_.exits.exitWithMessage(RateUnreadableMessage);
        return;
    }
    streamRate_ = static_cast<std::int64_t>(reportedRate_);  // toward zero

    parts_.face.enterPlaybackLayout(title);
    state_ = State::Starting;
    nowPlaying_ = NowPlaying(station->title);
    showNowPlaying();

    engine_ = parts_.makeEngine(EngineHooks{
        .progress = [relay = progress_](std::int64_t got, std::int64_t total) { relay->set(got, total); },
        .streamEnded = [relay = progress_] { relay->streamEnded(); },
    });
    try {
        engine_->startPump(*stream_, reportedRate_);
        parts_.raiseProcessPriority();
        engine_->startKernel(kernelHalfLength_);
    } catch (const std::system_error& e) {
        endWithoutThreads(e);
        return;
    }

    // The window keeps serving its events while the kernel is computed;
    // titles arrive from the first read on and are shown once they are heard.
    parts_.face.startTicking(TickMilliseconds);
    pollKernel();
}

void PlaybackControl::pollKernel()
{
    if (state_ != State::Starting || !engine_->readyForOutput()) return;

    try {
        outputOpened_ = parts_.output.init(static_cast<int>(streamRate_ * 2),
                                           static_cast<float>(PlayerSettings.OutputBufferSeconds), 0.0f,
                                           engine_->outputCallback(), engine_->callbackUser());
        if (outputOpened_) parts_.output.start();
    } catch (const std::system_error& e) {
        // The output thread could not start (init released what it opened).
        endWithoutThreads(e);
        return;
    }
    if (!outputOpened_) {
        note("cannot open the output device at " + std::to_string(streamRate_ * 2) + " Hz",
             parts_.output.lastErrorText());
        engine_->stopPump();
        teardownAndExit();
        return;
    }
    // Whether the output thread plays in real time decides how well playback
    // stands a busy machine: the user is told which it got, and why.
    if (const std::string report = parts_.output.threadReport(); !report.empty()) note("output thread", report);
    state_ = State::Playing;
}

void PlaybackControl::pollDevice()
{
    if (deviceLostShown_ || !parts_.output.deviceLost()) return;
    // The device went away (a USB converter unplugged): the strip says so
    // instead of looking as if it played on.
    deviceLostShown_ = true;
    parts_.face.addStripNote(OutputLostText);
    note("the output device was lost", parts_.output.lastErrorText());
}

void PlaybackControl::pollTitles()
{
    nowPlaying_.arrived(stream_->takeTitleChanges());
    // The engine counts the frames handed to the output; those the device
    // still holds (output frames, two for each input frame) are not heard yet.
    const auto queued = static_cast<std::int64_t>(parts_.output.queuedFrames() / 2);
    if (nowPlaying_.played(std::max<std::int64_t>(0, engine_->playedInputFrames() - queued))) showNowPlaying();
}

void PlaybackControl::relayProgress()
{
    if (const auto level = progress_->takeLevel()) parts_.face.setProgress(level->value, level->maximum);
    if (progress_->takeStreamEnded()) parts_.face.addStripNote(StreamEndedText);
}

void PlaybackControl::showNowPlaying()
{
    parts_.face.showNowPlaying(NowPlayingView{
        .title = displayText(nowPlaying_.title()),
        .station = displayText(nowPlaying_.stationTitle()),
        .url = displayText(withoutUserInfo(url_)),
        .track = nowPlaying_.track(),
    });
}

void PlaybackControl::showNotice(const Notice& notice)
{
    // Titles, addresses and the decoder's words as the window shows text.
    parts_.face.showNoticeBox(Notice{
        .heading = displayText(notice.heading),
        .sentence = displayText(notice.sentence),
        .details = displayText(notice.details),
        .address = displayText(notice.address),
    });
}

void PlaybackControl::endWithoutThreads(const std::system_error& error)
{
    // No thread to be had (a process or memory limit): release in teardown
    // order what is open and say so, rather than abort.
    if (state_ == State::Starting) parts_.face.stopTicking();
    if (engine_) engine_->stopPump();
    if (outputOpened_) parts_.output.free();
    outputOpened_ = false;
    if (stream_) stream_->stop();
    stream_.reset();
    decoder_.reset();
    state_ = State::Ended;
    note("cannot start the playback threads", error.what());
    parts_.exits.exitWithMessage(ThreadsUnavailableMessage);
}

void PlaybackControl::teardownAndExit()
{
    // The pump is stopped before the stream goes, the output before the device.
    state_ = State::Ended;
    parts_.face.stopTicking();
    // Gaps are lost audio: the run ends with how long it played, how often
    // the device ran dry and how often a block came late.
    if (outputOpened_)
        note(playedReport(parts_.output.playedFrames(), streamRate_ * 2, parts_.output.underruns()) + ", " +
                 lateHandoffsReport(engine_->lateHandoffs()),
             "");
    parts_.output.free();
    outputOpened_ = false;
    stream_->stop();
    stream_.reset();
    decoder_.reset();
    parts_.exits.exitQuietly();
}

}  // namespace quenda::shell
