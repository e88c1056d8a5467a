// The exclusive output over ALSA: direct access to a sound card with no sound
// server mixing in. The format probe looks at the card's hardware device; the
// audio goes to the same card through ALSA's plug layer, which converts the
// player's float to whatever the card takes. Which card is asked afresh before
// every open; a sound server that holds the card is asked to lend it for the
// probe and for playback, and gets it back as soon as the card is closed.
//
// A card lost while playing (a USB converter unplugged or switched off, a
// card taken over by another program, a device that stopped moving) is closed
// and given back at once, and the output thread opens the default card again,
// chosen afresh, after growing pauses, with the callback kept at the card's
// pace meanwhile (device_recovery.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/alsa/card_choice.h"
#include "output/alsa/card_reservation.h"
#include "output/device_recovery.h"
#include "output/output.h"
#include "system/threads.h"

typedef struct _snd_pcm snd_pcm_t;

namespace quenda::output {

class AlsaOutput : public ExclusiveOutput {
public:
    // `hwDevice` is probed for its native format, `plugDevice` is played
    // through. The defaults are the default card's hardware device and its plug
    // form, so ALSA's configuration decides which card that is.
    // Nothing is reserved for these fixed names.
    explicit AlsaOutput(std::string hwDevice = "hw", std::string plugDevice = "plughw");
    // The card `chooseCard` names at each open, reserved through `reservation`
    // (may be null) while it is open.
    AlsaOutput(std::function<CardChoice()> chooseCard, std::unique_ptr<CardReservation> reservation);
    ~AlsaOutput() override;
    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    // Notifications of device changes are not offered; the player keeps them off.
    void setNotify(bool) override {}
    // The limits of the recovery; before init.
    void setRecoverySettings(const RecoverySettings& settings) { settings_ = settings; }
    int checkFormat(int rate, int channels) override;
    int lastError() const override { return lastError_; }
    bool init(int rate, float bufferSeconds, float periodSeconds, OutputCallback callback, void* user) override;
    bool start() override;
    void stop(bool discard) override;
    void free() override;

    // The failing call and ALSA's reason for the last failure, or for the loss
    // of the device while playing; empty after a success.
    std::string lastErrorText() const override;
    std::string threadReport() const override { return threadReport_; }
    std::uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }
    std::uint64_t playedFrames() const override;
    std::uint64_t queuedFrames() const override { return queuedFrames_.load(std::memory_order_relaxed); }
    // Frames per callback request and in the device buffer, once open.
    unsigned long periodFrames() const { return periodFrames_.load(std::memory_order_relaxed); }
    unsigned long bufferFrames() const { return bufferFrames_.load(std::memory_order_relaxed); }
    // The card the last open chose; not while playing, when the output
    // thread may open another.
    const CardChoice& card() const { return card_; }
    // The card went away, was taken over by another program, or stopped
    // moving, and has not been opened again yet.
    bool deviceLost() const override { return deviceLost_.load(std::memory_order_acquire); }
    std::vector<DeviceEvent> takeDeviceEvents() override { return events_.take(); }
    std::uint64_t droppedFrames() const override { return dropped_.load(std::memory_order_relaxed); }
    // The card's native format at the rate opened, as its hardware device
    // says (the plug device converts the player's float to it).
    int openedFormat() const override { return openedFormat_.load(std::memory_order_relaxed); }

private:
    // Why an operation failed: the player's code and the reason in words.
    struct Failure {
        int code = ErrorNone;
        std::string text;
    };
    static Failure failureOf(int code, const std::string& call, int alsaError);

    void fail(const Failure& failure);
    void succeed();
    // Chooses the card and reserves it; false and why, with nothing reserved.
    bool reserveCard(Failure& failure);
    // Opens `name` on the reserved card; null and why.
    snd_pcm_t* openPcm(const std::string& name, Failure& failure);
    // The richest format the open hardware device takes at `rate`.
    int nativeFormat(snd_pcm_t* pcm, int rate, int channels, Failure& failure);
    // Opens the default card for playback with init's settings into pcm_, its
    // period and buffer, and its native format; false and why, with nothing
    // open or reserved. On the caller's thread at init, on the output thread
    // when a lost card is opened again.
    bool openForPlayback(Failure& failure);
    bool setUpPlayback(snd_pcm_t* pcm, Failure& failure);
    // Gives the card back once it is closed.
    void releaseCard();
    // Another program took the card over: close it at once, or have the
    // output thread do so.
    void loseCard(const std::string& by);
    // The output thread: feeds the card, and rides out its losses.
    void play(std::stop_token stop, system::Semaphore& ready);
    // Feeds the open card until asked to stop (true) or until it is lost
    // (false, and why).
    bool feed(const std::stop_token& stop, std::vector<float>& block, std::string& why);
    // Closes a lost card and gives it back at once, and says why.
    void loseDevice(const std::string& why);

    const std::function<CardChoice()> chooseCard_;
    const std::unique_ptr<CardReservation> reservation_;
    RecoverySettings settings_;
    // The card, its reservation and its PCM belong to the caller's thread,
    // and to the output thread while it runs.
    CardChoice card_;
    // Names the card at the head of every failure text.
    std::string where_;
    // Who lent the card, when it says.
    std::string holder_;
    bool reserved_ = false;
    snd_pcm_t* pcm_ = nullptr;
    // What init was asked, for opening again.
    int rate_ = 0;
    float bufferSeconds_ = 0;
    float periodSeconds_ = 0;
    int lastError_ = ErrorNone;
    std::string lastErrorText_;

    OutputCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::atomic<unsigned long> periodFrames_{0};
    std::atomic<unsigned long> bufferFrames_{0};
    std::atomic<int> openedFormat_{FormatUnsupported};
    // Written by the output thread before start() returns, which waits for it.
    std::string threadReport_;
    bool threadRunning_ = false;
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> writtenFrames_{0};
    // Supplied and not yet heard: the device's delay and what is still to be
    // written; the output thread keeps it, the shell reads it.
    std::atomic<std::uint64_t> queuedFrames_{0};
    // The device's delay at the last look.
    std::uint64_t heldFrames_ = 0;
    // What a discarding stop dropped from the device buffer, and what a lost
    // device still held: handed over, never played.
    std::atomic<std::uint64_t> discardedFrames_{0};
    std::atomic<std::uint64_t> dropped_{0};
    // Why the card was last lost: written by the output thread, read by the
    // caller's.
    mutable std::mutex lostMutex_;
    std::string lostReason_;
    std::atomic<bool> deviceLost_{false};
    DeviceEventLog events_;
    // Taken over while the output thread runs: by whom, for that thread.
    std::atomic<bool> takenOver_{false};
    std::string takenBy_;
    system::Thread thread_;
};

}  // namespace quenda::output
