// What one connection may hold in memory, whatever its server sends. Every
// buffer whose size a server could otherwise choose is bounded here, so that
// the worst case of a stream is one sum that can be read and measured.
#pragma once

#include <cstddef>
#include <cstdint>

#include "station/decoder.h"

namespace quenda::station::budget {

// The ring between the network thread and pull(): this much audio, at the
// stream's rate. A caller's longer network buffer is lowered to it.
inline constexpr int kRingMilliseconds = 90'000;
inline constexpr std::size_t kFrameBytes = 2 * sizeof(float);
inline constexpr std::size_t ringBytes(int rate) {
    return static_cast<std::size_t>(rate) * kRingMilliseconds / 1000 * kFrameBytes;
}
// The ring at the highest accepted rate: 276,480,000 bytes.
inline constexpr std::size_t kMaxRingBytes = ringBytes(static_cast<int>(kMaxSampleRate));

// A decoded frame is handed to the resampler in slices of at most this many
// input samples, so its output per call is bounded by the rate ratio (at most
// 384 kHz / 8 kHz = 48) rather than by the frame's length.
inline constexpr int kResampleSliceSamples = 4096;
// Room for one slice's output: the slice at the largest ratio, plus what the
// resampler holds back from earlier slices.
inline constexpr int kMaxResampledFrames = kResampleSliceSamples * 48 + 16'384;
inline constexpr std::size_t kResampleBytes = static_cast<std::size_t>(kMaxResampledFrames) * kFrameBytes;
// A decoded frame longer than this (about 24 s at 44.1 kHz) is not audio
// any codec makes, and ends the connection as broken.
inline constexpr int kMaxFrameSamples = 1 << 20;
// More channels than the resampler takes end the connection as broken.
inline constexpr int kMaxChannels = 64;

// What the container probe may read and hold: FFmpeg's own defaults, set
// explicitly so that they belong to this budget.
inline constexpr std::int64_t kFormatProbeBytes = 1 << 20;
inline constexpr std::int64_t kStreamProbeBytes = 5'000'000;

// One playlist (an HLS playlist, or a station's playlist link) is read up to
// this many bytes; a longer one is refused.
inline constexpr std::int64_t kPlaylistBytes = 1 << 20;

// One ICY metadata block is at most 255 x 16 bytes; a title is cut to this
// many bytes.
inline constexpr std::size_t kMetadataBlockBytes = 255 * 16;
inline constexpr std::size_t kTitleBytes = 1024;

// The sum a connection may hold at the highest rate, before FFmpeg's own
// per-connection state (codec tables, I/O buffers), which does not depend on
// what the server sends.
inline constexpr std::size_t kConnectionBytes = kMaxRingBytes + kResampleBytes +
                                                static_cast<std::size_t>(kFormatProbeBytes + kStreamProbeBytes) +
                                                static_cast<std::size_t>(kPlaylistBytes) + kMetadataBlockBytes +
                                                kTitleBytes;

}  // namespace quenda::station::budget
