// Keeps an open stream fed from the player's callback, which fills 32-bit
// float stereo frames; they reach the device in its own format. Plain code
// over the audio client of audio_system.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "output/device_recovery.h"
#include "output/output.h"
#include "output/wasapi/stream_setup.h"

namespace quenda::output::wasapi {

// What the feeding has done so far, for any thread to read.
struct FeedCounts {
    // Frames handed to the device.
    std::atomic<std::uint64_t> handed{0};
    // Of them, those the device held at the last look: not heard yet.
    std::atomic<std::uint64_t> queued{0};
    // Times a polled device was found empty: it had run dry and played
    // silence. (An event-driven device does not tell.)
    std::atomic<std::uint64_t> underruns{0};

    void reset() {
        handed.store(0, std::memory_order_relaxed);
        queued.store(0, std::memory_order_relaxed);
        underruns.store(0, std::memory_order_relaxed);
    }
};

// Answers of GetBuffer and ReleaseBuffer that pass by themselves: in
// exclusive mode the pass is skipped and the next one tried.
bool passesByItself(HRESULT hr);

class Feeder {
public:
    Feeder(OpenStream& stream, OutputCallback callback, void* user, FeedCounts& counts,
           const RecoverySettings& settings);

    // Fills the whole device buffer, so that the device starts on sound rather
    // than on an empty buffer, and starts the device.
    bool begin(Failure& failure);
    // Fills the device whenever it has room, until `keepPlaying` turns false
    // (true) or the device is lost (false, with why): a call failed, errors
    // that should pass went on past the limit, or the device made no progress
    // for longer than the watchdog allows.
    bool keepFed(const std::atomic<bool>& keepPlaying, Failure& failure);
    // Waits until the device has played what it holds, at most a little over
    // one buffer's time.
    void drain();
    // Frames taken from the callback and not handed to the device yet (a
    // pass that could not be released keeps them for the next one). When the
    // stream is given up, they are dropped.
    std::uint32_t pendingFrames() const { return pending_; }

private:
    enum class Pass { Done, Skipped, Failed };
    // Hands `frames` frames to the device: those pending first, then new ones
    // from the callback.
    Pass fill(UINT32 frames, Failure& failure);
    // What a pass's outcome means for the feeding at `now`: false when the
    // device counts as lost.
    bool bear(Pass pass, RecoveryClock::time_point now, Failure& failure);

    OpenStream& stream_;
    const OutputCallback callback_;
    void* const user_;
    FeedCounts& counts_;
    const RecoverySettings settings_;
    TransientErrors transient_;
    // The callback's frames on their way to the device, the pending ones at
    // the head.
    std::vector<float> staging_;
    std::uint32_t pending_ = 0;
};

}  // namespace quenda::output::wasapi
