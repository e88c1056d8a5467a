#include "shell/playback_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "pipeline/settings.h"
#include "shell/display_text.h"
#include "shell/output_failure.h"
#include "shell/startup.h"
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
    return ", " + std::to_string(lateHandoffs) + (lateHandoffs == 1 ? " late hand-off" : " late hand-offs");
}

std::string droppedReport(std::uint64_t droppedFrames)
{
    return ", " + std::to_string(droppedFrames) + (droppedFrames == 1 ? " frame" : " frames") +
           " dropped while the output device was gone";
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
    pollReconnection();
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
    stationTitle_ = displayText(station->title);
    titleFormat_ = parts_.formatName;
    const std::string title = titleFormat_ + " : " + stationTitle_;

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
    // Which of the station's offers plays (an HLS master's variant).
    if (const std::string chosen = stream_->openingNote(); !chosen.empty()) note(chosen, {});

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
    if (!startOutput()) return;
    // Whether the output thread plays in real time decides how well playback
    // stands a busy machine: the user is told which it got, and why.
    if (const std::string report = parts_.output.threadReport(); !report.empty()) note("output thread", report);
    showOpenedFormat();
    state_ = State::Playing;
}

bool PlaybackControl::startOutput()
{
    bool started = false;
    try {
        outputOpened_ = parts_.output.init(static_cast<int>(streamRate_ * 2),
                                           static_cast<float>(PlayerSettings.OutputBufferSeconds), 0.0f,
                                           engine_->outputCallback(), engine_->callbackUser());
        // A device that opens and will not start is a failure too, not a
        // silent "playing" strip with the device held.
        started = outputOpened_ && parts_.output.start();
    } catch (const std::system_error& e) {
        // The output thread could not start (init released what it opened).
        endWithoutThreads(e);
        return false;
    }
    if (started) return true;
    outputRefused(outputOpened_);
    return false;
}

void PlaybackControl::outputRefused(bool opened)
{
    const std::string reason = parts_.output.lastErrorText();
    const int code = parts_.output.lastError();
    note(std::string(opened ? "cannot start" : "cannot open") + " the output device at " +
             std::to_string(streamRate_ * 2) + " Hz",
         reason);
    // Everything this PLAY started ends before the picker is back: the pump
    // and kernel threads, the output, the station's connection.
    parts_.face.stopTicking();
    engine_->stopPump();
    parts_.output.free();
    outputOpened_ = false;
    stream_->stop();
    stream_.reset();
    decoder_.reset();
    engine_.reset();
    progress_ = std::make_shared<ProgressRelay>();
    deviceLostShown_ = false;
    state_ = State::Picking;
    // Back at the picker, with the reason in a box over it: a desktop listener
    // never sees standard error, and may switch the converter on, or close the
    // program that holds it, and press PLAY again.
    parts_.face.leavePlaybackLayout();
    showNotice(outputFailureNotice(stationTitle_, streamRate_ * 2, code, reason, opened));
}

void PlaybackControl::showOpenedFormat()
{
    const std::string opened = formatName(parts_.output.openedFormat());
    if (opened.empty() || opened == titleFormat_) return;
    titleFormat_ = opened;
    parts_.face.setStripTitle(titleFormat_ + " : " + stationTitle_);
}

void PlaybackControl::pollDevice()
{
    for (const output::DeviceEvent& event : parts_.output.takeDeviceEvents()) {
        if (event.kind == output::DeviceEvent::Kind::Lost) {
            lostAt_ = event.at;
            note("the output device was lost", event.text);
            continue;
        }
        char after[32];
        std::snprintf(after, sizeof after, "%.1f s", std::chrono::duration<double>(event.at - lostAt_).count());
        note(std::string("the output device is back after ") + after, event.text);
        // Another converter may have come back in another format.
        showOpenedFormat();
    }
    // The strip says so while the device is gone (a USB converter unplugged)
    // instead of looking as if it played on.
    const bool lost = parts_.output.deviceLost();
    if (lost == deviceLostShown_) return;
    deviceLostShown_ = lost;
    if (lost) {
        parts_.face.addStripNote(OutputLostText);
    } else {
        parts_.face.removeStripNote(OutputLostText);
    }
}

void PlaybackControl::pollTitles()
{
    nowPlaying_.arrived(stream_->takeTitleChanges());
    // The engine counts the frames handed to the output; those the device
    // still holds (output frames, two for each input frame) are not heard yet.
    const auto queued = static_cast<std::int64_t>(parts_.output.queuedFrames() / 2);
    if (nowPlaying_.played(std::max<std::int64_t>(0, engine_->playedInputFrames() - queued))) showNowPlaying();
}

void PlaybackControl::pollReconnection()
{
    for (const station::ReconnectEvent& event : stream_->takeReconnectEvents()) reconnectionStep(event);
}

void PlaybackControl::reconnectionStep(const station::ReconnectEvent& event)
{
    // The station dropped: the blocks go on at their pace, with silence once
    // the buffered audio is played, and the strip says why until the station
    // is back. Standard error tells the drop and its end, not every attempt:
    // the player waits for as long as the window is open.
    using Kind = station::ReconnectEvent::Kind;
    const std::string after = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(event.sinceDrop).count()) +
                              " s after the drop";
    switch (event.kind) {
    case Kind::Dropped:
        if (reconnectingShown_) return;
        reconnectingShown_ = true;
        parts_.face.addStripNote(ReconnectingText);
        note("the station dropped (" + event.reason + "); reconnecting", {});
        return;
    case Kind::Attempt:
    case Kind::Failed:
        return;
    case Kind::Reconnected:
        note("reconnected at attempt " + std::to_string(event.attempt) + ", " + after, event.reason);
        break;
    case Kind::GaveUp:
        note("gave up reconnecting, " + after, event.reason);
        break;
    }
    reconnectingShown_ = false;
    parts_.face.removeStripNote(ReconnectingText);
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
        note(playedReport(parts_.output.playedFrames(), streamRate_ * 2, parts_.output.underruns()) +
                 lateHandoffsReport(engine_->lateHandoffs()) + droppedReport(parts_.output.droppedFrames()),
             "");
    parts_.output.free();
    outputOpened_ = false;
    stream_->stop();
    stream_.reset();
    decoder_.reset();
    parts_.exits.exitQuietly();
}

}  // namespace quenda::shell
