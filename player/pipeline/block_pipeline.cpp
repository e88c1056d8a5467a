#include "block_pipeline.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "CopyMemoryQuenda.h"
#include "biquad.h"
#include "fir.h"
#include "gain.h"
#include "hand_over.h"
#include "settings.h"
#include "sinc_kernel.h"

namespace quenda {

namespace {

constexpr std::uint64_t kMode = PlayerSettings.LibraryMode;
constexpr std::int64_t kBlockBytes = PlayerSettings.BlockBytes;
constexpr std::int64_t kOverlapBytes = PlayerSettings.OverlapBytes;
constexpr std::int64_t kQuarterBytes = PlayerSettings.QuarterBytes;
constexpr std::int64_t kPlayBytes = 2 * kBlockBytes;  // the played part of an output buffer
constexpr std::int64_t kInputBytes = kBlockBytes + kOverlapBytes;  // a block's input: carried-over head and block
constexpr std::int64_t kQuarterFrames = kQuarterBytes / 8;
constexpr std::int64_t kMaxTaps = PlayerSettings.OverlapBytes / 8;
static_assert(kBlockBytes % 16 == 0 && kOverlapBytes % 16 == 0, "frame pairs keep their parity in every piece");

// How long a wait lasts before it looks at the stop request again.
constexpr std::chrono::milliseconds kStopPoll{20};
// The same for a worker waiting for input, which a stop request also wakes.
constexpr std::chrono::milliseconds kWorkerPoll{1000};

// Output frames a worker or the kernel thread computes between two looks at
// the stop request. Every output frame of FirConvolve depends only on its own
// input window, so splitting a quarter into runs (here, and where the input
// has arrived so far) changes no bit; with the longest kernel a run is a few
// tens of milliseconds.
constexpr std::uint64_t kRunFrames = 2048;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Clear(std::byte* destination, std::int64_t length)
{
    ClearMemoryQuenda(kMode, length, &ZeroWord, destination);
}

void Copy(const std::byte* source, std::byte* destination, std::int64_t length)
{
    CopyMemoryQuenda(kMode, length, source, destination);
}

// FirConvolve over `byteCount` bytes of output in runs, checking `stop`
// between runs. False when stopped before the end.
bool ConvolveInRuns(const std::byte* input, const double* kernel, std::byte* output, std::uint64_t taps,
                    std::uint64_t byteCount, const std::atomic<bool>& stop)
{
    const std::uint64_t frames = byteCount / 8;
    for (std::uint64_t done = 0; done < frames; done += kRunFrames) {
        if (stop.load(std::memory_order_relaxed)) return false;
        const std::uint64_t run = std::min(kRunFrames, frames - done);
        FirConvolve(input + 8 * done, kernel, output + 8 * done, taps, 8 * run);
    }
    return true;
}

}  // namespace

BlockPipeline::BlockPipeline(BlockBuffers& buffers, Hooks hooks, Options options)
    : buffers_(buffers), hooks_(std::move(hooks)), options_(std::move(options))
{
    playPosition = buffers_.FrontBuffer;
    playEnd = buffers_.FrontBuffer + kPlayBytes;
    if (!options_.kernel.empty()) {
        if (static_cast<std::int64_t>(options_.kernel.size()) > kMaxTaps) {
            throw std::invalid_argument("A kernel longer than 65536 taps does not fit KernelBuffer.");
        }
        Copy(reinterpret_cast<const std::byte*>(options_.kernel.data()), buffers_.KernelBuffer,
             static_cast<std::int64_t>(8 * options_.kernel.size()));
        kernelHalfLength = static_cast<std::int64_t>(options_.kernel.size());
        kernelReadyAt_ = Clock::now();
        kernelReady_.store(true, std::memory_order_release);
        kernelFinished.release();
    }
}

BlockPipeline::~BlockPipeline()
{
    stopPump();
}

void BlockPipeline::startPump(station::SampleSource& source, float reportedRate)
{
    if (pump_.joinable()) throw std::logic_error("The pump runs once per pipeline.");
    source_ = &source;
    reportedRate_ = reportedRate;
    // Fence: the buffers the caller cleared, and a given kernel, pass to the pump.
    HandOverFence();
    pump_ = std::thread([this] { BlockPumpThread(); });
}

void BlockPipeline::startKernel(std::int64_t halfLength)
{
    if (kernel_.joinable() || !options_.kernel.empty()) {
        throw std::logic_error("The kernel is designed once per pipeline.");
    }
    if (halfLength < 1 || 2 * halfLength + 1 > kMaxTaps) {
        throw std::invalid_argument("The kernel half-length must lie between 1 and 32767.");
    }
    kernelHalfLength = halfLength;
    kernelRunning_.store(true, std::memory_order_release);
    // Fence: the buffers the caller cleared pass to the kernel thread.
    HandOverFence();
    kernel_ = std::thread([this] { KernelThread(); });
}

bool BlockPipeline::kernelRunning() const
{
    return kernelRunning_.load(std::memory_order_acquire);
}

bool BlockPipeline::readyForOutput() const
{
    if (!kernelReady_.load(std::memory_order_acquire)) return false;
    const double margin = options_.startMarginSeconds;
    // The stream's rate as reported, whole frames of 8 bytes.
    const double marginBytes = margin * static_cast<double>(reportedRate_) * 8.0;
    if (static_cast<double>(arrivedBytes_.load(std::memory_order_relaxed)) >= marginBytes) return true;
    if (totalFrames_.load(std::memory_order_acquire) >= 0) return true;  // the stream has ended
    return std::chrono::duration<double>(Clock::now() - kernelReadyAt_).count() >= margin;
}

std::int64_t BlockPipeline::playedInputFrames() const
{
    // Input frame f lies at frame f + 65536 of the concatenated blocks (the
    // first block starts with the carried-over tail, zeros at first), and every
    // input frame becomes two output frames, the input frame first. The played
    // bytes run through the silent front buffer before the first block.
    const std::int64_t outputFrames = playedBlockBytes_.load(std::memory_order_relaxed) / 8;
    const std::int64_t intoBlocks = outputFrames - kPlayBytes / 8 - 2 * (kOverlapBytes / 8);
    return intoBlocks <= 0 ? 0 : (intoBlocks + 1) / 2;
}

std::int64_t BlockPipeline::lateHandoffs() const
{
    return lateHandoffs_.load(std::memory_order_relaxed);
}

std::int64_t BlockPipeline::filteredFrames() const
{
    std::int64_t frames = 0;
    for (const auto& f : filtered_) frames += f.load(std::memory_order_relaxed);
    return frames;
}

void BlockPipeline::stopPump()
{
    stop_.store(true, std::memory_order_relaxed);
    for (system::Semaphore& wake : workerWake_) wake.release();
    // From a hook on the pump thread the request is all that can be done; the
    // owner's later call or the destructor joins.
    if (pump_.joinable() && pump_.get_id() == std::this_thread::get_id()) return;
    if (pump_.joinable()) pump_.join();
    if (kernel_.joinable()) kernel_.join();
}

// ---------------------------------------------------------------------------
// Kernel thread

void BlockPipeline::KernelThread()
{
    const Clock::time_point start = Clock::now();
    if (options_.kernelThreadStarted) options_.kernelThreadStarted();
    const std::int64_t n = kernelHalfLength;
    auto* kernel = reinterpret_cast<double*>(buffers_.KernelBuffer);
    BuildSincKernel(n, kernel);
    TransMemoryOstrel(kMode, kOverlapBytes, kernel, kernel);
    kernelHalfLength = n + n + 1;
    // The first worker's pass, over the ConvInputBuffer that PLAY cleared: the
    // pump does not write ConvInputBuffer before this thread has ended.
    ConvolveInRuns(buffers_.ConvInputBuffer, kernel, buffers_.ConvOutputBuffer,
                   static_cast<std::uint64_t>(kernelHalfLength), static_cast<std::uint64_t>(kQuarterBytes), stop_);
    kernelSeconds_ = secondsSince(start);
    // Fence: KernelBuffer and ConvOutputBuffer pass to the pump and its workers.
    HandOverFence();
    kernelReadyAt_ = Clock::now();
    kernelReady_.store(true, std::memory_order_release);
    kernelFinished.release();
    kernelRunning_.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Output callback

void BlockPipeline::switchBuffers()
{
    std::swap(buffers_.FrontBuffer, buffers_.BackBuffer);
    backReady.store(false, std::memory_order_relaxed);
    swaps_.fetch_add(1, std::memory_order_relaxed);
    blockSemaphore.release();
    playPosition = buffers_.FrontBuffer;
    playEnd = buffers_.FrontBuffer + kPlayBytes;
}

std::uint32_t BlockPipeline::OutputCallback(void* request, std::uint32_t length, void* user)
{
    auto* self = static_cast<BlockPipeline*>(user);
    auto* out = static_cast<std::byte*>(request);
    const auto wanted = static_cast<std::int64_t>(length);
    Clear(out, wanted);

    std::int64_t offset = 0;
    while (offset < wanted) {
        if (self->playPosition == self->playEnd) {
            // The front buffer is used up. Start the next block only once it has
            // been handed off completely; until then the rest stays silence.
            if (!self->backReady.load(std::memory_order_acquire)) {
                if (!self->lateCounted_ && !self->streamFinished_.load(std::memory_order_acquire)) {
                    self->lateHandoffs_.fetch_add(1, std::memory_order_relaxed);
                    self->lateCounted_ = true;
                }
                break;
            }
            self->lateCounted_ = false;
            self->switchBuffers();
        }
        const std::int64_t n = std::min(wanted - offset, static_cast<std::int64_t>(self->playEnd - self->playPosition));
        Copy(self->playPosition, out + offset, n);
        self->playPosition += n;
        offset += n;
        self->playedBlockBytes_.fetch_add(n, std::memory_order_relaxed);
        // A request that reaches the end swaps during that request, so the next
        // one starts at the new front buffer's first byte.
        if (self->playPosition == self->playEnd && self->backReady.load(std::memory_order_acquire)) {
            self->switchBuffers();
        }
    }
    // Fence: the request buffer, filled with streaming stores, passes to the
    // output's own code, which may hand it to yet another thread.
    HandOverFence();
    return length;
}

// ---------------------------------------------------------------------------
// Convolution worker

bool BlockPipeline::waitForWork(int quarter)
{
    while (!workerWake_[quarter].tryAcquireFor(kWorkerPoll)) {
        if (stopping()) return false;
    }
    return !stopping();
}

std::int64_t BlockPipeline::ConvolutionWorker(std::uint64_t quarterCode)
{
    int k;
    switch (quarterCode) {
    case 2: k = 0; break;
    case 4: k = 1; break;
    case 8: k = 2; break;
    case 16: k = 3; break;
    default: return 0;
    }
    // Fence on every way out: this worker's quarters pass to the pump at its join.
    struct FenceAtEnd {
        ~FenceAtEnd() { HandOverFence(); }
    } fenceAtEnd;
    system::setCurrentThreadPriority(PlayerSettings.WorkerPriority);
    QuarterParams& p = WorkerParams[k];
    std::byte* base = buffers_.WorkBufferA + 2 * k * kQuarterBytes;

    // Output frame i of the quarter reads ConvInputBuffer frames first + i to
    // first + i + taps - 1: it is convolved once those have arrived.
    const std::uint64_t frames = p.byteCount / 8;
    const auto first = static_cast<std::int64_t>((p.input - buffers_.ConvInputBuffer) / 8);
    const auto lookAhead = static_cast<std::int64_t>(p.taps) - 1;
    std::uint64_t done = 0;
    double convolution = 0;
    while (done < frames) {
        const std::int64_t reach = inputReady_.load(std::memory_order_acquire) - lookAhead - first;
        const std::uint64_t limit = reach <= 0 ? 0 : std::min(frames, static_cast<std::uint64_t>(reach));
        if (limit <= done) {
            if (!waitForWork(k)) return 0;
            continue;
        }
        const Clock::time_point start = Clock::now();
        if (!ConvolveInRuns(p.input + 8 * done, p.kernel, p.output + 8 * done, p.taps, 8 * (limit - done), stop_))
            return 0;
        convolution += secondsSince(start);
        done = limit;
        filtered_[k].store(static_cast<std::int64_t>(done), std::memory_order_relaxed);
    }
    p.convolutionSeconds = convolution;

    // The interleave writes twice as fast as the input arrives, over the part
    // of WorkBufferA where it arrives: it waits for the whole block.
    while (!inputDone_.load(std::memory_order_acquire)) {
        if (!waitForWork(k)) return 0;
    }
    const Clock::time_point start = Clock::now();
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (i % (64 * kRunFrames) == 0 && stopping()) return 0;
        CopyMemoryQuenda(kMode, 8, p.input + 8 * i, base + 16 * i);
        CopyMemoryQuenda(kMode, 8, p.output + 8 * i, base + 16 * i + 8);
    }
    p.interleaveSeconds = secondsSince(start);
    return 0;
}

// ---------------------------------------------------------------------------
// Block pump

bool BlockPipeline::readBlock(std::int64_t& got, bool& ended)
{
    std::byte* block = buffers_.WorkBufferA + kOverlapBytes;
    got = 0;
    Clear(block, kBlockBytes);
    if (stopping()) return false;
    // A failure of the first request counts as nothing read; the next decides.
    std::int32_t result = source_->pull(block, static_cast<std::uint32_t>(kBlockBytes));
    if (result >= 0) {
        got = result;
        arrivedBytes_.fetch_add(result, std::memory_order_relaxed);
        if (hooks_.progress) hooks_.progress(got, kBlockBytes);
        prepareInput(kOverlapBytes + got);
    }
    while (got < kBlockBytes) {
        if (stopping()) return false;
        Clear(block + got, kBlockBytes - got);
        result = source_->pull(block + got, static_cast<std::uint32_t>(kBlockBytes - got));
        if (result < 0) {
            ended = true;
            return true;
        }
        got += result;
        arrivedBytes_.fetch_add(result, std::memory_order_relaxed);
        if (hooks_.progress) hooks_.progress(got, kBlockBytes);
        prepareInput(kOverlapBytes + got);
        takeSwap(false);
    }
    return true;
}

bool BlockPipeline::waitForKernel()
{
    if (kernelTaken_) return true;
    while (!kernelFinished.tryAcquireFor(kStopPoll)) {
        if (stopping()) return false;
    }
    kernelTaken_ = true;
    return true;
}

void BlockPipeline::prepareInput(std::int64_t end)
{
    // The workers and the kernel thread's own pass share ConvInputBuffer,
    // ConvOutputBuffer and the tap count: nothing of them is touched before
    // the kernel is final. The input waits in WorkBufferA meanwhile.
    if (!kernelTaken_) {
        if (!kernelFinished.tryAcquireFor(std::chrono::milliseconds(0))) return;
        kernelTaken_ = true;
    }
    if (!workersStarted_) startWorkers();
    // Whole pairs of frames, so that the gain scales the same frames as over
    // the whole block; the block's end is a whole pair.
    end = std::min(end, kInputBytes) / 16 * 16;
    if (end <= preparedBytes_) return;
    const std::int64_t from = preparedBytes_;
    BlockTimings& t = timings_;
    Clock::time_point start = Clock::now();
    // The block's last OverlapBytes, as read, become the head of the next block.
    if (end > kBlockBytes) {
        const std::int64_t tail = std::max(from, kBlockBytes);
        Copy(buffers_.WorkBufferA + tail, buffers_.OverlapBuffer + (tail - kBlockBytes), end - tail);
        t.clearsAndCopies += secondsSince(start);
    }
    start = Clock::now();
    ApplyGain(buffers_.WorkBufferA + from, end - from);
    t.gain += secondsSince(start);
    start = Clock::now();
    TransMemoryOstrel(kMode, end - from, buffers_.WorkBufferA + from, buffers_.ConvInputBuffer + from);
    t.transfer += secondsSince(start);
    preparedBytes_ = end;
    // Fence: ConvInputBuffer up to `end` passes to the workers.
    HandOverFence();
    inputReady_.store(end / 8, std::memory_order_release);
    // Woken: the workers with new output frames to convolve (as a rule one).
    const std::int64_t lookAhead = kernelHalfLength - 1;
    for (std::int64_t k = 0; k < 4; ++k) {
        const auto reach = [&](std::int64_t bytes) {
            return std::clamp(bytes / 8 - lookAhead - k * kQuarterFrames, std::int64_t{0}, kQuarterFrames);
        };
        if (reach(end) > reach(from)) workerWake_[k].release();
    }
}

void BlockPipeline::startWorkers()
{
    workersStarted_ = true;
    workersStart_ = Clock::now();
    // Fence: the clears of ConvOutputBuffer and WorkBufferA at the last
    // hand-off pass to the workers, which write both.
    HandOverFence();
    static constexpr std::uint64_t kCodes[4] = {2, 4, 8, 16};
    for (int k = 0; k < 4; ++k) {
        WorkerParams[k] = QuarterParams{
            .input = buffers_.ConvInputBuffer + k * kQuarterBytes,
            .kernel = reinterpret_cast<const double*>(buffers_.KernelBuffer),
            .output = buffers_.ConvOutputBuffer + k * kQuarterBytes,
            .taps = static_cast<std::uint64_t>(kernelHalfLength),
            .byteCount = static_cast<std::uint64_t>(kQuarterBytes),
        };
        inline_[k] = false;
        try {
            workers_[k] = std::thread([this, code = kCodes[k]] { ConvolutionWorker(code); });
        } catch (const std::system_error&) {
            inline_[k] = true;  // no thread to be had: the pump does this quarter itself once the block is in
        }
    }
}

void BlockPipeline::joinWorkers()
{
    for (std::thread& w : workers_) {
        if (w.joinable()) w.join();
    }
}

bool BlockPipeline::finishBlock()
{
    BlockTimings& t = timings_;
    if (!waitForKernel()) return false;
    prepareInput(kInputBytes);  // starts the workers if no input came before the kernel
    if (options_.stageReached) options_.stageReached(Stage::Transferred);
    if (stopping()) return false;

    // What the interleave does not write, and the biquad runs through.
    Clock::time_point start = Clock::now();
    Clear(buffers_.WorkBufferA + kPlayBytes, BlockBufferBytes - kPlayBytes);
    t.clearsAndCopies += secondsSince(start);
    // Fence: the cleared tail of WorkBufferA passes to the workers.
    HandOverFence();
    inputDone_.store(true, std::memory_order_release);
    for (system::Semaphore& wake : workerWake_) wake.release();

    static constexpr std::uint64_t kCodes[4] = {2, 4, 8, 16};
    for (int k = 0; k < 4; ++k) {
        if (inline_[k]) ConvolutionWorker(kCodes[k]);
    }
    joinWorkers();
    t.workers = secondsSince(workersStart_);
    t.convolution = 0;
    t.interleave = 0;
    for (const QuarterParams& p : WorkerParams) {
        t.convolution = std::max(t.convolution, p.convolutionSeconds);
        t.interleave = std::max(t.interleave, p.interleaveSeconds);
    }
    if (stopping()) return false;
    if (options_.stageReached) options_.stageReached(Stage::Interleaved);

    start = Clock::now();
    BiquadParams biquad{
        .samples = buffers_.WorkBufferA,
        .byteLength = BlockBufferBytes,
        .sampleRate = (PlayerSettings.UnitScale * static_cast<double>(reportedRate_)) * 2.0,
    };
    BiquadLowPass(&biquad);
    t.biquad = secondsSince(start);
    if (stopping()) return false;

    // BackBuffer is free once the callback has started the block before.
    if (!takeSwap(true)) return false;
    start = Clock::now();
    Copy(buffers_.WorkBufferA, buffers_.BackBuffer, kPlayBytes);
    // Fence: the hand-off copy in BackBuffer passes to the output callback.
    HandOverFence();
    t.clearsAndCopies += secondsSince(start);
    return true;
}

bool BlockPipeline::takeSwap(bool wait)
{
    if (!awaitingSwap_) return true;
    if (wait) {
        system::setCurrentThreadPriority(PlayerSettings.PumpWaitPriority);
        while (!blockSemaphore.tryAcquireFor(kStopPoll)) {
            if (stopping()) return false;
        }
        system::setCurrentThreadPriority(PlayerSettings.PumpReadPriority);
    } else if (!blockSemaphore.tryAcquireFor(std::chrono::milliseconds(0))) {
        return true;
    }
    awaitingSwap_ = false;
    // The callback has moved onto the block last handed off: clear the one it left.
    const Clock::time_point start = Clock::now();
    Clear(buffers_.BackBuffer, BlockBufferBytes);
    timings_.clearsAndCopies += secondsSince(start);
    return true;
}

bool BlockPipeline::pumpBlock(bool& ended, bool& lastBlock)
{
    // The workers of this block end with it, whichever way it ends.
    struct JoinAtEnd {
        BlockPipeline& self;
        ~JoinAtEnd() { self.joinWorkers(); }
    } joinAtEnd{*this};
    timings_ = BlockTimings{};
    workersStarted_ = false;
    preparedBytes_ = 0;
    inputReady_.store(0, std::memory_order_relaxed);
    inputDone_.store(false, std::memory_order_relaxed);
    for (auto& f : filtered_) f.store(0, std::memory_order_relaxed);

    BlockTimings& t = timings_;
    Clock::time_point start = Clock::now();
    Copy(buffers_.OverlapBuffer, buffers_.WorkBufferA, kOverlapBytes);
    t.clearsAndCopies += secondsSince(start);

    start = Clock::now();
    if (!ended) {
        std::int64_t got = 0;
        if (!readBlock(got, ended)) return false;
        decodedBytes_ += got;
        if (ended) {
            totalFrames_.store((decodedBytes_ + 7) / 8, std::memory_order_release);
            lastBlock = got <= kBlockBytes - kOverlapBytes;
        }
    } else {
        Clear(buffers_.WorkBufferA + kOverlapBytes, kBlockBytes);
        lastBlock = true;
    }
    const Clock::time_point lastInput = Clock::now();
    t.read = std::chrono::duration<double>(lastInput - start).count();

    if (!finishBlock()) return false;
    t.afterLastInput = secondsSince(lastInput);
    if (options_.stageReached) options_.stageReached(Stage::HandedOff);
    // Only now may the callback start the block.
    awaitingSwap_ = true;
    backReady.store(true, std::memory_order_release);

    // Ready for the next block; the callback may already be playing this one.
    start = Clock::now();
    std::swap(buffers_.WorkBufferA, buffers_.WorkBufferB);
    Clear(buffers_.WorkBufferA, BlockBufferBytes);
    Clear(buffers_.ConvInputBuffer, BlockBufferBytes);
    Clear(buffers_.ConvOutputBuffer, BlockBufferBytes);
    t.clearsAndCopies += secondsSince(start);
    return true;
}

void BlockPipeline::BlockPumpThread()
{
    // After the stream has ended: the block in which it ended is completed with
    // silence; if the look-ahead tail of that block holds input that its output
    // does not reach, one more block of silence after that tail is processed.
    bool ended = false;
    bool lastBlock = false;
    for (;;) {
        system::setCurrentThreadPriority(PlayerSettings.PumpReadPriority);
        if (!pumpBlock(ended, lastBlock)) return;
        if (lastBlock) break;
    }
    streamFinished_.store(true, std::memory_order_release);
    if (hooks_.streamEnded) hooks_.streamEnded();
}

}  // namespace quenda
