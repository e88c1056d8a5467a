/*
 * Turns the player's float samples into a device's integer or float layout. toInteger scales by
 * 2^(Bits-1), clips and rounds one sample, putLittleEndian writes its low bytes lowest first, and
 * convertSamples picks the layout once and loops. The step each loop takes through `into` is the
 * size bytesPerSample reports for that layout.
 */
#include "output/wasapi/sample_conversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quenda::output {
namespace {

// One sample as a signed integer of `Bits` bits. A float times a power of two
// is exact in double, so the only rounding is the one to an integer, and that
// follows the default rounding mode: to nearest, ties to even.
template <int Bits>
std::int32_t toInteger(float sample) {
    // For Bits 16: fullScale 32768, highest 32767, lowest -32768. The shift is done in 64 bits so
    // that Bits 32 does not overflow.
    constexpr double fullScale = static_cast<double>(std::uint64_t{1} << (Bits - 1));
    constexpr double highest = fullScale - 1;
    constexpr double lowest = -fullScale;
    const double scaled = static_cast<double>(sample) * fullScale;
    // Clips before the cast, since a double outside int32's range cannot be cast; 1.0f at 16 bits
    // scales to 32768 and gives 32767.
    if (scaled >= highest) return static_cast<std::int32_t>(highest);
    if (scaled <= lowest) return static_cast<std::int32_t>(lowest);
    // NaN fails both comparisons above, so it reaches this test and becomes 0.
    if (std::isnan(scaled)) return 0;
    // At 16 bits a scaled 2.5 becomes 2 and 3.5 becomes 4, ties going to the even integer.
    return static_cast<std::int32_t>(std::nearbyint(scaled));
}

void putLittleEndian(std::uint32_t value, std::size_t bytes, unsigned char* at) {
    // Writes the low `bytes` bytes of the two's-complement value, so -1 in three bytes is FF FF
    // FF.
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

std::size_t bytesPerSample(SampleLayout layout) {
    switch (layout) {
        case SampleLayout::Float32:
        case SampleLayout::Int32:
        case SampleLayout::Int24In32: return 4;
        case SampleLayout::Int24: return 3;
        case SampleLayout::Int16: return 2;
        case SampleLayout::UInt8: return 1;
    }
    return 4;
}

void convertSamples(const float* from, std::size_t count, SampleLayout layout, void* into) {
    auto* out = static_cast<unsigned char*>(into);
    switch (layout) {
        case SampleLayout::Float32:
            std::memcpy(out, from, count * sizeof(float));
            return;
        case SampleLayout::Int32:
            for (std::size_t i = 0; i < count; ++i, out += 4)
                putLittleEndian(static_cast<std::uint32_t>(toInteger<32>(from[i])), 4, out);
            return;
        case SampleLayout::Int24:
            for (std::size_t i = 0; i < count; ++i, out += 3)
                putLittleEndian(static_cast<std::uint32_t>(toInteger<24>(from[i])), 3, out);
            return;
        case SampleLayout::Int24In32:
            for (std::size_t i = 0; i < count; ++i, out += 4)
                putLittleEndian(static_cast<std::uint32_t>(toInteger<24>(from[i])) << 8, 4, out);
            return;
        case SampleLayout::Int16:
            for (std::size_t i = 0; i < count; ++i, out += 2)
                putLittleEndian(static_cast<std::uint32_t>(toInteger<16>(from[i])), 2, out);
            return;
        case SampleLayout::UInt8:
            for (std::size_t i = 0; i < count; ++i, ++out)
                *out = static_cast<unsigned char>(toInteger<8>(from[i]) + 128);
            return;
    }
}

}  // namespace quenda::output
