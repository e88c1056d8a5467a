#include "output/alsa/alsa_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

void AlsaOutput::fail(int code, const std::string& call, int alsaError) {
    failWith(code, call + ": " + snd_strerror(alsaError));
}

void AlsaOutput::failWith(int code, const std::string& text) {
    lastError_ = code;
    lastErrorText_ = where_ + text;
}

std::string AlsaOutput::lastErrorText() const {
    if (lastErrorText_.empty() && deviceLost()) return lostReason_;
    return lastErrorText_;
}

void AlsaOutput::succeed() {
    lastError_ = ErrorNone;
    lastErrorText_.clear();
}

snd_pcm_t* AlsaOutput::openCard(bool forPlayback) {
    // ALSA's configuration is read afresh: the user (or a test) may have
    // changed which card the default names stand for since the last open.
    int err = snd_config_update();
    if (err < 0) {
        where_.clear();
        fail(ErrorNotAvailable, "snd_config_update", err);
        return nullptr;
    }
    card_ = chooseCard_();
    where_ = card_.card >= 0 ? "card " + std::to_string(card_.card) + " (" + card_.origin + "): " : "";
    const std::string& name = forPlayback ? card_.plugDevice : card_.hwDevice;

    std::string holder;
    if (reservation_ && card_.card >= 0) {
        const CardReservation::Outcome outcome = reservation_->acquire(card_.card);
        if (!outcome.mayOpen) {
            failWith(ErrorBusy, (outcome.holder.empty() ? std::string("held by another program")
                                                        : "held by \"" + outcome.holder + "\"") +
                                    ", which would not let go: " + outcome.reason);
            return nullptr;
        }
        holder = outcome.holder;
        reserved_ = true;
    }
    ReservationGuard guard([this] { releaseCard(); });
    // Non-blocking, so that the output thread waits with a time limit and a
    // stop request is seen even when the device stalls.
    snd_pcm_t* raw = nullptr;
    err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        fail(openErrorCode(err), "snd_pcm_open " + name, err);
        if (!holder.empty()) lastErrorText_ += " (lent by \"" + holder + "\")";
        return nullptr;
    }
    guard.keep();
    return raw;
}

void AlsaOutput::releaseCard() {
    if (!reserved_) return;
    reserved_ = false;
    reservation_->release();
}

void AlsaOutput::loseCard(const std::string& by) {
    thread_.requestStop();
    thread_.join();
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    reserved_ = false;  // the name is no longer the player's
    lostReason_ = where_ + "taken over by another program (" + by + " lost)";
    deviceLost_.store(true, std::memory_order_release);
}

int AlsaOutput::checkFormat(int rate, int channels) {
    // The card goes back to its holder once the probe has closed it.
    ReservationGuard guard([this] { releaseCard(); });
    const PcmPtr pcm(openCard(false));
    if (!pcm) return FormatUnsupported;
    snd_pcm_t* raw = pcm.get();
    int err = 0;
    snd_pcm_hw_params_t* params = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&params)) < 0) {
        fail(ErrorNotAvailable, "snd_pcm_hw_params_malloc", err);
        return FormatUnsupported;
    }
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> owner(params);
    if ((err = snd_pcm_hw_params_any(raw, params)) < 0) {
        fail(ErrorDriverInit, "snd_pcm_hw_params_any " + card_.hwDevice, err);
        return FormatUnsupported;
    }
    if (channels <= 0 || (err = snd_pcm_hw_params_set_channels(raw, params, static_cast<unsigned>(channels))) < 0) {
        fail(ErrorFormat, "snd_pcm_hw_params_set_channels", channels <= 0 ? -EINVAL : err);
        return FormatUnsupported;
    }
    if (rate <= 0 || (err = snd_pcm_hw_params_set_rate(raw, params, static_cast<unsigned>(rate), 0)) < 0) {
        fail(ErrorFormat, "snd_pcm_hw_params_set_rate " + std::to_string(rate), rate <= 0 ? -EINVAL : err);
        return FormatUnsupported;
    }
    for (const ProbeFormat& probe : kProbeOrder) {
        if (snd_pcm_hw_params_test_format(raw, params, probe.format) == 0) {
            succeed();
            return probe.code;
        }
    }
    fail(ErrorFormat, "snd_pcm_hw_params_test_format", -EINVAL);
    return FormatUnsupported;
}

bool AlsaOutput::init(int rate, float bufferSeconds, float periodSeconds, OutputCallback callback, void* user) {
    free();
    // Until the device is set up, any way out closes it and gives the card back.
    ReservationGuard guard([this] { releaseCard(); });
    PcmPtr pcm(openCard(true));
    if (!pcm) return false;
    snd_pcm_t* raw = pcm.get();
    int err = 0;

    snd_pcm_hw_params_t* hw = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&hw)) < 0) {
        fail(ErrorNotAvailable, "snd_pcm_hw_params_malloc", err);
        return false;
    }
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFreer> hwOwner(hw);
    auto refuse = [&](const char* call, int code) {
        fail(code, std::string(call) + " " + card_.plugDevice, err);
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
    if (rate <= 0) {
        err = -EINVAL;
        return refuse("snd_pcm_hw_params_set_rate", ErrorFormat);
    }
    if ((err = snd_pcm_hw_params_set_rate(raw, hw, static_cast<unsigned>(rate), 0)) < 0)
        return refuse("snd_pcm_hw_params_set_rate", ErrorFormat);
    // At least two periods in the buffer, so that one is filled while the
    // other plays.
    unsigned periods = 2;
    snd_pcm_hw_params_set_periods_min(raw, hw, &periods, nullptr);
    // The nearest the card offers: a card whose buffer cannot hold that much
    // plays with the largest it has.
    unsigned bufferUs = static_cast<unsigned>(std::max(bufferSeconds, kHeldBufferSeconds) * 1e6f);
    if ((err = snd_pcm_hw_params_set_buffer_time_near(raw, hw, &bufferUs, nullptr)) < 0)
        return refuse("snd_pcm_hw_params_set_buffer_time_near", ErrorFormat);
    unsigned periodUs = periodSeconds > 0 ? static_cast<unsigned>(periodSeconds * 1e6f) : bufferUs / kPeriodsPerBuffer;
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

    pcm_ = pcm.release();
    guard.keep();
    callback_ = callback;
    user_ = user;
    periodFrames_ = period;
    bufferFrames_ = buffer;
    underruns_.store(0, std::memory_order_relaxed);
    writtenFrames_.store(0, std::memory_order_relaxed);
    discardedFrames_ = 0;
    threadReport_.clear();
    deviceLost_.store(false, std::memory_order_release);
    succeed();
    return true;
}

bool AlsaOutput::start() {
    if (pcm_ == nullptr || callback_ == nullptr) {
        fail(ErrorDriverInit, "start", -EBADFD);
        return false;
    }
    if (thread_.running()) return true;
    thread_.join();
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
    succeed();
    return true;
}

void AlsaOutput::play(std::stop_token stop, system::Semaphore& ready) {
    // Refused real time still plays, at the best level the process may have.
    threadReport_ = system::makeCurrentThreadRealtime().report;
    ready.release();
    const std::size_t requestBytes = periodFrames_ * kFrameBytes;
    std::vector<float> block(periodFrames_ * kChannels);
    // What is heard lags what the callback supplied by the device's delay and
    // the frames not yet written: with a buffer of seconds, the shell needs it
    // to show a title when its frame is heard rather than when it is handed on.
    const auto noteQueued = [this](snd_pcm_uframes_t unwritten) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) != 0 || delay < 0) delay = 0;
        queuedFrames_.store(static_cast<std::uint64_t>(delay) + unwritten, std::memory_order_relaxed);
    };
    while (!stop.stop_requested()) {
        const std::uint32_t got = callback_(block.data(), static_cast<std::uint32_t>(requestBytes), user_);
        if (got < requestBytes) {
            // A short answer plays as silence rather than as stale samples.
            std::memset(reinterpret_cast<std::uint8_t*>(block.data()) + got, 0, requestBytes - got);
        }
        const float* at = block.data();
        snd_pcm_uframes_t left = periodFrames_;
        noteQueued(left);
        while (left > 0 && !stop.stop_requested()) {
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm_, at, left);
            if (written == -EAGAIN) {
                snd_pcm_wait(pcm_, kWaitMilliseconds);
                noteQueued(left);
                continue;
            }
            if (written < 0) {
                // Underruns and suspends are counted and recovered; anything
                // else means the device is gone and the thread ends.
                if (written == -EPIPE || written == -ESTRPIPE) underruns_.fetch_add(1, std::memory_order_relaxed);
                if (const int err = snd_pcm_recover(pcm_, static_cast<int>(written), 1); err < 0) {
                    lostReason_ = std::string("snd_pcm_writei: device lost: ") + snd_strerror(err);
                    deviceLost_.store(true, std::memory_order_release);
                    return;
                }
                continue;
            }
            writtenFrames_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
            at += static_cast<std::size_t>(written) * kChannels;
            left -= static_cast<snd_pcm_uframes_t>(written);
            noteQueued(left);
        }
    }
}

void AlsaOutput::stop(bool discard) {
    thread_.requestStop();
    thread_.join();
    if (pcm_ == nullptr) return;
    if (discard) {
        // What the device still holds is dropped unplayed.
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && snd_pcm_delay(pcm_, &delay) == 0 && delay > 0)
            discardedFrames_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(delay), writtenFrames_.load());
        snd_pcm_drop(pcm_);
    } else {
        snd_pcm_nonblock(pcm_, 0);
        snd_pcm_drain(pcm_);
        snd_pcm_nonblock(pcm_, 1);
    }
}

std::uint64_t AlsaOutput::playedFrames() const {
    return writtenFrames_.load(std::memory_order_relaxed) - discardedFrames_;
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
    periodFrames_ = 0;
    bufferFrames_ = 0;
}

}  // namespace quenda::output
