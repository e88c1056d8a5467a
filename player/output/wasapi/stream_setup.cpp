#include "output/wasapi/stream_setup.h"

#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cmath>

#include "output/wasapi/hresult_text.h"

namespace quenda::output::wasapi {
namespace {

// The answers that name their own cause, and what each means for the player.
struct CodeRow {
    HRESULT hr;
    int code;
};
constexpr CodeRow kCodes[] = {
    {E_NOTFOUND, ErrorDevice},                           // no default render endpoint
    {AUDCLNT_E_DEVICE_INVALIDATED, ErrorDevice},         // the endpoint went away while asked
    {AUDCLNT_E_UNSUPPORTED_FORMAT, ErrorFormat},         // not at this rate in this format
    {AUDCLNT_E_DEVICE_IN_USE, ErrorBusy},                // another program holds it exclusively
    {AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, ErrorDriverInit},  // the device's settings forbid it
    {AUDCLNT_E_ENDPOINT_CREATE_FAILED, ErrorDriverInit},      // its driver could not open it
    {AUDCLNT_E_SERVICE_NOT_RUNNING, ErrorNotAvailable},       // no audio service, no sound system
};

// One stereo format as exclusive mode wants it spelled: the extensible form,
// which alone says how many of a container's bits carry the sample.
DeviceFormat format(FormatCode code, SampleLayout layout, WORD containerBits, WORD validBits, bool isFloat,
                    int rate, const char* name) {
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = kChannels;
    wave.Format.nSamplesPerSec = static_cast<DWORD>(rate);
    wave.Format.wBitsPerSample = containerBits;
    wave.Format.nBlockAlign = static_cast<WORD>(kChannels * containerBits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nSamplesPerSec * wave.Format.nBlockAlign;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = validBits;
    wave.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    wave.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return DeviceFormat{code, layout, wave, name};
}

REFERENCE_TIME secondsToHns(double seconds) { return std::llround(seconds * 1e7); }

REFERENCE_TIME framesToHns(UINT32 frames, int rate) {
    return static_cast<REFERENCE_TIME>(1e7 * frames / rate + 0.5);
}

UINT32 hnsToFrames(REFERENCE_TIME hns, int rate) {
    return static_cast<UINT32>(static_cast<double>(hns) * rate / 1e7 + 0.5);
}

bool activate(AudioSystem& system, std::unique_ptr<AudioClient>& client, Failure& failure) {
    const Answer answer = system.activateDefault(client);
    if (answer.ok()) return true;
    client.reset();
    failure = failureOf(answer, ErrorDriverInit);
    return false;
}

std::string describeMode(bool eventDriven, REFERENCE_TIME buffer) {
    return std::string(eventDriven ? "event-driven" : "polled") + ", " + std::to_string(buffer / 10000) + "." +
           std::to_string(buffer / 1000 % 10) + " ms";
}

// Initialises `client` (or, when it is null, a fresh one) for one mode. A
// buffer the device cannot align is asked once more at the size the device
// gives, on a fresh client: a refused one is spent.
std::optional<OpenStream> initialize(AudioSystem& system, std::unique_ptr<AudioClient> client,
                                     const DeviceFormat& format, bool eventDriven, REFERENCE_TIME buffer, int rate,
                                     Failure& failure) {
    for (int attempt = 0;; ++attempt) {
        if (!client && !activate(system, client, failure)) return std::nullopt;
        // Exclusive and event-driven, the buffer is one period; polled, the
        // device keeps its own period.
        const REFERENCE_TIME period = eventDriven ? buffer : 0;
        const Answer answer = client->initialize(eventDriven, buffer, period, format.wave);
        if (answer.ok()) break;
        if (answer.hr != AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED || attempt > 0) {
            failure = failureOf(answer, ErrorDriverInit, describeMode(eventDriven, buffer));
            return std::nullopt;
        }
        UINT32 aligned = 0;
        if (const Answer size = client->bufferFrames(aligned); !size.ok() || aligned == 0) {
            failure = failureOf(size.ok() ? answer : size, ErrorDriverInit, describeMode(eventDriven, buffer));
            return std::nullopt;
        }
        buffer = framesToHns(aligned, rate);
        client.reset();
    }

    OpenStream stream{std::move(client), format, eventDriven, 0, 0};
    if (const Answer size = stream.client->bufferFrames(stream.bufferFrames); !size.ok()) {
        failure = failureOf(size, ErrorDriverInit);
        return std::nullopt;
    }
    stream.periodFrames = stream.bufferFrames;
    if (!eventDriven) {
        REFERENCE_TIME defaultPeriod = 0;
        REFERENCE_TIME minimumPeriod = 0;
        if (stream.client->devicePeriod(defaultPeriod, minimumPeriod).ok() && defaultPeriod > 0)
            stream.periodFrames = hnsToFrames(defaultPeriod, rate);
    }
    return stream;
}

// The offered formats the client takes in exclusive mode, richest first; with
// `firstOnly`, the first of them. Every format refused is ErrorFormat; any
// other answer ends the search, and fails it when nothing was taken before.
std::vector<DeviceFormat> acceptedFormats(AudioClient& client, int rate, Failure& failure, bool firstOnly) {
    std::vector<DeviceFormat> accepted;
    Answer refusal;
    for (const DeviceFormat& offered : offeredFormats(rate)) {
        const Answer answer = client.isFormatSupported(offered.wave);
        if (answer.hr == S_OK) {
            accepted.push_back(offered);
            if (firstOnly) return accepted;
            continue;
        }
        // Exclusive mode answers yes or no; a shared-mode "close match" is a no.
        if (answer.hr != AUDCLNT_E_UNSUPPORTED_FORMAT && answer.hr != S_FALSE) {
            if (accepted.empty())
                failure = failureOf(answer, ErrorDriverInit,
                                    std::string(offered.name) + " at " + std::to_string(rate) + " Hz");
            return accepted;
        }
        refusal = answer;
    }
    if (accepted.empty())
        failure = Failure{ErrorFormat,
                          std::string(refusal.call) + ": no stereo format at " + std::to_string(rate) +
                              " Hz in exclusive mode, from 32-bit float to 8-bit integer: " +
                              describeHresult(AUDCLNT_E_UNSUPPORTED_FORMAT),
                          AUDCLNT_E_UNSUPPORTED_FORMAT};
    return accepted;
}

// Initialize's refusals of the format itself, after the device said it takes
// it: the next format it takes may open.
bool refusesTheFormat(HRESULT hr) { return hr == AUDCLNT_E_UNSUPPORTED_FORMAT || hr == E_INVALIDARG; }

}  // namespace

int errorCodeFor(HRESULT hr, int otherwise) {
    for (const CodeRow& row : kCodes)
        if (row.hr == hr) return row.code;
    return otherwise;
}

Failure failureOf(const Answer& answer, int otherwise, const std::string& what) {
    return Failure{errorCodeFor(answer.hr, otherwise),
                   std::string(answer.call) + (what.empty() ? "" : " (" + what + ")") + ": " +
                       describeHresult(answer.hr),
                   answer.hr};
}

std::vector<DeviceFormat> offeredFormats(int rate) {
    return {
        format(FormatFloat32, SampleLayout::Float32, 32, 32, true, rate, "32-bit float"),
        format(FormatInt32, SampleLayout::Int32, 32, 32, false, rate, "32-bit integer"),
        format(FormatInt24, SampleLayout::Int24, 24, 24, false, rate, "24-bit integer"),
        // Many drivers take 24 bits only in a 32-bit container.
        format(FormatInt24, SampleLayout::Int24In32, 32, 24, false, rate, "24-bit integer in 32"),
        format(FormatInt16, SampleLayout::Int16, 16, 16, false, rate, "16-bit integer"),
        format(FormatInt8, SampleLayout::UInt8, 8, 8, false, rate, "8-bit integer"),
    };
}

std::optional<DeviceFormat> chooseFormat(AudioClient& client, int rate, Failure& failure) {
    std::vector<DeviceFormat> accepted = acceptedFormats(client, rate, failure, true);
    if (accepted.empty()) return std::nullopt;
    return accepted.front();
}

int probeFormat(AudioSystem& system, int rate, Failure& failure) {
    std::unique_ptr<AudioClient> client;
    if (!activate(system, client, failure)) return FormatUnsupported;
    const std::optional<DeviceFormat> chosen = chooseFormat(*client, rate, failure);
    return chosen ? chosen->code : FormatUnsupported;
}

std::optional<OpenStream> openStream(AudioSystem& system, int rate, double bufferSeconds, Failure& failure) {
    std::unique_ptr<AudioClient> client;
    if (!activate(system, client, failure)) return std::nullopt;
    const std::vector<DeviceFormat> accepted = acceptedFormats(*client, rate, failure, false);
    if (accepted.empty()) return std::nullopt;
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    if (const Answer answer = client->devicePeriod(defaultPeriod, minimumPeriod); !answer.ok()) {
        failure = failureOf(answer, ErrorDriverInit);
        return std::nullopt;
    }
    const REFERENCE_TIME asked = std::max(secondsToHns(bufferSeconds), minimumPeriod);
    const REFERENCE_TIME pushBuffer = std::max(asked, kPushBufferMinimum);

    std::string refusedFormats;
    for (const DeviceFormat& format : accepted) {
        Failure eventRefusal;
        if (auto stream = initialize(system, std::move(client), format, true, asked, rate, eventRefusal)) return stream;
        // Refused: Wine, for one, has no event-driven exclusive mode. A device
        // held by another program refuses the polled stream as well, and that
        // second answer is the one that counts.
        Failure pushRefusal;
        if (auto stream = initialize(system, nullptr, format, false, pushBuffer, rate, pushRefusal)) return stream;
        failure = Failure{pushRefusal.code, pushRefusal.text + "; event-driven before that: " + eventRefusal.text,
                          pushRefusal.hr};
        if (!refusesTheFormat(pushRefusal.hr)) break;
        refusedFormats += (refusedFormats.empty() ? "" : ", ") + std::string(format.name);
    }
    if (!refusedFormats.empty() && refusesTheFormat(failure.hr))
        failure.text = "every format the device accepted was refused at Initialize (" + refusedFormats +
                       "); the last: " + failure.text;
    return std::nullopt;
}

}  // namespace quenda::output::wasapi
