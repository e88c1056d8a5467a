#include "output/wasapi/feeding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quenda::output::wasapi {
namespace {

// How long an event-driven feeder waits for the device before it looks at
// its stop request, and at whether the device is still there, again.
constexpr DWORD kEventWaitMilliseconds = 100;
// Padding not read since the last fill.
constexpr UINT32 kUnread = std::numeric_limits<UINT32>::max();

std::string seconds(RecoveryClock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

bool passesByItself(HRESULT hr) {
    // In exclusive mode AUDCLNT_E_BUFFER_ERROR means "wait for the next
    // pass"; a driver whose buffer differs from the one asked for answers
    // AUDCLNT_E_BUFFER_TOO_LARGE now and then; a pending operation ends.
    return hr == AUDCLNT_E_BUFFER_ERROR || hr == AUDCLNT_E_BUFFER_TOO_LARGE || hr == AUDCLNT_E_BUFFER_OPERATION_PENDING;
}

Feeder::Feeder(OpenStream& stream, OutputCallback callback, void* user, FeedCounts& counts,
               const RecoverySettings& settings)
    : stream_(stream),
      callback_(callback),
      user_(user),
      counts_(counts),
      settings_(settings),
      transient_(settings.transientLimit),
      staging_(std::size_t{stream_.bufferFrames} * kChannels) {}

Feeder::Pass Feeder::fill(UINT32 frames, Failure& failure) {
    BYTE* data = nullptr;
    if (const Answer answer = stream_.client->getBuffer(frames, data); !answer.ok()) {
        failure = failureOf(answer, ErrorDevice);
        return passesByItself(answer.hr) ? Pass::Skipped : Pass::Failed;
    }
    // The pending frames first, then new ones: a pass that was skipped after
    // the callback had been asked loses nothing and repeats nothing.
    const UINT32 fromPending = std::min<UINT32>(pending_, frames);
    if (frames > fromPending) {
        void* request = staging_.data() + std::size_t{fromPending} * kChannels;
        const auto bytes = static_cast<std::uint32_t>((frames - fromPending) * kFrameBytes);
        const std::uint32_t got = std::min(callback_(request, bytes, user_), bytes);
        // A short answer plays as silence rather than as stale samples.
        std::memset(static_cast<std::uint8_t*>(request) + got, 0, bytes - got);
    }
    const std::size_t samples = std::size_t{frames} * kChannels;
    if (stream_.format.layout == SampleLayout::Float32) {
        std::memcpy(data, staging_.data(), samples * sizeof(float));
    } else {
        convertSamples(staging_.data(), samples, stream_.format.layout, data);
    }
    const UINT32 staged = std::max<UINT32>(pending_, frames);
    if (const Answer answer = stream_.client->releaseBuffer(frames); !answer.ok()) {
        // The device did not take them: they go first in the next pass.
        pending_ = staged;
        failure = failureOf(answer, ErrorDevice);
        return passesByItself(answer.hr) ? Pass::Skipped : Pass::Failed;
    }
    counts_.handed.fetch_add(frames, std::memory_order_relaxed);
    pending_ = staged - frames;
    if (pending_ > 0) std::memmove(staging_.data(), staging_.data() + samples, pending_ * kFrameBytes);
    return Pass::Done;
}

bool Feeder::bear(Pass pass, RecoveryClock::time_point now, Failure& failure) {
    switch (pass) {
        case Pass::Done:
            transient_.cleared();
            return true;
        case Pass::Skipped:
            if (transient_.bearable(now)) return true;
            failure.code = ErrorDevice;
            failure.text += ", pass after pass for longer than " + seconds(settings_.transientLimit);
            return false;
        case Pass::Failed:
            break;
    }
    return false;
}

bool Feeder::begin(Failure& failure) {
    // A first pass that passes by itself starts the device on what it has.
    const Pass pass = fill(stream_.bufferFrames, failure);
    if (pass == Pass::Failed) return false;
    counts_.queued.store(pass == Pass::Done ? stream_.bufferFrames : 0, std::memory_order_relaxed);
    if (const Answer answer = stream_.client->start(); !answer.ok()) {
        failure = failureOf(answer, ErrorDriverInit);
        return false;
    }
    return true;
}

bool Feeder::keepFed(const std::atomic<bool>& keepPlaying, Failure& failure) {
    AudioClient& client = *stream_.client;
    ProgressWatch watch(settings_.stallLimit, RecoveryClock::now());
    const auto stalled = [&](UINT32 padding) {
        failure = Failure{ErrorDevice,
                          "the device made no progress for " + seconds(watch.limit()) + " (" +
                              (stream_.eventDriven ? "no event, " : "") + "GetCurrentPadding " +
                              std::to_string(padding) + " frames throughout)",
                          S_OK};
        return false;
    };
    // The padding at the last look, less what was handed since: what the
    // device would hold had it played nothing.
    UINT32 lastPadding = kUnread;
    while (keepPlaying.load(std::memory_order_acquire)) {
        UINT32 queued = 0;
        if (stream_.eventDriven) {
            // Exclusive and event-driven, each signal asks for one whole buffer.
            if (client.waitForDevice(kEventWaitMilliseconds)) {
                const auto now = RecoveryClock::now();
                watch.progressed(now);
                lastPadding = kUnread;
                const Pass pass = fill(stream_.bufferFrames, failure);
                if (pass == Pass::Done) counts_.queued.store(stream_.bufferFrames, std::memory_order_relaxed);
                if (!bear(pass, now, failure)) return false;
                continue;
            }
            // No signal: a device that went away may just fall silent, so
            // ask it; one whose clock stopped answers the same padding again.
            if (const Answer answer = client.padding(queued); !answer.ok()) {
                failure = failureOf(answer, ErrorDevice);
                return false;
            }
            const auto now = RecoveryClock::now();
            if (queued != lastPadding) watch.progressed(now);
            lastPadding = queued;
            if (watch.stalled(now)) return stalled(queued);
            continue;
        }
        client.waitForDevice(kPushFillMilliseconds);
        if (const Answer answer = client.padding(queued); !answer.ok()) {
            failure = failureOf(answer, ErrorDevice);
            return false;
        }
        const auto now = RecoveryClock::now();
        if (queued < lastPadding) watch.progressed(now);
        lastPadding = queued;
        // Found empty, the device has played silence since the last fill.
        if (queued == 0) counts_.underruns.fetch_add(1, std::memory_order_relaxed);
        if (queued < stream_.bufferFrames) {
            const Pass pass = fill(stream_.bufferFrames - queued, failure);
            if (pass == Pass::Done) lastPadding = stream_.bufferFrames;
            if (!bear(pass, now, failure)) return false;
        }
        counts_.queued.store(lastPadding, std::memory_order_relaxed);
        if (watch.stalled(now)) return stalled(queued);
    }
    return true;
}

void Feeder::drain() {
    // Asked after every wait for the device, for the buffer's length and ten
    // rounds more.
    const DWORD rate = std::max<DWORD>(1, stream_.format.wave.Format.nSamplesPerSec);
    const DWORD rounds = stream_.bufferFrames * 1000 / rate / kPushFillMilliseconds + 10;
    for (DWORD i = 0; i < rounds; ++i) {
        UINT32 queued = 0;
        if (!stream_.client->padding(queued).ok() || queued == 0) return;
        stream_.client->waitForDevice(kPushFillMilliseconds);
    }
}

}  // namespace quenda::output::wasapi
