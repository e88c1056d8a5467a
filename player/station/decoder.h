// The stream decoder the player pulls its input from: decode-only, 32-bit
// float stereo out at the stream's first sample rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/open_failure.h"

namespace quenda::station {

// The sample rates the player accepts from a stream. The rate comes from the
// server and sizes the decoder's buffer and the output device's setup, so a
// stream outside these bounds is refused rather than trusted.
inline constexpr double kMinSampleRate = 8'000.0;
inline constexpr double kMaxSampleRate = 384'000.0;

// Whether `rate` (Hz) is a finite rate within [kMinSampleRate, kMaxSampleRate].
constexpr bool isUsableSampleRate(double rate) {
    // Written so that NaN fails both comparisons.
    return rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

// Anything the block pump can pull interleaved 32-bit float stereo from.
class SampleSource {
public:
    virtual ~SampleSource() = default;

    // Writes up to `length` bytes of interleaved float stereo frames at `dst`
    // and returns how many it wrote (0 to `length`), or -1 once the source has
    // failed or ended and every byte it held has been handed out. Waits a short,
    // bounded time for data rather than returning 0 at once.
    virtual std::int32_t pull(void* dst, std::uint32_t length) = 0;
};

// How a stream came to its end, once pull() has returned -1.
enum class StreamEnd {
    Running,    // not ended yet: pull() has not returned -1
    Finished,   // a finite resource (a file, a finished playlist) was read to its end
    Truncated,  // a finite resource was cut short: its announced length was not
                // reached, or its connection was lost and could not be resumed
    Failed,     // a live stream dropped or broke and could not be reopened
    Stopped,    // stop() was called
};

struct EndReport {
    StreamEnd kind = StreamEnd::Running;
    // Why, for the user: the failing step and its reason; empty when it
    // simply finished or was stopped. Never holds an address's password.
    std::string reason;
};

// A change of the now-playing title (ICY StreamTitle). `frame` counts the
// frames pull() had handed out before the frames that followed the title, so
// the title belongs to input frame `frame` onward.
struct TitleChange {
    std::int64_t frame = 0;
    std::string title;  // UTF-8, without control characters, bounded in length
};

// A step in reconnecting a live station that dropped, as it happens.
struct ReconnectEvent {
    enum class Kind {
        Dropped,      // the connection was lost; reconnecting begins or goes on
        Attempt,      // an attempt is about to be made, after its pause
        Failed,       // that attempt failed
        Reconnected,  // that attempt opened the station again
        GaveUp,       // no further attempt: the stream ends
    };
    Kind kind = Kind::Dropped;
    int attempt = 0;  // the attempt's number in its run (from 1); for Dropped, those made so far
    // Since the drop that began the run.
    std::chrono::steady_clock::duration sinceDrop{};
    // Dropped: why; Failed and GaveUp: the last failure in a listener's words,
    // FFmpeg's after them; Reconnected: what the new connection chose, as
    // AudioStream::openingNote() tells it, or nothing. Never holds an
    // address's password.
    std::string reason;
};

// One open stream: the player's decoding channel.
class AudioStream : public SampleSource {
public:
    // The stream's sample rate as the decoder reports it; false when unknown.
    virtual bool sampleRate(float& rate) const = 0;

    // What the open chose among what the station offers, for the listener,
    // e.g. "HLS: playing the 140 kbit/s variant of 2"; empty when it had
    // nothing to choose. A reconnection tells its own choice in its
    // Reconnected event. Safe from any thread.
    virtual std::string openingNote() const { return {}; }

    // Stops reading the network; later pulls return -1. Returns within about a
    // second even while the server stalls.
    virtual void stop() = 0;

    // How the stream ended; kind Running until pull() has returned -1.
    // Safe from any thread.
    virtual EndReport endReport() const { return {}; }

    // The title changes that arrived since the last call, oldest first. Safe
    // from any thread; each change is handed out once.
    virtual std::vector<TitleChange> takeTitleChanges() { return {}; }

    // Samples that were not finite (NaN, infinities) and were handed out as
    // 0.0 instead. Safe from any thread.
    virtual std::int64_t nonFiniteSamples() const { return 0; }

    // The reconnection steps since the last call, oldest first; only the
    // latest ones are kept for a caller that never asks. Safe from any thread.
    virtual std::vector<ReconnectEvent> takeReconnectEvents() { return {}; }
};

// The decoder itself: initialised with a nominal rate and a network buffer,
// opens streams by address. Freed by destruction.
class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;

    // Network buffer length in milliseconds (the player uses 90000).
    virtual void setNetBufferMilliseconds(int milliseconds) = 0;

    // Opens a station address; nullptr when it cannot be opened.
    virtual std::unique_ptr<AudioStream> openUrl(const std::string& url) = 0;

    // Why the last openUrl failed: its kind, and the failing step with its
    // reason. Kind None after a success or when the decoder does not say.
    virtual OpenFailure lastFailure() const { return {}; }
    // The same as one line: the listener's sentence, the detail after it.
    std::string lastError() const { return failureText(lastFailure()); }
};

}  // namespace quenda::station
