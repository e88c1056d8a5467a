/*
 * Plays audio through WASAPI from a dedicated device thread that owns the COM audio system, the
 * open stream and the feeder. The public methods only exchange requests with that thread through
 * phase_, playRequested_, closing_ and keepPlaying_, guarded by mutex_ and signalled on changed_.
 * init starts the thread and blocks until it reports Idle or Failed; start asks it to play and
 * waits for Playing or a refusal; stop and free wait for it to go Idle or exit. When the device is
 * lost while playing, the thread releases the stream, rides out the gap, reopens it and records
 * Lost and Back events.
 */
#include "output/wasapi/wasapi_output.h"

#include <algorithm>
#include <optional>

#include "output/wasapi/feeding.h"

namespace quenda::output {

using wasapi::Answer;
using wasapi::Failure;

// Delegates with wasapi::openWindowsAudio; the other constructor accepts any opener, which both
// checkFormat and the device thread call.
WasapiOutput::WasapiOutput() : WasapiOutput(&wasapi::openWindowsAudio) {}

WasapiOutput::WasapiOutput(wasapi::AudioSystemOpener openSystem) : openSystem_(std::move(openSystem)) {}

// free stops any playback with discard and joins the device thread before members go.
WasapiOutput::~WasapiOutput() { free(); }

void WasapiOutput::fail(const Failure& failure) {
    lastError_ = failure.code;
    lastErrorText_ = failure.text;
}

void WasapiOutput::succeed() {
    lastError_ = ErrorNone;
    lastErrorText_.clear();
}

std::string WasapiOutput::lastErrorText() const {
    // With no error of its own recorded, a lost device's reason is reported instead, read under
    // lostMutex_ because the device thread writes it.
    if (lastErrorText_.empty() && deviceLost()) {
        const std::lock_guard lock(lostMutex_);
        return lostReason_;
    }
    return lastErrorText_;
}

int WasapiOutput::checkFormat(int rate, int channels) {
    // A wrong channel count or a non-positive rate is refused without opening anything.
    if (channels != wasapi::kChannels || rate <= 0) {
        fail({ErrorFormat, "the output plays stereo at a positive rate, not " + std::to_string(channels) +
                               " channels at " + std::to_string(rate) + " Hz"});
        return FormatUnsupported;
    }
    // COM for the probe alone, on the calling thread.
    Answer answer;
    // This system lives only for the probe and is released when checkFormat returns.
    const std::unique_ptr<wasapi::AudioSystem> system = openSystem_(answer);
    if (!system) {
        fail(wasapi::failureOf(answer, ErrorNotAvailable));
        return FormatUnsupported;
    }
    Failure failure;
    const int code = wasapi::probeFormat(*system, rate, failure);
    // Only FormatUnsupported records a failure; any other code from probeFormat is passed back as
    // a success.
    if (code == FormatUnsupported) {
        fail(failure);
    } else {
        succeed();
    }
    return code;
}

bool WasapiOutput::init(int rate, float bufferSeconds, float, OutputCallback callback, void* user) {
    // Closing first means a second init joins the previous thread and releases its stream before
    // any state is reset.
    free();
    if (rate <= 0 || callback == nullptr) {
        fail({ErrorFormat, "init: no rate or no callback"});
        return false;
    }
    callback_ = callback;
    user_ = user;
    // Counters, lost state and queued events from an earlier session are cleared before the new
    // thread can touch them.
    counts_.reset();
    discardedFrames_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
    threadReport_.clear();
    {
        const std::lock_guard lock(lostMutex_);
        lostReason_.clear();
    }
    deviceLost_.store(false, std::memory_order_release);
    events_.take();
    {
        const std::lock_guard lock(mutex_);
        phase_ = Phase::Opening;
        closing_ = false;
        playRequested_ = false;
        threadFailure_ = {};
    }
    // No thread to be had throws, with nothing opened yet.
    thread_ = system::Thread([this, rate, bufferSeconds](std::stop_token) {
        deviceThread(rate, static_cast<double>(bufferSeconds));
    });
    std::unique_lock lock(mutex_);
    // Blocks until deviceThread leaves Opening: Idle with threadOpened_ filled, or Failed with
    // threadFailure_ set.
    changed_.wait(lock, [this] { return phase_ != Phase::Opening; });
    // The thread returns right after reporting Failed, so it is joined and the callback forgotten,
    // leaving the object Closed as before init.
    if (phase_ == Phase::Failed) {
        const Failure failure = threadFailure_;
        phase_ = Phase::Closed;
        lock.unlock();
        thread_.join();
        callback_ = nullptr;
        user_ = nullptr;
        fail(failure);
        return false;
    }
    // Read under mutex_, the same lock the thread held while writing threadOpened_.
    opened_ = threadOpened_;
    succeed();
    return true;
}

namespace {

// How an opened stream is described when the device comes back.
std::string describeStream(const wasapi::OpenStream& stream) {
    // Gives text such as "<format name>, event-driven, 960-frame buffer at 48000 Hz".
    return std::string(stream.format.name) + ", " + (stream.eventDriven ? "event-driven" : "polled") + ", " +
           std::to_string(stream.bufferFrames) + "-frame buffer at " +
           std::to_string(stream.format.wave.Format.nSamplesPerSec) + " Hz";
}

}  // namespace

void WasapiOutput::deviceThread(int rate, double bufferSeconds) {
    // The system first, so that it goes last: COM ends on this thread after
    // every object made through it.
    Answer answer;
    const std::unique_ptr<wasapi::AudioSystem> audio = openSystem_(answer);
    Failure failure;
    std::optional<wasapi::OpenStream> stream;
    if (!audio) {
        failure = wasapi::failureOf(answer, ErrorNotAvailable);
    } else {
        stream = wasapi::openStream(*audio, rate, bufferSeconds, failure);
    }
    std::unique_lock lock(mutex_);
    // A failed open ends the thread at once; init wakes on Failed and joins it.
    if (!stream) {
        threadFailure_ = failure;
        phase_ = Phase::Failed;
        changed_.notify_all();
        return;
    }
    // Refused levels are ignored (the thread plays at its own); under Wine
    // both are granted and change nothing. The user is told which it got.
    const bool timeCritical = system::setCurrentThreadPriority(system::ThreadPriority::TimeCritical);
    const wasapi::ProAudioThread proAudio;
    threadReport_ = std::string(timeCritical ? "time-critical priority" : "normal priority (time-critical refused)") +
                    (proAudio.registered() ? ", a \"Pro Audio\" thread of the multimedia class scheduler"
                                           : ", not taken by the multimedia class scheduler (AvSetMmThreadCharacteristics: error " +
                                                 std::to_string(proAudio.error()) + ")");
    // Kept in an optional so feedAndRecover can rebuild it around a reopened stream.
    std::optional<wasapi::Feeder> feeder;
    feeder.emplace(*stream, callback_, user_, counts_, settings_);

    threadOpened_ = Opened{stream->format.code, stream->eventDriven, stream->bufferFrames, stream->periodFrames};
    openedFormat_.store(stream->format.code, std::memory_order_relaxed);
    // Idle plus the notify releases init's wait.
    phase_ = Phase::Idle;
    changed_.notify_all();

    for (;;) {
        // Sleeps until start sets playRequested_ or free sets closing_.
        changed_.wait(lock, [this] { return playRequested_ || closing_; });
        if (closing_) break;
        lock.unlock();
        Failure why;
        // A device lost and not back when playback was stopped cannot start.
        bool started = false;
        if (!stream) {
            const std::lock_guard lost(lostMutex_);
            why = Failure{ErrorDevice, lostReason_};
        } else {
            started = feeder->begin(why);
        }
        if (started) {
            const std::lock_guard playing(mutex_);
            phase_ = Phase::Playing;
            changed_.notify_all();
        }
        // open is false when start was refused or the device stayed lost; only a stream that
        // stayed open is drained, and only when stop did not ask to discard.
        const bool open = started && feedAndRecover(*audio, stream, feeder, rate, bufferSeconds);
        lock.lock();
        if (open && !discard_) {
            lock.unlock();
            feeder->drain();
            lock.lock();
        }
        if (stream) {
            stream->client->stop();
            // What the device holds is dropped when asked, and always after
            // a refused start: a spent buffer is not played again on the
            // next start.
            if (!open || discard_) {
                UINT32 held = 0;
                // padding reports frames still held by the device; they are counted as discarded
                // before reset empties the buffer.
                if (stream->client->padding(held).ok()) discardedFrames_.fetch_add(held, std::memory_order_relaxed);
                stream->client->reset();
            }
        }
        // Nothing stays queued once the stream is stopped, so playedFrames does not count it.
        counts_.queued.store(0, std::memory_order_relaxed);
        // A refused start leaves its reason for start(), which wakes when playRequested_ is
        // cleared below.
        if (!started) threadFailure_ = why;
        playRequested_ = false;
        phase_ = Phase::Idle;
        changed_.notify_all();
    }
    // The clients go before the system.
    feeder.reset();
    stream.reset();
}

bool WasapiOutput::feedAndRecover(wasapi::AudioSystem& audio, std::optional<wasapi::OpenStream>& stream,
                                  std::optional<wasapi::Feeder>& feeder, int rate, double bufferSeconds) {
    for (;;) {
        Failure why;
        // True from keepFed ends feeding with the stream open; false carries a failure in why and
        // is handled as a lost device.
        if (feeder->keepFed(keepPlaying_, why)) return true;
        // Lost, or lost again on the way back before it played.
        for (;;) {
            giveUp(stream, feeder, why);
            Failure attempt;
            // rideOut keeps the callback serviced while reopen tries a new stream into the
            // caller's optional; it returns false when stopping reports a stop, leaving stream
            // empty.
            const bool back = rideOut(settings_, Gap{
                                                     .callback = callback_,
                                                     .user = user_,
                                                     .rate = rate,
                                                     .reopen =
                                                         [&] {
                                                             stream = wasapi::openStream(audio, rate, bufferSeconds,
                                                                                         attempt);
                                                             return stream.has_value();
                                                         },
                                                     .stopping =
                                                         [this] {
                                                             return !keepPlaying_.load(std::memory_order_acquire);
                                                         },
                                                     .dropped = &dropped_,
                                                 });
            if (!back) return false;
            // The format may differ (another converter): the conversion is
            // the new stream's.
            feeder.emplace(*stream, callback_, user_, counts_, settings_);
            // A begin that fails on the new stream is treated as another loss and goes round
            // giveUp again.
            if (feeder->begin(why)) break;
        }
        // Only a stream that has begun clears the lost flag and records the Back event.
        openedFormat_.store(stream->format.code, std::memory_order_relaxed);
        deviceLost_.store(false, std::memory_order_release);
        events_.record(DeviceEvent::Kind::Back, describeStream(*stream));
    }
}

void WasapiOutput::giveUp(std::optional<wasapi::OpenStream>& stream, std::optional<wasapi::Feeder>& feeder,
                          const Failure& why) {
    // Taken from the callback and never handed on, or handed to a device that
    // went away with them unplayed.
    if (feeder) dropped_.fetch_add(feeder->pendingFrames(), std::memory_order_relaxed);
    // Frames still queued to the lost device are moved into the discarded count so playedFrames
    // excludes them.
    discardedFrames_.fetch_add(counts_.queued.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    // Released at once: an exclusive client holds the device until then.
    if (stream) stream->client->stop();
    feeder.reset();
    stream.reset();
    openedFormat_.store(FormatUnsupported, std::memory_order_relaxed);
    // Only the first loss of a gap stores its reason and records Lost; a failure while reopening
    // keeps the first reason until Back clears deviceLost_.
    if (deviceLost_.load(std::memory_order_acquire)) return;
    {
        const std::lock_guard lock(lostMutex_);
        lostReason_ = why.text;
    }
    deviceLost_.store(true, std::memory_order_release);
    events_.record(DeviceEvent::Kind::Lost, why.text);
}

bool WasapiOutput::start() {
    std::unique_lock lock(mutex_);
    // Before init succeeds or after free there is no thread to ask.
    if (phase_ != Phase::Idle && phase_ != Phase::Playing) {
        lock.unlock();
        fail({ErrorDriverInit, "start: the device is not open"});
        return false;
    }
    // Already Playing means nothing is sent and the call succeeds.
    if (phase_ == Phase::Idle) {
        threadFailure_ = {};
        keepPlaying_.store(true, std::memory_order_release);
        playRequested_ = true;
        changed_.notify_all();
        // Wakes on Playing, or on the thread clearing playRequested_ after a refused begin, whose
        // reason is in threadFailure_.
        changed_.wait(lock, [this] { return phase_ == Phase::Playing || !playRequested_; });
    }
    if (phase_ != Phase::Playing) {
        const Failure failure = threadFailure_;
        lock.unlock();
        fail(failure);
        return false;
    }
    lock.unlock();
    succeed();
    return true;
}

void WasapiOutput::stop(bool discard) {
    std::unique_lock lock(mutex_);
    // Without a pending play request there is nothing to stop and the call returns at once.
    if (!playRequested_) return;
    discard_ = discard;
    // keepPlaying_ is what the feeding loop and rideOut's stopping check watch; the wait lasts
    // until the thread has drained or discarded and gone Idle.
    keepPlaying_.store(false, std::memory_order_release);
    changed_.wait(lock, [this] { return !playRequested_; });
}

void WasapiOutput::free() {
    // Discarding stop, so whatever the device still holds is dropped rather than drained.
    stop(true);
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    // After closing_ the thread leaves its loop, releasing feeder and stream before the audio
    // system and COM.
    thread_.join();
    const std::lock_guard lock(mutex_);
    phase_ = Phase::Closed;
    callback_ = nullptr;
    user_ = nullptr;
    opened_ = {};
    openedFormat_.store(FormatUnsupported, std::memory_order_relaxed);
}

std::uint64_t WasapiOutput::playedFrames() const {
    const std::uint64_t handed = counts_.handed.load(std::memory_order_relaxed);
    // Clamped at zero: 48000 handed and 1024 discarded gives 46976, while 50000 discarded gives 0
    // instead of wrapping.
    return handed - std::min(handed, discardedFrames_.load(std::memory_order_relaxed));
}

}  // namespace quenda::output
