#include "output/wasapi/feeding.h"

#include <algorithm>
#include <cstring>

namespace quenda::output::wasapi {
namespace {

// How long an event-driven feeder waits for the device before it looks at
// its stop request, and at whether the device is still there, again.
constexpr DWORD kEventWaitMilliseconds = 100;

}  // namespace

Feeder::Feeder(OpenStream& stream, OutputCallback callback, void* user, FeedCounts& counts)
    : stream_(stream), callback_(callback), user_(user), counts_(counts) {
    if (stream_.format.layout != SampleLayout::Float32) floats_.resize(std::size_t{stream_.bufferFrames} * kChannels);
}

bool Feeder::fill(UINT32 frames, Failure& failure) {
    BYTE* data = nullptr;
    if (const Answer answer = stream_.client->getBuffer(frames, data); !answer.ok()) {
        failure = failureOf(answer, ErrorDevice);
        return false;
    }
    const std::uint32_t bytes = frames * static_cast<std::uint32_t>(kFrameBytes);
    // Float devices take the callback's frames as they are, in place.
    const bool direct = floats_.empty();
    void* request = direct ? static_cast<void*>(data) : static_cast<void*>(floats_.data());
    const std::uint32_t got = std::min(callback_(request, bytes, user_), bytes);
    // A short answer plays as silence rather than as stale samples.
    std::memset(static_cast<std::uint8_t*>(request) + got, 0, bytes - got);
    if (!direct) convertSamples(floats_.data(), std::size_t{frames} * kChannels, stream_.format.layout, data);
    if (const Answer answer = stream_.client->releaseBuffer(frames); !answer.ok()) {
        failure = failureOf(answer, ErrorDevice);
        return false;
    }
    counts_.handed.fetch_add(frames, std::memory_order_relaxed);
    return true;
}

bool Feeder::begin(Failure& failure) {
    if (!fill(stream_.bufferFrames, failure)) return false;
    counts_.queued.store(stream_.bufferFrames, std::memory_order_relaxed);
    if (const Answer answer = stream_.client->start(); !answer.ok()) {
        failure = failureOf(answer, ErrorDriverInit);
        return false;
    }
    return true;
}

bool Feeder::keepFed(const std::atomic<bool>& keepPlaying, Failure& failure) {
    AudioClient& client = *stream_.client;
    while (keepPlaying.load(std::memory_order_acquire)) {
        UINT32 queued = 0;
        if (stream_.eventDriven) {
            // Exclusive and event-driven, each signal asks for one whole buffer.
            if (client.waitForDevice(kEventWaitMilliseconds)) {
                if (!fill(stream_.bufferFrames, failure)) return false;
                counts_.queued.store(stream_.bufferFrames, std::memory_order_relaxed);
                continue;
            }
            // No signal: a device that went away may just fall silent, so ask it.
            if (const Answer answer = client.padding(queued); !answer.ok()) {
                failure = failureOf(answer, ErrorDevice);
                return false;
            }
            continue;
        }
        client.waitForDevice(kPushFillMilliseconds);
        if (const Answer answer = client.padding(queued); !answer.ok()) {
            failure = failureOf(answer, ErrorDevice);
            return false;
        }
        // Found empty, the device has played silence since the last fill.
        if (queued == 0) counts_.underruns.fetch_add(1, std::memory_order_relaxed);
        if (queued < stream_.bufferFrames && !fill(stream_.bufferFrames - queued, failure)) return false;
        counts_.queued.store(stream_.bufferFrames, std::memory_order_relaxed);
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
