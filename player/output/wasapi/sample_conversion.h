// The player's 32-bit float samples in a device's own sample format: round to
// nearest (ties to even), clip to the format's range, no dither. Plain code
// with no system behind it, so that it builds and is tested everywhere.
#pragma once

#include <cstddef>

namespace quenda::output {

// How a device stores one sample, little-endian, as exclusive mode offers it.
enum class SampleLayout {
    Float32,    // 32-bit IEEE float: passed on unchanged
    Int32,      // 32-bit signed integer
    Int24,      // 24-bit signed integer in 3 bytes
    Int24In32,  // 24-bit signed integer in the upper 3 bytes of 4, the low byte zero
    Int16,      // 16-bit signed integer
    UInt8,      // 8-bit integer, 128 standing for zero (8-bit PCM has no sign)
};

// Bytes one sample takes in `layout`.
std::size_t bytesPerSample(SampleLayout layout);

// Writes `count` samples of `from` into `into` (count × bytesPerSample bytes).
// An integer format's full scale is 2^(bits-1): -1.0 gives its most negative
// value, +1.0 and beyond its most positive one, so a full-scale positive peak
// loses one step rather than wrapping. NaN gives silence.
void convertSamples(const float* from, std::size_t count, SampleLayout layout, void* into);

}  // namespace quenda::output
