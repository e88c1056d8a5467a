/*
 * Supplies what the pipeline tests share: a fixed pseudo-random stereo float signal, two sources
 * that feed the pump (one scripted with holds, pieces and a failure point, one paced by the
 * clock), a reference of every output block, and a Player that pulls bytes through the pipeline's
 * output callback. A test hands a source to the pump, and the Player then requests output as an
 * audio device would. Each request is compared with ExpectedOutput by its output byte offset. Unit
 * 0 of that offset is the silent front buffer, and unit k is reference block k-1.
 */
#include "pipeline_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "pipeline/biquad.h"
#include "pipeline/fir.h"
#include "pipeline/gain.h"
#include "pipeline/sinc_kernel.h"

namespace quenda::test {

std::vector<float> MakeSignal(std::int64_t frames)
{
    std::vector<float> s(static_cast<std::size_t>(2 * frames));
    std::uint32_t x = 0x9e3779b9u;
    for (float& v : s) {
        // One xorshift step on a fixed seed, so every run and every test sees the same samples.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 24 bits, shifted down by 2^23 and divided by 2^24, give a sample in [-0.5, 0.5):
        // bits 0 map to -0.5 and bits 2^24-1 to just under 0.5.
        v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
    }
    return s;
}

ScriptedSource::ScriptedSource(const std::vector<float>& signal, std::vector<std::uint32_t> pieces)
    : signal_(signal), pieces_(std::move(pieces))
{
}

void ScriptedSource::holdAt(std::int64_t byte)
{
    // Taken under the mutex because pull reads holdAt_ on the pump thread.
    std::lock_guard lock(mutex_);
    holdAt_ = byte;
}

void ScriptedSource::release()
{
    {
        std::lock_guard lock(mutex_);
        holdAt_ = -1;
    }
    // Wakes a pull that is waiting on the hold at once rather than after its 50 ms.
    released_.notify_all();
}

// Returns the bytes copied, 0 while held or for a zero-length piece, and -1 once the stream's end
// or failAt_ is reached, so a failure looks like an end to the pump.
std::int32_t ScriptedSource::pull(void* dst, std::uint32_t length)
{
    const auto total = static_cast<std::int64_t>(signal_.size() * sizeof(float));
    std::int64_t pos = position_.load();
    std::int64_t limit = total;
    if (failAt_ >= 0) limit = std::min(limit, failAt_);
    {
        std::unique_lock lock(mutex_);
        if (holdAt_ >= 0 && pos >= holdAt_) {
            // Waits at most 50 ms and then returns 0, so the pump gets control back between waits
            // while the stream stays held.
            released_.wait_for(lock, std::chrono::milliseconds(50));
            if (holdAt_ >= 0 && pos >= holdAt_) return 0;
        }
        // A hold further on caps this copy, so delivery stops on exactly the held byte, even
        // mid-frame (as 8 * 2500001 + 3 does).
        if (holdAt_ >= 0) limit = std::min(limit, holdAt_);
    }
    if (pos >= limit) return -1;
    std::int64_t n = std::min<std::int64_t>(length, limit - pos);
    if (!pieces_.empty()) {
        // Pieces cycle: each call is cut to the next piece's length, and a 0 piece makes this call
        // return 0 without moving.
        n = std::min<std::int64_t>(n, pieces_[nextPiece_]);
        nextPiece_ = (nextPiece_ + 1) % pieces_.size();
    }
    std::memcpy(dst, reinterpret_cast<const std::byte*>(signal_.data()) + pos, static_cast<std::size_t>(n));
    position_.store(pos + n);
    return static_cast<std::int32_t>(n);
}

PacedSource::PacedSource(const std::vector<float>& signal, double speed, std::int64_t pieceFrames,
                         double burstSeconds)
    : signal_(signal),
      bytesPerSecond_(speed * kRate * 8),
      pieceBytes_(8 * pieceFrames),
      burstBytes_(static_cast<std::int64_t>(burstSeconds * kRate) * 8)
{
}

std::int32_t PacedSource::pull(void* dst, std::uint32_t length)
{
    const auto total = static_cast<std::int64_t>(signal_.size() * sizeof(float));
    const Clock::time_point now = Clock::now();
    // The clock starts at the first pull, not at construction.
    if (!started_) {
        start_ = now;
        started_ = true;
    }
    if (position_ >= total) {
        // The end is told once per block it falls in.
        while (static_cast<std::int64_t>(blockEnds_.size()) <= total / kBlockBytes) blockEnds_.push_back(now);
        return -1;
    }
    // Whole pieces made due by the clock, after the burst.
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Whole pieces only: with pieceBytes_ P, an elapsed time worth 2.9 P bytes makes 2 pieces due,
    // after the burst.
    const auto pieces = static_cast<std::int64_t>(elapsed * bytesPerSecond_) / pieceBytes_;
    const std::int64_t due = std::min(total, burstBytes_ + pieces * pieceBytes_);
    if (due <= position_) {
        const auto next = start_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>((pieces + 1) * pieceBytes_ / bytesPerSecond_));
        // Sleeps until the next piece falls due, but never more than 100 ms, then reports no data.
        std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(100)));
        return 0;
    }
    const std::int64_t n = std::min<std::int64_t>(length, due - position_);
    std::memcpy(dst, reinterpret_cast<const std::byte*>(signal_.data()) + position_, static_cast<std::size_t>(n));
    position_ += n;
    const Clock::time_point handedOut = Clock::now();
    while (static_cast<std::int64_t>(blockEnds_.size()) < position_ / kBlockBytes) blockEnds_.push_back(handedOut);
    return static_cast<std::int32_t>(n);
}

PacedSource::Clock::time_point PacedSource::lastInputOf(std::int64_t block) const
{
    // A block not yet complete gets the latest possible time, so the test's duration after it
    // comes out negative.
    return block < static_cast<std::int64_t>(blockEnds_.size()) ? blockEnds_[static_cast<std::size_t>(block)]
                                                                : Clock::time_point::max();
}

std::vector<double> SincKernel(std::int64_t n)
{
    // A half-length n gives 2n + 1 taps.
    std::vector<double> kernel(static_cast<std::size_t>(2 * n + 1));
    BuildSincKernel(n, kernel.data());
    return kernel;
}

std::vector<float> ReferenceBlock(const std::vector<float>& signal, std::int64_t block,
                                  const std::vector<double>& kernel, float rate)
{
    const std::int64_t inFrames = kBlockFrames + kOverlapFrames;
    const auto signalFrames = static_cast<std::int64_t>(signal.size() / 2);
    std::vector<float> in(static_cast<std::size_t>(2 * inFrames), 0.0f);
    for (std::int64_t j = 0; j < inFrames; ++j) {
        // The window starts kOverlapFrames before the block: for block 0 those frames, and any
        // past the signal's end, stay zero.
        const std::int64_t s = block * kBlockFrames - kOverlapFrames + j;
        if (s < 0 || s >= signalFrames) continue;
        in[2 * j] = signal[2 * s];
        in[2 * j + 1] = signal[2 * s + 1];
    }
    ApplyGain(in.data(), inFrames * 8);
    std::vector<float> filtered(static_cast<std::size_t>(2 * kBlockFrames));
    FirConvolve(in.data(), kernel.data(), filtered.data(), kernel.size(), kBlockFrames * 8);
    std::vector<float> out(static_cast<std::size_t>(BlockBufferBytes / 4), 0.0f);
    // Each output frame holds four floats: the gained input pair, then the filtered pair. The
    // buffer beyond 4 * kBlockFrames stays zero for the biquad.
    for (std::int64_t j = 0; j < kBlockFrames; ++j) {
        out[4 * j] = in[2 * j];
        out[4 * j + 1] = in[2 * j + 1];
        out[4 * j + 2] = filtered[2 * j];
        out[4 * j + 3] = filtered[2 * j + 1];
    }
    BiquadParams params{out.data(), BlockBufferBytes, (1.0 * static_cast<double>(rate)) * 2};
    BiquadLowPass(&params);
    // Only the first kPlayBytes of the processed buffer are what the output plays.
    out.resize(static_cast<std::size_t>(kPlayBytes / 4));
    return out;
}

ExpectedOutput::ExpectedOutput(const std::vector<float>& signal, std::int64_t blocks,
                               const std::vector<double>& kernel)
{
    for (std::int64_t b = 0; b < blocks; ++b) blocks_.push_back(ReferenceBlock(signal, b, kernel));
}

bool ExpectedOutput::matches(const std::byte* data, std::int64_t offset, std::int64_t length) const
{
    static const std::vector<std::byte> zeros(1 << 20);
    while (length > 0) {
        // For example, offset kPlayBytes + 10 is unit 1, which is block 0, at byte 10.
        const std::int64_t unit = offset / kPlayBytes;  // 0: the silent front buffer
        const std::int64_t within = offset % kPlayBytes;
        const std::int64_t n = std::min(length, kPlayBytes - within);
        const auto b = static_cast<std::size_t>(unit - 1);
        // Both the front buffer and every unit past the last reference block must be silence.
        if (unit >= 1 && b < blocks_.size()) {
            const auto* ref = reinterpret_cast<const std::byte*>(blocks_[b].data()) + within;
            if (std::memcmp(data, ref, static_cast<std::size_t>(n)) != 0) return false;
        } else {
            // Compared in 1 MiB steps against a shared zero buffer, so a request of any length
            // needs no zero buffer of its own.
            for (std::int64_t done = 0; done < n; done += static_cast<std::int64_t>(zeros.size())) {
                const auto m = static_cast<std::size_t>(std::min<std::int64_t>(n - done, zeros.size()));
                if (std::memcmp(data + done, zeros.data(), m) != 0) return false;
            }
        }
        data += n;
        offset += n;
        length -= n;
    }
    return true;
}

void Player::request(std::int64_t length)
{
    // At least one byte, so data() is usable for a zero-length request.
    buffer_.resize(static_cast<std::size_t>(std::max<std::int64_t>(length, 1)));
    // The fill pattern is not silence, so any byte the callback leaves unwritten fails the
    // comparison.
    std::memset(buffer_.data(), 0x5a, buffer_.size());  // nothing may be left unwritten
    const std::uint32_t got =
        BlockPipeline::OutputCallback(buffer_.data(), static_cast<std::uint32_t>(length), pipeline_.callbackUser());
    EXPECT_EQ(got, static_cast<std::uint32_t>(length));
}

bool Player::waitReady()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!pipeline_.nextBlockReady() && !pipeline_.streamFinished()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Player::playChecked(const ExpectedOutput& expected, std::int64_t length, std::int64_t requestLength)
{
    for (std::int64_t done = 0; done < length;) {
        const std::int64_t n = std::min(requestLength, length - done);
        // A request that reaches the end of the playing block, or one made while
        // the output sits at that end, needs the next block.
        const std::int64_t within = played_ % kPlayBytes;
        // Waiting here for the next block keeps a request that crosses a block boundary from being
        // answered with silence just because the pump is slower than the test.
        if ((within + n >= kPlayBytes || (played_ > 0 && within == 0)) && !waitReady()) {
            ADD_FAILURE() << "no block came";
            return false;
        }
        request(n);
        if (!expected.matches(buffer(), played_, n)) {
            ADD_FAILURE() << "mismatch in the request at output byte " << played_;
            return false;
        }
        played_ += n;
        done += n;
    }
    return true;
}

void Player::drain()
{
    const std::int64_t chunk = 8 << 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Requests 8 MiB at a time until the stream has finished and no block is waiting, within three
    // minutes. The sleep when no block is ready keeps the loop from spinning on silence.
    while (!(pipeline_.streamFinished() && !pipeline_.nextBlockReady())) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the pump never finished";
            return;
        }
        request(chunk);
        if (!pipeline_.nextBlockReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quenda::test
