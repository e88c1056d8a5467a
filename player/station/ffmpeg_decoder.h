// The stream decoder over FFmpeg: opens internet-radio addresses (HTTP, HTTPS,
// Icecast/SHOUTcast, HLS), decodes any audio codec FFmpeg has and hands out
// interleaved 32-bit float stereo at the stream's first sample rate. What one
// connection may hold is bounded by station/stream_budget.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "station/decoder.h"

namespace quenda::station {

class FfmpegDecoder : public StreamDecoder {
public:
    static constexpr std::chrono::milliseconds kRetryForever = std::chrono::milliseconds::max();

    struct Options {
        // Nominal rate of the decode-only decoder; every stream keeps its own rate.
        int initRate = 44100;
        // Also open local files (file: addresses and plain paths). Station
        // addresses never may: only the network protocols are allowed.
        bool allowLocalFiles = false;
        // Reopen a network stream that drops or that the server closes.
        bool reconnect = true;
        // An open that has received nothing after this long fails.
        std::chrono::milliseconds connectTimeout{10'000};
        // An open that has not decoded its first audio frame this long after
        // it started fails, however much data keeps arriving (a server that
        // trickles bytes, or sends endless data that is not audio).
        std::chrono::milliseconds openTimeout{30'000};
        // A stream that delivers nothing for this long counts as dropped.
        std::chrono::milliseconds stallTimeout{20'000};
        // The throughput floor: a connection that, over a window this long,
        // delivers less audio than `throughputFloor` times the window counts
        // as stalled, however steadily its bytes arrive. Thirty seconds is
        // longer than a TCP recovery or the gap between two HLS segments, so a
        // healthy station never falls under it, and short enough that a full
        // 90-second buffer has at least 60 s left for the reconnection. The
        // window starts again whenever the buffer was full. Zero: no floor.
        std::chrono::milliseconds throughputWindow{30'000};
        double throughputFloor = 0.25;
        // Pause before the first reconnection attempt; it doubles after every
        // failed attempt, up to the longest pause.
        std::chrono::milliseconds firstRetryDelay{1'000};
        std::chrono::milliseconds maxRetryDelay{60'000};
        // Reconnection gives up once the next pause would end this long after
        // the drop; kRetryForever never gives up (the player, which a
        // listener leaves running through a long outage; a recording should end).
        std::chrono::milliseconds retryBudget{300'000};
        // A reconnected connection that played at least this much audio before
        // it dropped again starts the retry schedule afresh; one that played
        // less goes on with the schedule of the first drop, so a station that
        // breaks or trickles on every connection is given up in the end.
        std::chrono::milliseconds recoveredAfter{10'000};
        // Certificate authorities (a PEM file) that HTTPS stations are checked
        // against instead of the system's store; the host name is checked
        // either way.
        std::string caFile;
        // Longest time a pull waits for data before it returns 0.
        std::chrono::milliseconds pullWait{100};
    };

    FfmpegDecoder();
    explicit FfmpegDecoder(const Options& options);

    // Kept for the streams opened afterwards. Every stream buffers 90 seconds
    // whatever is set: the buffer is part of what a connection may hold.
    void setNetBufferMilliseconds(int milliseconds) override;

    std::unique_ptr<AudioStream> openUrl(const std::string& url) override;

    OpenFailure lastFailure() const override { return lastFailure_; }

private:
    Options options_;
    int netBufferMilliseconds_ = 90'000;
    OpenFailure lastFailure_;
};

}  // namespace quenda::station
