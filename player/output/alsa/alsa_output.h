// The exclusive output over ALSA: direct access to a sound card with no sound
// server mixing in. The format probe looks at the card's hardware device; the
// audio goes to the same card through ALSA's plug layer, which converts the
// player's float to whatever the card takes. Which card is asked afresh before
// every open; a sound server that holds the card is asked to lend it for the
// probe and for playback, and gets it back as soon as the card is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "output/alsa/card_choice.h"
#include "output/alsa/card_reservation.h"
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
    unsigned long periodFrames() const { return periodFrames_; }
    unsigned long bufferFrames() const { return bufferFrames_; }
    // The card the last open chose.
    const CardChoice& card() const { return card_; }
    // The output thread ended by itself because the device went away, or the
    // card was taken over by another program.
    bool deviceLost() const override { return deviceLost_.load(std::memory_order_acquire); }

private:
    void fail(int code, const std::string& call, int alsaError);
    void failWith(int code, const std::string& text);
    // Chooses the card, reserves it and opens its hardware device (the probe)
    // or its plug device for playback; or records why not and returns null
    // with nothing reserved.
    snd_pcm_t* openCard(bool forPlayback);
    // Gives the card back once it is closed.
    void releaseCard();
    // Another program took the card over: close it at once.
    void loseCard(const std::string& by);
    void succeed();
    void play(std::stop_token stop, system::Semaphore& ready);

    const std::function<CardChoice()> chooseCard_;
    const std::unique_ptr<CardReservation> reservation_;
    CardChoice card_;
    // Names the card at the head of every failure text.
    std::string where_;
    bool reserved_ = false;
    int lastError_ = ErrorNone;
    std::string lastErrorText_;

    snd_pcm_t* pcm_ = nullptr;
    OutputCallback callback_ = nullptr;
    void* user_ = nullptr;
    unsigned long periodFrames_ = 0;
    unsigned long bufferFrames_ = 0;
    // Written by the output thread before start() returns, which waits for it.
    std::string threadReport_;
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<std::uint64_t> writtenFrames_{0};
    // Supplied and not yet heard: the device's delay and what is still to be
    // written; the output thread keeps it, the shell reads it.
    std::atomic<std::uint64_t> queuedFrames_{0};
    // What a discarding stop dropped from the device buffer, unplayed.
    std::uint64_t discardedFrames_ = 0;
    // Written by the output thread before it sets deviceLost_, read only after
    // deviceLost_ is seen set, so the flag orders the two.
    std::string lostReason_;
    std::atomic<bool> deviceLost_{false};
    system::Thread thread_;
};

}  // namespace quenda::output
