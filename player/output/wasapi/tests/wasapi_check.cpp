// The WASAPI output on the system's real audio, for the Wine tests' script
// (wine_wasapi_test.sh), which sets up the devices and reads what happened:
//   wasapi_check probe [rate]
//       the format probe: "format=<code> error=<code> reason=<text>"; then, for
//       every line read from standard input, the same probe again in the same
//       process (the script changes the device in between)
//   wasapi_check play <seconds>
//       plays a known signal at 88,200 Hz for that long through the output and
//       prints how the device was opened and how many frames were handed out
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "output/wasapi/wasapi_output.h"

namespace {

using quenda::output::WasapiOutput;

constexpr int kRate = 88200;

void printProbe(WasapiOutput& output, int rate) {
    const int format = output.checkFormat(rate, 2);
    std::printf("format=%d error=%d reason=%s\n", format, output.lastError(), output.lastErrorText().c_str());
    std::fflush(stdout);
}

int probe(int rate) {
    WasapiOutput output;
    printProbe(output, rate);
    for (std::string line; std::getline(std::cin, line);) printProbe(output, rate);
    return 0;
}

// Left a 1 kHz sawtooth, right noise over the whole scale (every mantissa bit
// in use, so that any conversion or mixing on the way shows). Both are exact
// functions of the frame's number, so the script makes the same frames.
struct Signal {
    std::uint64_t frames = 0;
    std::uint32_t noise = 0x9E3779B9u;
    std::atomic<int> calls{0};

    static std::uint32_t callback(void* buffer, std::uint32_t length, void* user) {
        auto* self = static_cast<Signal*>(user);
        auto* out = static_cast<float*>(buffer);
        for (std::uint32_t i = 0; i < length / 8; ++i, ++self->frames) {
            self->noise ^= self->noise << 13;
            self->noise ^= self->noise >> 17;
            self->noise ^= self->noise << 5;
            out[2 * i] = static_cast<float>(static_cast<double>(self->frames * 1000 % kRate) / 44100.0 - 1.0);
            out[2 * i + 1] = static_cast<float>(static_cast<std::int32_t>(self->noise) / 2147483648.0);
        }
        self->calls.fetch_add(1, std::memory_order_relaxed);
        return length;
    }
};

int play(double seconds) {
    Signal signal;
    WasapiOutput output;
    const int format = output.checkFormat(kRate, 2);
    std::printf("format=%d error=%d reason=%s\n", format, output.lastError(), output.lastErrorText().c_str());
    if (!output.init(kRate, 0.016f, 0.0f, &Signal::callback, &signal)) {
        std::printf("init failed: error=%d reason=%s\n", output.lastError(), output.lastErrorText().c_str());
        return 1;
    }
    std::printf("opened format=%d mode=%s buffer=%lu period=%lu\n", output.formatCode(),
                output.eventDriven() ? "event" : "polled", output.bufferFrames(), output.periodFrames());
    std::fflush(stdout);
    if (!output.start()) {
        std::printf("start failed: error=%d reason=%s\n", output.lastError(), output.lastErrorText().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    output.stop(true);
    const bool lost = output.deviceLost();
    output.free();
    // The device thread has ended: its counts are final.
    std::printf("handed-out=%llu calls=%d lost=%d\n", static_cast<unsigned long long>(signal.frames),
                signal.calls.load(), lost ? 1 : 0);
    return lost ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "probe") return probe(argc > 2 ? std::atoi(argv[2]) : kRate);
    if (command == "play" && argc == 3) return play(std::atof(argv[2]));
    std::fprintf(stderr, "usage: wasapi_check probe [rate] | play <seconds>\n");
    return 2;
}
