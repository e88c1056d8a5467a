#include "output/alsa/alsa_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quenda::output {
namespace {

constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
// How long the output thread sleeps on the device before it looks at its stop
// request again.
constexpr int kWaitMilliseconds = 100;

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFreer {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFreer {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

// What an open failure means for the player: each ALSA error names its cause.
struct OpenErrorRow {
    int alsaError;  // negated errno, as ALSA returns it
    int code;
};
constexpr OpenErrorRow kOpenErrors[] = {
    {-ENOENT, ErrorDevice},     // no such device node, or a name no configuration defines
    {-ENODEV, ErrorDevice},     // the card went away (a converter unplugged or off)
    {-ENXIO, ErrorDevice},      // a device node with no driver behind it
    {-EBUSY, ErrorBusy},        // another program has the device open
    {-EAGAIN, ErrorBusy},       // the same, as some drivers say it to a non-blocking open
    {-EACCES, ErrorDriverInit}, // the device is there but this user may not open it
    {-EPERM, ErrorDriverInit},  // likewise
};
// Anything else: the device is there but its driver (or plugin) cannot start.
constexpr int kOtherOpenError = ErrorDriverInit;

int openErrorCode(int alsaError) {
    for (const OpenErrorRow& row : kOpenErrors)
        if (row.alsaError == alsaError) return row.code;
    return kOtherOpenError;
}

// Gives a reserved card back when an open or a probe ends early: the device
// is closed first (declared after this guard), then the reservation goes.
class ReservationGuard {
public:
    explicit ReservationGuard(std::function<void()> release) : release_(std::move(release)) {}
    ~ReservationGuard() {
        if (release_) release_();
    }
    ReservationGuard(const ReservationGuard&) = delete;
    ReservationGuard& operator=(const ReservationGuard&) = delete;
    void keep() { release_ = nullptr; }

private:
    std::function<void()> release_;
};

// The probe's order: the richest format first.
struct ProbeFormat {
    snd_pcm_format_t format;
    FormatCode code;
};
constexpr ProbeFormat kProbeOrder[] = {
    {SND_PCM_FORMAT_FLOAT, FormatFloat32}, {SND_PCM_FORMAT_S32, FormatInt32},
    {SND_PCM_FORMAT_S24, FormatInt24},     {SND_PCM_FORMAT_S24_3LE, FormatInt24},
    {SND_PCM_FORMAT_S16, FormatInt16},     {SND_PCM_FORMAT_S8, FormatInt8},
    {SND_PCM_FORMAT_U8, FormatInt8},
};

// The device buffer. The player's setting (16 ms) is the least the output
// asks for: a block is 90 s long and the first one is heard a whole block
// after the start, so a longer device buffer costs the listener nothing,
// while a short one empties whenever the output thread is kept off the CPU
// for longer than it holds. On the shared two-core machines this was measured
// on, with builds running beside the player, an output thread without real
// time was held off for 0.2 s and more now and then, once for about 0.6 s in
// ten minutes: 16 ms underran hundreds of times a minute, 50 ms to 500 ms a
// few times in minutes. Two seconds leave room for stalls more than twice
// that long (see the README's soak figures). A card whose buffer holds less
// plays with the largest it has.
constexpr float kHeldBufferSeconds = 2.0f;
// Periods per buffer: the thread refills a quarter of the buffer at a time,
// so the buffer never holds less than three quarters of it while the thread
// keeps up, and the thread wakes only twice a second.
constexpr unsigned kPeriodsPerBuffer = 4;

// ALSA prints its errors to stderr; the reasons reach lastErrorText() instead.
void silentErrors(const char*, int, const char*, int, const char*, ...) {}

const char* formatWords(int code) {
    switch (code) {
        case FormatFloat32: return "32-bit float";
        case FormatInt32: return "32-bit integer";
        case FormatInt24: return "24-bit integer";
        case FormatInt16: return "16-bit integer";
        case FormatInt8: return "8-bit integer";
        default: return "its own format";
    }
}

std::string seconds(std::chrono::duration<double> d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", d.count());
    return text;
}

}  // namespace

AlsaOutput::AlsaOutput(std::string hwDevice, std::string plugDevice)
    : AlsaOutput(
          [hw = std::move(hwDevice), plug = std::move(plugDevice)] {
              return CardChoice{.card = -1, .hwDevice = hw, .plugDevice = plug, .origin = {}};
          },
          nullptr) {}

AlsaOutput::AlsaOutput(std::function<CardChoice()> chooseCard, std::unique_ptr<CardReservation> reservation)
    : chooseCard_(std::move(chooseCard)), reservation_(std::move(reservation)) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silentErrors); });
    if (reservation_) reservation_->setTakenOverHandler([this](const std::string& by) { loseCard(by); });
}

AlsaOutput::~AlsaOutput() { free(); }

AlsaOutput::Failure AlsaOutput::failureOf(int code, const std::string& call, int alsaError) {
    return Failure{code, call + ": " + snd_strerror(alsaError)};
}

void AlsaOutput::fail(const Failure& failure) {
    lastError_ = failure.code;
    lastErrorText_ = failure.text;
}

std::string AlsaOutput::lastErrorText() const {
    if (lastErrorText_.empty() && deviceLost()) {
        const std::lock_guard lock(lostMutex_);
        return lostReason_;
    }
    return lastErrorText_;
}

void AlsaOutput::succeed() {
    lastError_ = ErrorNone;
    lastErrorText_.clear();
}

bool AlsaOutput::reserveCard(Failure& failure) {
    // ALSA's configuration is read afresh: the user (or a test) may have
    // changed which card the default names stand for since the last open.
    if (const int err = snd_config_update(); err < 0) {
        where_.clear();
        failure = failureOf(ErrorNotAvailable, "snd_config_update", err);
        return false;
    }
    card_ = chooseCard_();
    where_ = card_.card >= 0 ? "card " + std::to_string(card_.card) + " (" + card_.origin + "): " : "";
    holder_.clear();
    if (!reservation_ || card_.card < 0) return true;
    const CardReservation::Outcome outcome = reservation_->acquire(card_.card);
    if (!outcome.mayOpen) {
        failure = Failure{ErrorBusy, where_ +
                                         (outcome.holder.empty() ? std::string("held by another program")
                                                                 : "held by \"" + outcome.holder + "\"") +
                                         ", which would not let go: " + outcome.reason};
        return false;
    }
    holder_ = outcome.holder;
    reserved_ = true;
    return true;
}

snd_pcm_t* AlsaOutput::openPcm(const std::string& name, Failure& failure) {
    // Non-blocking, so that the output thread waits with a time limit and a
    // stop request is seen even when the device stalls.
    snd_pcm_t* raw = nullptr;
    if (const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0) {
        failure = failureOf(openErrorCode(err), where_ + "snd_pcm_open " + name, err);
        if (!holder_.empty()) failure.text += " (lent by \"" + holder_ + "\")";
        return nullptr;
    }
    return raw;
}

void AlsaOutput::releaseCard() {
    if (!reserved_) return;
    reserved_ = false;
    reservation_->release();
}

void AlsaOutput::loseCard(const std::string& by) {
    // The name is no longer the player's: only the card is left to close.
    if (threadRunning_) {
        // The output thread owns the card while it plays, and closes it
        // within one wait.
        {
            const std::lock_guard lock(lostMutex_);
            takenBy_ = by;
        }
        takenOver_.store(true, std::memory_order_release);
        return;
    }
    loseDevice("taken over by another program (" + by + " lost)");
}

int AlsaOutput::nativeFormat(snd_pcm_t* pcm, int rate, int channels, Failure& failure) {
    int err = 0;
    snd_pcm_hw_params_t* params = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&params)) < 0) {
        failure = failureOf(ErrorNotAvailable, where_ + "snd_pcm_hw_params_malloc", err);
        return FormatUnsupported;
    }
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> owner(params);
    if ((err = snd_pcm_hw_params_any(pcm, params)) < 0) {
        failure = failureOf(ErrorDriverInit, where_ + "snd_pcm_hw_params_any " + card_.hwDevice, err);
        return FormatUnsupported;
    }
    if (channels <= 0 || (err = snd_pcm_hw_params_set_channels(pcm, params, static_cast<unsigned>(channels))) < 0) {
        failure = failureOf(ErrorFormat, where_ + "snd_pcm_hw_params_set_channels", channels <= 0 ? -EINVAL : err);
        return FormatUnsupported;
    }
    if (rate <= 0 || (err = snd_pcm_hw_params_set_rate(pcm, params, static_cast<unsigned>(rate), 0)) < 0) {
        failure = failureOf(ErrorFormat, where_ + "snd_pcm_hw_params_set_rate " + std::to_string(rate),
                            rate <= 0 ? -EINVAL : err);
        return FormatUnsupported;
    }
    for (const ProbeFormat& probe : kProbeOrder)
        if (snd_pcm_hw_params_test_format(pcm, params, probe.format) == 0) return probe.code;
    failure = failureOf(ErrorFormat, where_ + "snd_pcm_hw_params_test_format", -EINVAL);
    return FormatUnsupported;
}

int AlsaOutput::checkFormat(int rate, int channels) {
    // The card goes back to its holder once the probe has closed it.
    ReservationGuard guard([this] { releaseCard(); });
    Failure failure;
    if (!reserveCard(failure)) {
        fail(failure);
        return FormatUnsupported;
    }
    const PcmPtr pcm(openPcm(card_.hwDevice, failure));
    if (!pcm) {
        fail(failure);
        return FormatUnsupported;
    }
    const int code = nativeFormat(pcm.get(), rate, channels, failure);
    if (code == FormatUnsupported) {
        fail(failure);
    } else {
        succeed();
    }
    return code;
}

bool AlsaOutput::setUpPlayback(snd_pcm_t* raw, Failure& failure) {
    int err = 0;
    snd_pcm_hw_params_t* hw = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
        failure = failureOf(ErrorNotAvailable, where_ + "snd_pcm_hw_params_malloc", err);
        return false;
    }
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> hwOwner(hw);
    auto refuse = [&](const char* call, int code) {
        failure = failureOf(code, where_ + call + " " + card_.plugDevice, err);
        return false;
    };
    if ((err = snd_pcm_hw_params_any(raw, hw)) < 0) return refuse("snd_pcm_hw_params_any", ErrorDriverInit);
    // Exclusive means the card runs at the player's rate: no resampling.
    if ((err = snd_pcm_hw_params_set_rate_resample(raw, hw, 0)) < 0)
        return refuse("snd_pcm_hw_params_set_rate_resample", ErrorDriverInit);
    if ((err = snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return refuse("snd_pcm_hw_params_set_access", ErrorFormat);
    if ((err = snd_pcm_hw_params_set_format(raw, hw, SND_PCM_FORMAT_FLOAT)) < 0)
        return refuse("snd_pcm_hw_params_set_format", ErrorFormat);
    if ((err = snd_pcm_hw_params_set_channels(raw, hw, kChannels)) < 0)
        return refuse("snd_pcm_hw_params_set_channels", ErrorFormat);
    if (rate_ <= 0) {
        err = -EINVAL;
        return refuse("snd_pcm_hw_params_set_rate", ErrorFormat);
    }
    if ((err = snd_pcm_hw_params_set_rate(raw, hw, static_cast<unsigned>(rate_), 0)) < 0)
        return refuse("snd_pcm_hw_params_set_rate", ErrorFormat);
    // At least two periods in the buffer, so that one is filled while the
    // other plays.
    unsigned periods = 2;
    snd_pcm_hw_params_set_periods_min(raw, hw, &periods, nullptr);
    // The nearest the card offers: a card whose buffer cannot hold that much
    // plays with the largest it has.
    unsigned bufferUs = static_cast<unsigned>(std::max(bufferSeconds_, kHeldBufferSeconds) * 1e6f);
    if ((err = snd_pcm_hw_params_set_buffer_time_near(raw, hw, &bufferUs, nullptr)) < 0)
        return refuse("snd_pcm_hw_params_set_buffer_time_near", ErrorFormat);
    unsigned periodUs =
        periodSeconds_ > 0 ? static_cast<unsigned>(periodSeconds_ * 1e6f) : bufferUs / kPeriodsPerBuffer;
    if ((err = snd_pcm_hw_params_set_period_time_near(raw, hw, &periodUs, nullptr)) < 0)
        return refuse("snd_pcm_hw_params_set_period_time_near", ErrorFormat);
    if ((err = snd_pcm_hw_params(raw, hw)) < 0) return refuse("snd_pcm_hw_params", ErrorFormat);

    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0 || buffer == 0) {
        err = -EINVAL;
        return refuse("snd_pcm_hw_params_get_period_size", ErrorFormat);
    }

    snd_pcm_sw_params_t* sw = nullptr;
    if ((err = snd_pcm_sw_params_malloc(&sw)) < 0) return refuse("snd_pcm_sw_params_malloc", ErrorNotAvailable);
    const std::unique_ptr<snd_pcm_sw_params_t, SwParamsFreer> swOwner(sw);
    if ((err = snd_pcm_sw_params_current(raw, sw)) < 0) return refuse("snd_pcm_sw_params_current", ErrorDriverInit);
    // Start once the buffer is full; wake when a whole period fits.
    snd_pcm_sw_params_set_start_threshold(raw, sw, buffer - buffer % period);
    snd_pcm_sw_params_set_avail_min(raw, sw, period);
    if ((err = snd_pcm_sw_params(raw, sw)) < 0) return refuse("snd_pcm_sw_params", ErrorDriverInit);
    periodFrames_.store(period, std::memory_order_relaxed);
    bufferFrames_.store(buffer, std::memory_order_relaxed);
    return true;
}

bool AlsaOutput::openForPlayback(Failure& failure) {
    // Until the device is set up, any way out closes it and gives the card back.
    ReservationGuard guard([this] { releaseCard(); });
    if (!reserveCard(failure)) return false;
    // The card's own format at this rate, for the listener: asked of its
    // hardware device, closed again before the plug device opens. A card
    // that does not say plays all the same.
    int format = FormatUnsupported;
    if (card_.hwDevice != card_.plugDevice) {
        Failure unused;
        if (const PcmPtr hw{openPcm(card_.hwDevice, unused)}) format = nativeFormat(hw.get(), rate_, kChannels, unused);
    }
    PcmPtr pcm(openPcm(card_.plugDevice, failure));
    if (!pcm) return false;
    if (card_.hwDevice == card_.plugDevice) {
        Failure unused;
        format = nativeFormat(pcm.get(), rate_, kChannels, unused);
    }
    if (!setUpPlayback(pcm.get(), failure)) return false;
    pcm_ = pcm.release();
    openedFormat_.store(format, std::memory_order_relaxed);
    guard.keep();
    return true;
}

bool AlsaOutput::init(int rate, float bufferSeconds, float periodSeconds, OutputCallback callback, void* user) {
    free();
    rate_ = rate;
    bufferSeconds_ = bufferSeconds;
    periodSeconds_ = periodSeconds;
    Failure failure;
    if (!openForPlayback(failure)) {
        fail(failure);
        return false;
    }
    callback_ = callback;
    user_ = user;
    underruns_.store(0, std::memory_order_relaxed);
    writtenFrames_.store(0, std::memory_order_relaxed);
    discardedFrames_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_relaxed);
    heldFrames_ = 0;
    threadReport_.clear();
    deviceLost_.store(false, std::memory_order_release);
    takenOver_.store(false, std::memory_order_relaxed);
    events_.take();
    succeed();
    return true;
}

bool AlsaOutput::start() {
    if (pcm_ == nullptr || callback_ == nullptr) {
        if (deviceLost()) {
            const std::lock_guard lock(lostMutex_);
            fail(Failure{ErrorDevice, lostReason_});
        } else {
            fail(failureOf(ErrorDriverInit, "start", -EBADFD));
        }
        return false;
    }
    if (threadRunning_) return true;
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_SETUP) snd_pcm_prepare(pcm_);
    // The thread says what scheduling it got before it plays; that answer is
    // waited for here, so that threadReport() holds it once start() returns.
    system::Semaphore ready;
    try {
        thread_ = system::Thread([this, &ready](std::stop_token stop) { play(stop, ready); });
        ready.acquire();
    } catch (...) {
        // No thread to be had: the card is closed and given back, and the
        // caller hears why.
        free();
        throw;
    }
    threadRunning_ = true;
    succeed();
    return true;
}

void AlsaOutput::play(std::stop_token stop, system::Semaphore& ready) {
    // Refused real time still plays, at the best level the process may have.
    threadReport_ = system::makeCurrentThreadRealtime().report;
    ready.release();
    std::vector<float> block;
    for (;;) {
        std::string why;
        if (feed(stop, block, why)) return;
        loseDevice(why);
        Failure attempt;
        const bool back = rideOut(settings_, Gap{
                                                 .callback = callback_,
                                                 .user = user_,
                                                 .rate = rate_,
                                                 .reopen = [&] { return openForPlayback(attempt); },
                                                 .stopping = [&] { return stop.stop_requested(); },
                                                 .dropped = &dropped_,
                                             });
        if (!back) return;
        deviceLost_.store(false, std::memory_order_release);
        events_.record(DeviceEvent::Kind::Back,
                       where_ + card_.plugDevice + " at " + std::to_string(rate_) + " Hz, the card taking " +
                           formatWords(openedFormat_.load(std::memory_order_relaxed)));
    }
}

bool AlsaOutput::feed(const std::stop_token& stop, std::vector<float>& block, std::string& why) {
    const unsigned long periodFrames = periodFrames_.load(std::memory_order_relaxed);
    const std::size_t requestBytes = periodFrames * kFrameBytes;
    block.resize(periodFrames * kChannels);
    // What is heard lags what the callback supplied by the device's delay and
    // the frames not yet written: with a buffer of seconds, the shell needs it
    // to show a title when its frame is heard rather than when it is handed on.
    const auto noteQueued = [this](snd_pcm_uframes_t unwritten) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) != 0 || delay < 0) delay = 0;
        heldFrames_ = static_cast<std::uint64_t>(delay);
        queuedFrames_.store(heldFrames_ + unwritten, std::memory_order_relaxed);
    };
    // The card must take frames at its pace; one that takes none for longer
    // than the watchdog allows (and than two periods) has stalled.
    const auto periodTime = std::chrono::duration<double>(static_cast<double>(periodFrames) / std::max(rate_, 1));
    ProgressWatch watch(std::max(settings_.stallLimit,
                                 std::chrono::duration_cast<RecoveryClock::duration>(2 * periodTime)),
                        RecoveryClock::now());
    snd_pcm_uframes_t left = 0;
    const auto lost = [&](std::string reason) {
        // What the callback supplied and the card never took is dropped.
        dropped_.fetch_add(left, std::memory_order_relaxed);
        why = std::move(reason);
        return false;
    };
    while (!stop.stop_requested()) {
        const std::uint32_t got = callback_(block.data(), static_cast<std::uint32_t>(requestBytes), user_);
        if (got < requestBytes) {
            // A short answer plays as silence rather than as stale samples.
            std::memset(reinterpret_cast<std::uint8_t*>(block.data()) + got, 0, requestBytes - got);
        }
        const float* at = block.data();
        left = periodFrames;
        noteQueued(left);
        while (left > 0 && !stop.stop_requested()) {
            if (takenOver_.exchange(false, std::memory_order_acquire)) {
                const std::lock_guard lock(lostMutex_);
                return lost("taken over by another program (" + takenBy_ + " lost)");
            }
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, at, left);
            if (written == -EAGAIN) {
                snd_pcm_wait(pcm_, kWaitMilliseconds);
                if (watch.stalled(RecoveryClock::now()))
                    return lost("the device made no progress for " + seconds(watch.limit()) +
                                " (its hardware pointer did not move)");
                noteQueued(left);
                continue;
            }
            if (written < 0) {
                // Underruns and suspends are counted and recovered; anything
                // else means the device is gone.
                if (const int err = snd_pcm_recover(pcm_, static_cast<int>(written), 1); err < 0)
                    return lost(std::string("snd_pcm_writei: device lost: ") + snd_strerror(err));
                if (written == -EPIPE || written == -ESTRPIPE) underruns_.fetch_add(1, std::memory_order_relaxed);
                watch.progressed(RecoveryClock::now());
                continue;
            }
            watch.progressed(RecoveryClock::now());
            writtenFrames_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
            at += static_cast<std::size_t>(written) * kChannels;
            left -= static_cast<snd_pcm_uframes_t>(written);
            noteQueued(left);
        }
    }
    return true;
}

void AlsaOutput::loseDevice(const std::string& why) {
    // What the card held is gone unplayed.
    discardedFrames_.fetch_add(std::exchange(heldFrames_, 0), std::memory_order_relaxed);
    queuedFrames_.store(0, std::memory_order_relaxed);
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    // Given back at once, so that the desktop has the card while the player
    // has none.
    releaseCard();
    openedFormat_.store(FormatUnsupported, std::memory_order_relaxed);
    std::string reason = where_ + why;
    {
        const std::lock_guard lock(lostMutex_);
        lostReason_ = reason;
    }
    deviceLost_.store(true, std::memory_order_release);
    events_.record(DeviceEvent::Kind::Lost, std::move(reason));
}

void AlsaOutput::stop(bool discard) {
    thread_.requestStop();
    thread_.join();
    threadRunning_ = false;
    if (pcm_ == nullptr) return;
    if (discard) {
        // What the device still holds is dropped unplayed.
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_delay(pcm_, &delay) == 0 && delay > 0)
            discardedFrames_.fetch_add(static_cast<std::uint64_t>(delay), std::memory_order_relaxed);
        snd_pcm_drop(pcm_);
    } else {
        snd_pcm_nonblock(pcm_, 0);
        snd_pcm_drain(pcm_);
        snd_pcm_nonblock(pcm_, 1);
    }
    heldFrames_ = 0;
}

std::uint64_t AlsaOutput::playedFrames() const {
    const std::uint64_t written = writtenFrames_.load(std::memory_order_relaxed);
    return written - std::min(written, discardedFrames_.load(std::memory_order_relaxed));
}

void AlsaOutput::free() {
    stop(true);
    if (pcm_ != nullptr) {
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    releaseCard();
    callback_ = nullptr;
    user_ = nullptr;
    periodFrames_.store(0, std::memory_order_relaxed);
    bufferFrames_.store(0, std::memory_order_relaxed);
    openedFormat_.store(FormatUnsupported, std::memory_order_relaxed);
}

}  // namespace quenda::output
