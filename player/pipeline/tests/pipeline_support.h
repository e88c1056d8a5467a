// Shared pieces of the pipeline tests: a scripted decoder, the expected
// output worked out with the filter routines one block at a time, and a
// player loop that drives the output callback from the test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/block_pipeline.h"
#include "pipeline/settings.h"
#include "station/decoder.h"

namespace quenda::test {

inline constexpr std::int64_t kBlockBytes = PlayerSettings.BlockBytes;
inline constexpr std::int64_t kBlockFrames = kBlockBytes / 8;        // 3,969,000
inline constexpr std::int64_t kOverlapFrames = PlayerSettings.OverlapBytes / 8;  // 65,536
inline constexpr std::int64_t kPlayBytes = 2 * kBlockBytes;          // one output block
inline constexpr float kRate = 44100.0f;

// Waits (at most a minute) until `condition` holds; false if it never did.
template <class Condition>
bool WaitUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// `frames` stereo frames of a reproducible noise-like signal.
std::vector<float> MakeSignal(std::int64_t frames);

// Hands out a signal the way a decoder might: in pieces of the sizes given
// (cycled; 0 means a pull that delivers nothing), then -1 at the end. A hold
// point keeps it from delivering past a byte until release() is called; while
// held, a pull waits briefly and returns 0, like a network stream that stalls.
class ScriptedSource : public station::SampleSource {
public:
    explicit ScriptedSource(const std::vector<float>& signal, std::vector<std::uint32_t> pieces = {});
    std::int32_t pull(void* dst, std::uint32_t length) override;

    void holdAt(std::int64_t byte);
    void release();
    // Ends the stream with a failure after `byte` (as a dropped connection would).
    void failAt(std::int64_t byte) { failAt_ = byte; }
    std::int64_t delivered() const { return position_.load(); }

private:
    const std::vector<float>& signal_;
    std::vector<std::uint32_t> pieces_;
    std::size_t nextPiece_ = 0;
    std::atomic<std::int64_t> position_{0};
    std::int64_t failAt_ = -1;
    std::mutex mutex_;
    std::condition_variable released_;
    std::int64_t holdAt_ = -1;
};

// Hands out a signal as a live station does: `burstSeconds` of it at once,
// then in pieces of `pieceFrames` frames as the clock makes them due, at
// `speed` times the rate of 44,100 frames a second; -1 at the end. A pull with
// nothing due waits for the next piece (at most 100 ms) and returns 0.
class PacedSource : public station::SampleSource {
public:
    using Clock = std::chrono::steady_clock;
    PacedSource(const std::vector<float>& signal, double speed, std::int64_t pieceFrames, double burstSeconds = 0);
    std::int32_t pull(void* dst, std::uint32_t length) override;

    // When the last byte of block b was handed out, or the end was first told
    // for a block that the stream ends in; from the pulling thread only, or
    // once it has ended.
    Clock::time_point lastInputOf(std::int64_t block) const;

private:
    const std::vector<float>& signal_;
    double bytesPerSecond_;
    std::int64_t pieceBytes_;
    std::int64_t burstBytes_;
    Clock::time_point start_{};
    bool started_ = false;
    std::int64_t position_ = 0;
    std::vector<Clock::time_point> blockEnds_;
};

// The played part (2 × BlockBytes) of block b as the chain gives it, stage by stage:
// the 65,536 frames before the block and the block itself, scaled, convolved
// in one call, interleaved, and low-passed at twice `rate`.
std::vector<float> ReferenceBlock(const std::vector<float>& signal, std::int64_t block,
                                  const std::vector<double>& kernel, float rate = kRate);

// Everything the output should play from its start: the silent first front
// buffer, the blocks, then silence.
class ExpectedOutput {
public:
    ExpectedOutput(const std::vector<float>& signal, std::int64_t blocks, const std::vector<double>& kernel);
    // Whether `length` bytes at `data` are the expected bytes from `offset` on.
    bool matches(const std::byte* data, std::int64_t offset, std::int64_t length) const;

private:
    std::vector<std::vector<float>> blocks_;
};

// Calls the output callback like a device thread would, from the test thread.
class Player {
public:
    explicit Player(BlockPipeline& pipeline) : pipeline_(pipeline) {}

    // One request; checks that the whole length is returned. The bytes stay in buffer().
    void request(std::int64_t length);
    const std::byte* buffer() const { return buffer_.data(); }

    // Waits (at most a minute) until the next block is ready or the stream has finished.
    bool waitReady();

    // Plays `length` bytes in requests of `requestLength`, waiting for the next
    // block whenever a request would reach past the end of the one playing, so
    // nothing comes late. Compares every request against `expected` from
    // `played()` on. False at the first mismatch.
    bool playChecked(const ExpectedOutput& expected, std::int64_t length, std::int64_t requestLength);
    std::int64_t played() const { return played_; }
    void skipExpected(std::int64_t bytes) { played_ += bytes; }

    // Plays until the pump has finished and its last block has been started.
    void drain();

private:
    BlockPipeline& pipeline_;
    std::vector<std::byte> buffer_;
    std::int64_t played_ = 0;  // expected-stream bytes played so far
};

// The player's kernel for half-length N.
std::vector<double> SincKernel(std::int64_t n);

// A kernel of one tap {1.0}.
inline std::vector<double> OneTap() { return {1.0}; }
inline BlockPipeline::Options OneTapOptions()
{
    BlockPipeline::Options options;
    options.kernel = OneTap();
    return options;
}

}  // namespace quenda::test
