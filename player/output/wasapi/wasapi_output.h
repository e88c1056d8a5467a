// The exclusive output over WASAPI: the default render endpoint in exclusive
// mode, at the rate asked and in the device's own sample format, with no mixer
// in the way. The probe runs on the calling thread. An open device belongs to
// a thread of its own, which sets COM up, opens the device, feeds it from the
// callback and releases it all again: every COM object lives and dies on the
// thread that uses it, whatever the caller's thread has made of COM.
//
// A device lost while playing (unplugged, switched off, reset by its driver,
// or silent past the watchdog's limit) is released at once, and the same
// thread opens the default endpoint again, chosen afresh, after growing
// pauses, with the callback kept at the device's pace meanwhile
// (device_recovery.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "output/device_recovery.h"
#include "output/output.h"
#include "output/wasapi/audio_system.h"
#include "output/wasapi/feeding.h"
#include "output/wasapi/stream_setup.h"
#include "system/threads.h"

namespace quenda::output {

class WasapiOutput : public ExclusiveOutput {
public:
    // The system's own audio.
    WasapiOutput();
    // The audio `openSystem` gives, on each thread that asks (tests: stand-ins).
    explicit WasapiOutput(wasapi::AudioSystemOpener openSystem);
    ~WasapiOutput() override;
    WasapiOutput(const WasapiOutput&) = delete;
    WasapiOutput& operator=(const WasapiOutput&) = delete;

    // Notifications of device changes are not offered; the player keeps them off.
    void setNotify(bool) override {}
    int checkFormat(int rate, int channels) override;
    int lastError() const override { return lastError_; }
    // The limits of the recovery; before init.
    void setRecoverySettings(const RecoverySettings& settings) { settings_ = settings; }

    // `bufferSeconds` is the event-driven buffer; a polled device gets at
    // least 100 ms. The device picks its own period: `periodSeconds` is not used.
    bool init(int rate, float bufferSeconds, float periodSeconds, OutputCallback callback, void* user) override;
    bool start() override;
    void stop(bool discard) override;
    void free() override;
    // The device failed while playing (unplugged, its format changed, no
    // progress) and has not been opened again yet.
    bool deviceLost() const override { return deviceLost_.load(std::memory_order_acquire); }
    std::vector<DeviceEvent> takeDeviceEvents() override { return events_.take(); }
    std::uint64_t droppedFrames() const override { return dropped_.load(std::memory_order_relaxed); }
    int openedFormat() const override { return openedFormat_.load(std::memory_order_relaxed); }
    // The failing call and its answer in words, for the last failure or the
    // loss of the device; empty after a success.
    std::string lastErrorText() const override;
    // The feeding thread's priority and its place with the multimedia class
    // scheduler, once open.
    std::string threadReport() const override { return threadReport_; }
    // Polled devices found empty while playing.
    std::uint64_t underruns() const override { return counts_.underruns.load(std::memory_order_relaxed); }
    std::uint64_t playedFrames() const override;
    std::uint64_t queuedFrames() const override { return counts_.queued.load(std::memory_order_relaxed); }

    // Once open: the format the device plays, whether it asks for data by
    // event or is polled every 10 ms, and its buffer and period in frames.
    int formatCode() const { return opened_.formatCode; }
    bool eventDriven() const { return opened_.eventDriven; }
    unsigned long bufferFrames() const { return opened_.bufferFrames; }
    unsigned long periodFrames() const { return opened_.periodFrames; }

private:
    struct Opened {
        int formatCode = FormatUnsupported;
        bool eventDriven = false;
        unsigned long bufferFrames = 0;
        unsigned long periodFrames = 0;
    };
    // Where the device thread is, as the caller waits for it.
    enum class Phase { Closed, Opening, Idle, Playing, Failed };

    void deviceThread(int rate, double bufferSeconds);
    // Feeds the device, and rides out its losses, until asked to stop: true
    // with the stream still open, false when it was stopped while the device
    // was gone.
    bool feedAndRecover(wasapi::AudioSystem& audio, std::optional<wasapi::OpenStream>& stream,
                        std::optional<wasapi::Feeder>& feeder, int rate, double bufferSeconds);
    // Releases a lost stream at once and says why, once per loss.
    void giveUp(std::optional<wasapi::OpenStream>& stream, std::optional<wasapi::Feeder>& feeder,
                const wasapi::Failure& why);
    void fail(const wasapi::Failure& failure);
    void succeed();

    const wasapi::AudioSystemOpener openSystem_;
    int lastError_ = ErrorNone;
    std::string lastErrorText_;
    Opened opened_;
    OutputCallback callback_ = nullptr;
    void* user_ = nullptr;

    // Between the caller and the device thread, under mutex_. A flag rather
    // than the thread's stop token: waiting on a stop token goes through
    // std::stop_callback, whose hand-over MinGW's semaphores can lose.
    std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Closed;
    bool closing_ = false;
    bool playRequested_ = false;
    bool discard_ = true;
    wasapi::Failure threadFailure_;
    Opened threadOpened_;
    // Read by the feeding loop without a lock.
    std::atomic<bool> keepPlaying_{false};
    // Why the device was last lost: written by the device thread, read by
    // the caller.
    mutable std::mutex lostMutex_;
    std::string lostReason_;
    std::atomic<bool> deviceLost_{false};
    RecoverySettings settings_;
    DeviceEventLog events_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<int> openedFormat_{FormatUnsupported};
    // Written by the device thread before init() returns.
    std::string threadReport_;
    wasapi::FeedCounts counts_;
    // What a discarding stop dropped from the device, not played.
    std::atomic<std::uint64_t> discardedFrames_{0};
    system::Thread thread_;
};

}  // namespace quenda::output
