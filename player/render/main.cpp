// quenda-render: plays a source through the player's decoder and block
// pipeline into a WAV file instead of a device.
//
//   quenda-render [--half-length N] [--duration SECONDS] INPUT OUTPUT
//
// The output callback is called from this thread the way the device's thread
// would call it, except that at the end of each block it waits for the next
// one rather than playing silence: the file holds exactly what a device would
// play when no block is late, however long the processing takes, up to the
// end of the low-pass filter's ringing after the last input frame.
//
// Exit status: 0 done, 1 failed, 2 usage.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/block_buffers.h"
#include "pipeline/block_pipeline.h"
#include "pipeline/settings.h"
#include "station/address_text.h"
#include "station/ffmpeg_decoder.h"
#include "console.h"
#include "ending_source.h"
#include "output_file.h"
#include "process.h"
#include "wav_writer.h"

#ifndef QUENDA_VERSION
#define QUENDA_VERSION "unknown"
#endif

namespace {

using quenda::BlockPipeline;
using quenda::PlayerSettings;

constexpr std::int64_t kPlayBytes = 2 * PlayerSettings.BlockBytes;
constexpr std::int64_t kOverlapFrames = PlayerSettings.OverlapBytes / 8;
constexpr std::int64_t kChunkBytes = 8 * 16384;
constexpr std::int64_t kHalfLengths[] = {256, 512, 1024, 2048, 4096, 16384};

// The user's first interrupt (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break) ends the
// input where it is and the render finishes the file; a second one aborts and
// leaves no file.
std::atomic<int> gInterrupts{0};
std::atomic<bool> gEndInput{false};
std::atomic<bool> gAbort{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void OnInterrupt()
{
    if (gInterrupts.fetch_add(1) == 0) {
        gEndInput.store(true);
    } else {
        gAbort.store(true);
    }
}

// A failure worth one line on standard error and a non-zero exit.
struct Failure {
    std::string message;
    int status = 1;
};

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: quenda-render [OPTIONS] INPUT OUTPUT\n"
                 "Plays INPUT (a file or a stream URL) through the player's block chain into OUTPUT,\n"
                 "a WAV file of 32-bit float stereo at twice the input's rate: what a device would\n"
                 "play, the low-pass filter's ringing after the last input frame included.\n"
                 "\n"
                 "Options:\n"
                 "  --half-length N     kernel half-length: 256 (default), 512, 1024, 2048, 4096 or 16384\n"
                 "  --duration SECONDS  render only the first SECONDS of input, then finish as if the\n"
                 "                      stream ended there (to record a live station)\n"
                 "  --version           print the version and exit\n"
                 "  -h, --help          print this help and exit\n"
                 "\n"
                 "OUTPUT:\n"
                 "%s"
                 "  A file past 4 GiB is written as RF64; a stream's header marks an unknown length.\n"
                 "\n"
                 "The first %s ends the input there and finishes the file;\n"
                 "a second one aborts and leaves no file.\n"
                 "\n"
                 "Exit status: 0 done, 1 failed, 2 usage.\n",
                 quenda::render::OutputFile::help(), quenda::render::process::kInterruptsHelp);
}

struct Arguments {
    std::int64_t halfLength = 256;
    double duration = -1;  // seconds of input; negative: all of it
    std::string input;
    std::string output;
};

// The value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const std::string& name, const std::vector<std::string>& argv, std::size_t& i, std::string& value)
{
    const std::string& a = argv[i];
    if (a == name) {
        if (i + 1 >= argv.size()) throw Failure{name + " needs a value", 2};
        value = argv[++i];
        return true;
    }
    if (a.rfind(name + "=", 0) == 0) {
        value = a.substr(name.size() + 1);
        return true;
    }
    return false;
}

// `argv` as UTF-8, the program's name first.
Arguments Parse(const std::vector<std::string>& argv)
{
    Arguments args;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string a = argv[i];
        std::string value;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        if (a == "--version") {
            std::printf("quenda-render %s\n", QUENDA_VERSION);
            std::exit(0);
        }
        if (a == "--") {
            for (++i; i < argv.size(); ++i) positional.push_back(argv[i]);
            break;
        }
        if (OptionValue("--duration", argv, i, value)) {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            // Up to a century: far beyond any recording, and safely countable in bytes.
            if (value.empty() || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 3.2e9) {
                throw Failure{"--duration wants a number of seconds above 0, not " + value, 2};
            }
            args.duration = seconds;
        } else if (OptionValue("--half-length", argv, i, value)) {
            bool offered = false;
            for (std::int64_t n : kHalfLengths) offered = offered || value == std::to_string(n);
            if (!offered) {
                throw Failure{"half-length " + value + " is not offered; use 256, 512, 1024, 2048, 4096 or 16384", 2};
            }
            args.halfLength = std::stoll(value);
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            throw Failure{"unknown option " + a, 2};
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) throw Failure{"expected INPUT and OUTPUT (see --help)", 2};
    args.input = positional[0];
    args.output = positional[1];
    return args;
}

// Waits for `ready`, a little at a time; false when aborted.
template <class Ready>
bool WaitFor(Ready ready, quenda::render::InputNotices& notice)
{
    while (!ready()) {
        if (gAbort.load()) return false;
        notice.check();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Rendered {
    std::int64_t blocks = 0;  // output blocks written after the silent front buffer
    std::int64_t bytes = 0;   // bytes of audio written
};

// Whether the ringing has died away at this frame: both samples zero or
// subnormal (below 2^-126, some 759 dB under full scale). The low-pass filter
// rounds its state to float, and with no input its rounding holds the output
// at the smallest subnormals for good instead of reaching exact zeros, so that
// residue is where the ringing ends.
bool Decayed(const float* frame)
{
    const auto still = [](float x) { return std::fpclassify(x) == FP_ZERO || std::fpclassify(x) == FP_SUBNORMAL; };
    return still(frame[0]) && still(frame[1]);
}

// Plays the silent front buffer into nothing, then every block into `writer`
// up to the two frames of the last decoded input frame, then the rest of that
// block up to its last frame that has not decayed: the low-pass filter's
// ringing, which a device plays after the stream's end.
Rendered Render(BlockPipeline& pipeline, quenda::render::WavWriter& writer, quenda::render::InputNotices& notice)
{
    std::vector<std::byte> buffer(kChunkBytes);
    void* const user = pipeline.callbackUser();
    auto request = [&](std::int64_t n) {
        BlockPipeline::OutputCallback(buffer.data(), static_cast<std::uint32_t>(n), user);
    };
    const Failure aborted{"aborted"};

    for (std::int64_t played = 0; played < kPlayBytes;) {
        const std::int64_t n = std::min(kChunkBytes, kPlayBytes - played);
        request(n);
        played += n;
    }

    Rendered r;
    std::int64_t position = kPlayBytes;  // within the output buffer playing
    for (;;) {
        if (gAbort.load()) throw aborted;
        notice.check();
        const std::int64_t frames = pipeline.totalFrames();
        const std::int64_t limit = frames < 0 ? -1 : 2 * (kOverlapFrames + frames) * 8;
        if (limit >= 0 && r.bytes >= limit) break;
        if (position == kPlayBytes) {
            // The next block: already started by the request that ended the last
            // one, about to be, or never, once the pump has finished.
            const std::int64_t started = r.blocks;
            if (!WaitFor([&] {
                    return pipeline.swaps() > started || pipeline.nextBlockReady() || pipeline.streamFinished();
                }, notice)) {
                throw aborted;
            }
            if (pipeline.swaps() == started && !pipeline.nextBlockReady()) {
                throw Failure{"the pipeline ended before the last decoded frame was played"};
            }
            ++r.blocks;
            position = 0;
        }
        std::int64_t n = std::min(kChunkBytes, kPlayBytes - position);
        if (limit >= 0) n = std::min(n, limit - r.bytes);
        request(n);
        writer.write(buffer.data(), static_cast<std::uint64_t>(n));
        position += n;
        r.bytes += n;
    }

    // The ringing: decayed frames are held back until one that has not
    // decayed follows them, so the file ends with the last frame that has not.
    if (pipeline.totalFrames() == 0) return r;
    std::vector<std::byte> heldBack;
    while (position < kPlayBytes) {
        if (gAbort.load()) throw aborted;
        const std::int64_t n = std::min(kChunkBytes, kPlayBytes - position);
        request(n);
        position += n;
        const auto* frames = reinterpret_cast<const float*>(buffer.data());
        std::int64_t ringing = n / 8;  // frames up to the last one that has not decayed
        while (ringing > 0 && Decayed(frames + 2 * (ringing - 1))) --ringing;
        if (ringing > 0) {
            if (!heldBack.empty()) writer.write(heldBack.data(), heldBack.size());
            writer.write(buffer.data(), static_cast<std::uint64_t>(ringing * 8));
            r.bytes += static_cast<std::int64_t>(heldBack.size()) + ringing * 8;
            heldBack.clear();
        }
        heldBack.insert(heldBack.end(), buffer.begin() + ringing * 8, buffer.begin() + n);
    }
    return r;
}

int Run(const std::vector<std::string>& argv)
{
    const Arguments args = Parse(argv);
    const auto start = std::chrono::steady_clock::now();

    // The output first: a name that cannot be written is refused before any work.
    quenda::render::OutputFile output(args.output);
    // The sample memory before the input: once a station is open, the pump
    // starts taking its audio at once.
    quenda::BlockMemory memory;
    memory.clearAll();

    quenda::station::FfmpegDecoder::Options decoderOptions;
    decoderOptions.allowLocalFiles = true;
    decoderOptions.reconnect = true;  // a live station that drops is reopened, as in the player
    quenda::station::FfmpegDecoder decoder(decoderOptions);
    // The input as every message shows it: a password in a station's address
    // is never printed.
    const std::string input = quenda::station::printableAddress(args.input);
    std::unique_ptr<quenda::station::AudioStream> stream = decoder.openUrl(args.input);
    if (!stream) throw Failure{"cannot open " + input + ": " + decoder.lastError()};
    // Which of the station's offers plays (an HLS master's variant).
    if (const std::string note = stream->openingNote(); !note.empty()) {
        std::fprintf(stderr, "quenda-render: %s\n", note.c_str());
    }
    float rate = 0;
    if (!stream->sampleRate(rate) || !quenda::station::isUsableSampleRate(rate)) {
        throw Failure{"unusable sample rate in " + input};
    }
    const auto inputRate = std::lround(rate);
    const auto outputRate = static_cast<std::uint32_t>(2 * inputRate);
    std::int64_t limitBytes = -1;
    if (args.duration > 0) {
        const auto frames = std::llround(args.duration * static_cast<double>(inputRate));
        if (frames < 1) throw Failure{"--duration is shorter than one frame of the input", 2};
        limitBytes = 8 * static_cast<std::int64_t>(frames);
    }
    quenda::render::EndingSource source(*stream, limitBytes, gEndInput);
    auto recorded = [&source, inputRate] { return static_cast<double>(source.delivered() / 8) / inputRate; };

    quenda::render::WavWriter writer(output, outputRate);
    quenda::render::ProgressLine bar(quenda::render::process::prepareProgressLine(), recorded);
    quenda::render::InputNotices notice(bar, recorded, *stream, gEndInput);
    BlockPipeline::Hooks hooks;
    hooks.progress = [&bar](std::int64_t got, std::int64_t total) { bar.update(got, total); };

    BlockPipeline::Options options;
    options.stageReached = [&bar](BlockPipeline::Stage stage) {
        if (stage == BlockPipeline::Stage::Transferred) bar.processing();
    };

    Rendered r;
    {
        BlockPipeline pipeline(memory.buffers(), hooks, options);
        pipeline.startPump(source, rate);
        pipeline.startKernel(args.halfLength);
        try {
            r = Render(pipeline, writer, notice);
        } catch (...) {
            pipeline.stopPump();
            bar.close();
            throw;
        }
        pipeline.stopPump();
        bar.close();
        notice.check();  // the reconnection steps not told yet
        if (pipeline.totalFrames() == 0) {
            if (source.endedHere()) throw Failure{"stopped before any audio was recorded"};
            throw Failure{"no audio could be decoded from " + input};
        }
    }
    if (!source.endedHere()) {
        // The stream ended by itself: a resource cut short is not a finished one.
        const quenda::station::EndReport report = stream->endReport();
        if (report.kind == quenda::station::StreamEnd::Truncated) {
            throw Failure{input + " was cut short" + (report.reason.empty() ? "" : ": " + report.reason)};
        }
        if (report.kind == quenda::station::StreamEnd::Failed) {
            std::fprintf(stderr, "quenda-render: the station dropped and could not be reopened%s; the file ends there\n",
                         report.reason.empty() ? "" : (": " + report.reason).c_str());
        }
    }
    stream->stop();
    writer.finish();

    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "quenda-render: %lld block%s, %.1f s of audio%s, %.1f s taken\n",
                 static_cast<long long>(r.blocks), r.blocks == 1 ? "" : "s",
                 static_cast<double>(r.bytes / 8) / outputRate, writer.rf64() ? " (RF64)" : "", taken);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    quenda::render::process::catchInterrupts(OnInterrupt);
    try {
        return Run(quenda::render::process::arguments(argc, argv));
    } catch (const Failure& f) {
        std::fprintf(stderr, "quenda-render: %s\n", f.message.c_str());
        return f.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quenda-render: %s\n", e.what());
        return 1;
    }
}
