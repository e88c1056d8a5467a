// Keeps an open stream fed from the player's callback, which fills 32-bit
// float stereo frames; they reach the device in its own format. Plain code
// over the audio client of audio_system.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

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

class Feeder {
public:
    Feeder(OpenStream& stream, OutputCallback callback, void* user, FeedCounts& counts);

    // Fills the whole device buffer, so that the device starts on sound rather
    // than on an empty buffer, and starts the device.
    bool begin(Failure& failure);
    // Fills the device whenever it has room, until `keepPlaying` turns false
    // (true) or a call fails (false, with why: the device is lost).
    bool keepFed(const std::atomic<bool>& keepPlaying, Failure& failure);
    // Waits until the device has played what it holds, at most a little over
    // one buffer's time.
    void drain();

private:
    bool fill(UINT32 frames, Failure& failure);

    OpenStream& stream_;
    const OutputCallback callback_;
    void* const user_;
    FeedCounts& counts_;
    // The callback's frames on their way to an integer device.
    std::vector<float> floats_;
};

}  // namespace quenda::output::wasapi
