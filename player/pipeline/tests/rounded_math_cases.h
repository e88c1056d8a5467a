// Every argument the filters take the sine, cosine and common logarithm of:
// shared by the rounding test and the dump that compares two builds' values.
#pragma once

#include <cstdint>

#include "pipeline/settings.h"
#include "station/decoder.h"

namespace quenda::test {

// The kernel half-lengths the player's option buttons and the renderer offer.
inline constexpr std::int64_t kOfferedHalfLengths[] = {256, 512, 1024, 2048, 4096, 16384};

// Every whole stream rate the decoder hands over, in Hz.
inline constexpr std::int64_t kLowestStreamRate = static_cast<std::int64_t>(station::kMinSampleRate);
inline constexpr std::int64_t kHighestStreamRate = static_cast<std::int64_t>(station::kMaxSampleRate);

// The biquad's sample rate for a stream rate, as the block pump forms it from
// the rate the decoder reports as a float: twice the stream's rate.
inline double BiquadRateFor(std::int64_t streamRate)
{
    return (PlayerSettings.UnitScale * static_cast<double>(static_cast<float>(streamRate))) * 2.0;
}

}  // namespace quenda::test
