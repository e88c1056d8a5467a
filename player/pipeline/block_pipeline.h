// The block pipeline as the player drives it: the pump thread, the kernel
// thread and the output callback over the eight block buffers.
//
// The pump reads one block of decoded input, scales every other frame,
// interleaves each input frame with a FIR-filtered frame (four convolution
// workers, one per quarter), runs the biquad over the doubled block and copies
// it into BackBuffer. The output callback plays FrontBuffer and, at its end,
// swaps onto the next block once that block has been completely handed off;
// until then it plays silence. So a block may come late, but it is never cut,
// overwritten while it plays, or lost.
//
// A live station arrives in real time, so a block's last input comes shortly
// before the output needs the block. The pump therefore does not leave the
// convolution until then: as input arrives it scales it and moves it into
// ConvInputBuffer, and the workers, started with the block, convolve every
// run of their quarter whose input window (taps - 1 frames of look-ahead
// included) has arrived. Every output frame depends only on its own window,
// so the bytes are those of one whole-block pass. What is left after the
// block's last input is small and the same at every kernel length: the last
// runs, the interleave (which writes over WorkBufferA, where input still
// arrives, so it waits for the end of the block), the biquad and the hand-off
// copy. The output starts StartMarginSeconds into the stream at the earliest
// (readyForOutput), so every block's last input comes at least that long
// before the output needs the block.
//
// Nor does the pump wait for the callback to start a block before it reads
// the next: it takes the swap (blockSemaphore) as it comes and clears the
// buffer the callback left, and waits for it only when its next hand-off copy
// needs BackBuffer. So the input is taken as it arrives, and the load spreads
// evenly over the block.
//
// Store fences. The memory library and the FIR loop write sample memory with
// streaming stores and issue no fence; a semaphore, a join's lock or an atomic
// release alone does not order such stores on every processor. So wherever
// memory written that way passes to another thread, the writing thread issues
// one HandOverFence() (hand_over.h) first; nowhere else:
//
// | place (writing thread)                    | memory handed over                  | to                      |
// |-------------------------------------------|-------------------------------------|-------------------------|
// | startPump, startKernel (owner's thread)   | the caller's clears of the buffers  | pump, kernel thread;    |
// |                                           | and a given kernel                  | later the output thread |
// | end of KernelThread                       | KernelBuffer, ConvOutputBuffer      | pump and its workers    |
// | startWorkers, before starting them        | the clears of the last hand-off     | the four workers        |
// | prepareInput, before publishing inputReady| ConvInputBuffer up to inputReady    | the four workers        |
// | finishBlock, before publishing inputDone  | WorkBufferA's cleared tail          | the four workers        |
// | end of ConvolutionWorker                  | its quarters of ConvOutputBuffer    | pump, after the join    |
// |                                           | and WorkBufferA                     |                         |
// | finishBlock, after the hand-off copy      | the hand-off copy in BackBuffer     | output callback         |
// | end of OutputCallback                     | the request buffer it filled        | the output's own thread |
//
// Every other clear and copy is read back by the thread that wrote it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "block_buffers.h"
#include "station/decoder.h"
#include "output/output.h"
#include "system/threads.h"

namespace quenda {

// Where the time of one block went, in seconds of wall clock.
struct BlockTimings {
    double read = 0;             // pulling the block from the decoder, its clears included
    double gain = 0;             // ApplyGain
    double transfer = 0;         // TransMemoryOstrel into ConvInputBuffer
    double workers = 0;          // the four workers, start to last join
    double convolution = 0;      // FirConvolve, the slowest worker's share
    double interleave = 0;       // the 8-byte moves, the slowest worker's share
    double biquad = 0;           // BiquadLowPass over the doubled block
    double clearsAndCopies = 0;  // the pump's own bulk clears and copies, the hand-off copy included
    // From the block's last input to the hand-off: what the output waits for
    // once the block has arrived.
    double afterLastInput = 0;
    // The processing of the block, wherever it fell: gain to clears. The
    // workers' part overlaps the read when the input arrives over time.
    double processing() const { return gain + transfer + workers + biquad + clearsAndCopies; }
};

class BlockPipeline {
public:
    struct Hooks {
        // Bytes of the current block read so far, and the block size. Called on
        // the pump thread after every read.
        std::function<void(std::int64_t got, std::int64_t total)> progress;
        // The stream has failed or ended and its last block has been handed off.
        // Called once, on the pump thread.
        std::function<void()> streamEnded;
    };

    // Points in a block's cycle where a tool, a test or a benchmark may look at
    // the buffers; the hook runs on the pump thread and the pump waits for it.
    enum class Stage {
        Transferred,  // ConvInputBuffer holds the scaled block; OverlapBuffer the unscaled tail
        Interleaved,  // WorkBufferA holds the doubled block, before the biquad
        HandedOff,    // BackBuffer holds the finished block; lastTimings() is complete
    };

    // The output starts no earlier than this far into the stream (see
    // readyForOutput): it is the time a block's last input comes, at the
    // least, before the output needs the block, and so the time the pump has
    // for what is left of the block after its last input.
    static constexpr double StartMarginSeconds = 2.0;

    struct Options {
        // When not empty, these coefficients are the kernel and their count the
        // tap count, as if the kernel thread had run; startKernel is then not
        // called. For tests and benchmarks.
        std::vector<double> kernel;
        // The start margin of readyForOutput, in seconds (tests shorten or lengthen it).
        double startMarginSeconds = StartMarginSeconds;
        // Runs on the kernel thread before it designs the kernel (tests hold it back).
        std::function<void()> kernelThreadStarted;
        // See Stage.
        std::function<void(Stage)> stageReached;
    };

    // The buffers must have been cleared; the pipeline owns their contents
    // until it is destroyed. Start, stop and destroy it from one thread.
    BlockPipeline(BlockBuffers& buffers, Hooks hooks, Options options);
    BlockPipeline(BlockBuffers& buffers, Hooks hooks) : BlockPipeline(buffers, std::move(hooks), Options{}) {}
    ~BlockPipeline();  // stops everything still running
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Starts the pump thread reading `source` (which must outlive the pipeline)
    // whose rate the decoder reported as `reportedRate`. Once per pipeline.
    void startPump(station::SampleSource& source, float reportedRate);

    // Starts the kernel thread for half-length N (the player offers 256 …
    // 16384; anything from 1 to 32767 fits KernelBuffer). Once per pipeline.
    // The pump does not convolve its first block before this thread has ended.
    void startKernel(std::int64_t halfLength);

    // Whether the kernel thread still runs; polled by the main thread.
    bool kernelRunning() const;

    // Whether the output may start: the kernel is ready and the stream has
    // delivered the start margin's worth of audio. A station that delivers
    // more slowly, or not at all, does not hold the output back longer than
    // the margin after the kernel; one that has ended does not at all.
    // Polled by the main thread.
    bool readyForOutput() const;

    // The output callback and its user value, for the exclusive output. It
    // never waits and takes no lock; it is meant for one output thread at a time.
    static std::uint32_t OutputCallback(void* request, std::uint32_t length, void* user);
    void* callbackUser() { return this; }

    // Stops the pump (and the kernel thread) promptly wherever it is: reading,
    // processing or waiting. Joins them, so it returns once they have ended and
    // hold nothing. Idempotent. From a hook on the pump thread it only asks.
    void stopPump();

    // Times the output reached the end of its block before the next block had
    // been handed off, and played silence while waiting for it.
    std::int64_t lateHandoffs() const;

    // --- Observers, for the offline renderer and tests. ---

    // Whether a finished block waits in BackBuffer for the callback to start it.
    bool nextBlockReady() const { return backReady.load(std::memory_order_acquire); }
    // The number of input frames the stream delivered, once its end has been
    // seen (a partial last frame counts as one); -1 before.
    std::int64_t totalFrames() const { return totalFrames_.load(std::memory_order_acquire); }
    // The pump has handed off the stream's last block and ended.
    bool streamFinished() const { return streamFinished_.load(std::memory_order_acquire); }
    // Buffer swaps of the callback so far: one release of blockSemaphore each.
    std::int64_t swaps() const { return swaps_.load(std::memory_order_relaxed); }
    // How many input frames, from the stream's first, the output has played so
    // far. Input frame f is played as output frame 2 × (f + 65536) of the
    // blocks played (block k = (f + 65536) / 3969000, after the silent first
    // front buffer); silence played while a block is late counts for nothing.
    // Safe from any thread; the callback only stores one counter.
    std::int64_t playedInputFrames() const;
    // Timings of the block last handed off; read from the HandedOff stage hook
    // or after the pump has ended.
    const BlockTimings& lastTimings() const { return timings_; }
    // Seconds the kernel thread ran, once it has ended.
    double kernelSeconds() const { return kernelSeconds_; }
    // FIR output frames of the block in progress that the workers have
    // computed so far, over the four quarters. Safe from any thread.
    std::int64_t filteredFrames() const;

    // One quarter of the current block: FirConvolve over that quarter of
    // ConvInputBuffer, run by run as its input arrives, then, once the whole
    // block has arrived, the input and filtered frames interleaved into
    // WorkBufferA. The pump runs four per block on threads of their own, with
    // the codes 2, 4, 8 and 16 for quarters 0 to 3; any other code returns at
    // once without touching anything. Returns 0.
    std::int64_t ConvolutionWorker(std::uint64_t quarterCode);

private:
    using Clock = std::chrono::steady_clock;

    // What one worker reads, written by the pump just before it starts it.
    struct QuarterParams {
        const std::byte* input = nullptr;
        const double* kernel = nullptr;
        std::byte* output = nullptr;
        std::uint64_t taps = 0;
        std::uint64_t byteCount = 0;
        double convolutionSeconds = 0;  // written by the worker
        double interleaveSeconds = 0;
    };

    void BlockPumpThread();
    void KernelThread();
    bool pumpBlock(bool& ended, bool& lastBlock);
    bool readBlock(std::int64_t& got, bool& ended);
    void prepareInput(std::int64_t end);
    void startWorkers();
    void joinWorkers();
    bool finishBlock();
    bool waitForKernel();
    bool takeSwap(bool wait);
    bool waitForWork(int quarter);
    void switchBuffers();
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    BlockBuffers& buffers_;
    Hooks hooks_;
    Options options_;
    station::SampleSource* source_ = nullptr;
    float reportedRate_ = 0;

    // Kernel: written by the kernel thread (or the constructor), read by the
    // pump once kernelFinished has been taken.
    std::int64_t kernelHalfLength = 0;  // N, then the tap count 2N + 1
    system::Semaphore kernelFinished{0};
    bool kernelTaken_ = false;  // pump only: kernelFinished has been taken
    std::atomic<bool> kernelRunning_{false};
    std::atomic<bool> kernelReady_{false};  // the kernel is final; kernelReadyAt_ is set
    Clock::time_point kernelReadyAt_{};
    double kernelSeconds_ = 0;
    std::atomic<std::int64_t> arrivedBytes_{0};  // decoded bytes pulled from the stream so far

    // The block in progress. The pump prepares its input (tail kept, gain,
    // transfer) up to preparedBytes_ of WorkBufferA and publishes that as
    // inputReady_ frames of ConvInputBuffer; inputDone_ tells the workers that
    // the whole block has arrived and WorkBufferA is theirs to interleave into.
    QuarterParams WorkerParams[4];
    std::thread workers_[4];     // pump only
    bool workersStarted_ = false;  // pump only
    bool inline_[4] = {};          // pump only: no thread could be had, the pump does the quarter
    Clock::time_point workersStart_{};  // pump only
    std::int64_t preparedBytes_ = 0;    // pump only
    std::atomic<std::int64_t> inputReady_{0};
    std::atomic<bool> inputDone_{false};
    std::atomic<std::int64_t> filtered_[4]{};  // frames each worker has convolved
    system::Semaphore workerWake_[4];  // released when a quarter has new frames to convolve, when the block is in, and at a stop

    // Output side. playPosition and playEnd belong to the callback alone;
    // FrontBuffer and BackBuffer are exchanged only by the callback, before it
    // releases blockSemaphore.
    std::byte* playPosition = nullptr;
    std::byte* playEnd = nullptr;
    bool lateCounted_ = false;  // callback only: this wait has been counted
    system::Semaphore blockSemaphore{0};
    bool awaitingSwap_ = false;  // pump only: BackBuffer holds a block the callback has not started
    std::atomic<bool> backReady{false};  // BackBuffer holds a complete block
    std::atomic<std::int64_t> lateHandoffs_{0};
    std::atomic<std::int64_t> swaps_{0};
    std::atomic<std::int64_t> playedBlockBytes_{0};  // bytes of FrontBuffers played; callback writes

    std::atomic<std::int64_t> totalFrames_{-1};
    std::atomic<bool> streamFinished_{false};
    std::int64_t decodedBytes_ = 0;  // pump only
    BlockTimings timings_;           // pump only

    std::atomic<bool> stop_{false};
    std::thread pump_;
    std::thread kernel_;
};

}  // namespace quenda
