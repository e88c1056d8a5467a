// What playback control needs of the block pipeline. The player drives the
// real pipeline through an adapter (pipeline_engine.h); tests use stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "station/decoder.h"
#include "output/output.h"

namespace quenda::shell {

struct EngineHooks {
    // Bytes of the current block read so far, and the block size; pump thread.
    std::function<void(std::int64_t got, std::int64_t total)> progress;
    // The stream failed or ended; once, on the pump thread.
    std::function<void()> streamEnded;
};

class PlaybackEngine {
public:
    virtual ~PlaybackEngine() = default;

    // Starts the pump thread over `source`, which outlives the engine's pump.
    virtual void startPump(station::SampleSource& source, float reportedRate) = 0;
    // Starts the kernel thread for half-length N.
    virtual void startKernel(std::int64_t halfLength) = 0;
    virtual bool kernelRunning() const = 0;
    // Whether the output may start: at the least, the kernel is ready. The
    // pipeline also waits for the first seconds of the stream, so that every
    // block's last input comes that long before the output needs the block.
    virtual bool readyForOutput() const { return !kernelRunning(); }
    // The output callback and the user value that goes with it.
    virtual output::OutputCallback outputCallback() const = 0;
    virtual void* callbackUser() = 0;
    // Input frames, from the stream's first, that the output has played so far;
    // safe from any thread.
    virtual std::int64_t playedInputFrames() const { return 0; }
    // Times the output reached the end of a block before the next one had been
    // handed off, and played silence until it was; safe from any thread.
    virtual std::int64_t lateHandoffs() const { return 0; }
    // Stops the pump promptly wherever it is; idempotent.
    virtual void stopPump() = 0;
};

// Makes the engine, and with it the hand-off semaphore at count 0.
using EngineFactory = std::function<std::unique_ptr<PlaybackEngine>(EngineHooks)>;
// Makes a decoder ready to open streams; destroying it frees it.
using DecoderFactory = std::function<std::unique_ptr<station::StreamDecoder>()>;

}  // namespace quenda::shell
