// Keeps an open stream fed from the player's callback, which fills 32-bit
// float stereo frames; they reach the device in its own format. Plain code
// over the audio client of audio_system.h.
#pragma once

#include <atomic>
#include <vector>

#include "output/output.h"
#include "output/wasapi/stream_setup.h"

namespace quenda::output::wasapi {

class Feeder {
public:
    Feeder(OpenStream& stream, OutputCallback callback, void* user);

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
    // The callback's frames on their way to an integer device.
    std::vector<float> floats_;
};

}  // namespace quenda::output::wasapi
