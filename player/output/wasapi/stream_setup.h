// The output's decisions, as plain code over the audio system of
// audio_system.h: which sample format a device gets, what a failure means for
// the player, and how a stream is opened (event-driven where the system grants
// it, polled where it does not).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/output.h"
#include "output/wasapi/audio_system.h"
#include "output/wasapi/sample_conversion.h"

namespace quenda::output::wasapi {

constexpr int kChannels = 2;
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
// A polled device is filled every 10 ms and holds at least 100 ms, so that a
// late wake-up of the feeding thread does not run it dry.
constexpr DWORD kPushFillMilliseconds = 10;
constexpr REFERENCE_TIME kPushBufferMinimum = 1'000'000;  // 100 ns units

// Why an operation failed: the player's code (ErrorCode) and the reason in
// words, naming the failing call.
struct Failure {
    int code = ErrorNone;
    std::string text;
    // The system's answer behind it, where there is one.
    HRESULT hr = S_OK;
};

// What a failed answer means for the player. `otherwise` stands for answers
// that name no cause of their own.
int errorCodeFor(HRESULT hr, int otherwise);

// The failure `answer` stands for: "call (what): code (value): words".
Failure failureOf(const Answer& answer, int otherwise, const std::string& what = {});

// A sample format the output can offer a device.
struct DeviceFormat {
    FormatCode code;            // what the probe reports
    SampleLayout layout;        // how the samples are written
    WAVEFORMATEXTENSIBLE wave;  // what the device is asked
    const char* name;           // for reasons: "32-bit float"
};

// The formats offered, richest first: 32-bit float, 32-bit integer, 24-bit
// (packed, then in 32-bit containers), 16-bit, 8-bit; stereo at `rate`.
std::vector<DeviceFormat> offeredFormats(int rate);

// The device's native format for `rate`: the first offered format that the
// client takes in exclusive mode. Every format refused is ErrorFormat; any
// other answer stops the search and tells why.
std::optional<DeviceFormat> chooseFormat(AudioClient& client, int rate, Failure& failure);

// The format probe: the default endpoint's native format for `rate`, or
// FormatUnsupported and why.
int probeFormat(AudioSystem& system, int rate, Failure& failure);

// A stream opened on the default endpoint, initialised and not started.
struct OpenStream {
    std::unique_ptr<AudioClient> client;
    DeviceFormat format;
    bool eventDriven = false;
    UINT32 bufferFrames = 0;
    // Frames per device period: the whole buffer when event-driven, the
    // device's default period when polled.
    UINT32 periodFrames = 0;
};

// Opens the default endpoint in exclusive mode at `rate` in its native format.
// Event-driven first, the device's own clock pacing the feeding: one buffer of
// `bufferSeconds` (at least the device's shortest period), which exclusive
// mode makes one period. Where the device refuses it, polled with a buffer of
// at least 100 ms. Either way a buffer the device cannot align is asked again
// at the size the device gives for it. Some drivers accept a format when asked
// and refuse it at Initialize (AUDCLNT_E_UNSUPPORTED_FORMAT, or E_INVALIDARG
// for a layout they do not know): the next format the device accepted is
// tried then, on a fresh client.
std::optional<OpenStream> openStream(AudioSystem& system, int rate, double bufferSeconds, Failure& failure);

}  // namespace quenda::output::wasapi
