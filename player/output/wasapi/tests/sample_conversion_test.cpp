// The conversion to a device's sample format against a plain reference written
// apart from it: exact arithmetic on the scaled sample, ties to even by hand,
// then the clip. Hand-written rows pin the reference itself where it matters:
// the full-scale ends, the steps either side of a tie, silence and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "output/wasapi/sample_conversion.h"

namespace quenda::output::test {
namespace {

struct LayoutInfo {
    SampleLayout layout;
    const char* name;
    int bits;  // significant bits; 0 for float
};
constexpr LayoutInfo kLayouts[] = {
    {SampleLayout::Float32, "Float32", 0}, {SampleLayout::Int32, "Int32", 32},
    {SampleLayout::Int24, "Int24", 24},    {SampleLayout::Int24In32, "Int24In32", 24},
    {SampleLayout::Int16, "Int16", 16},    {SampleLayout::UInt8, "UInt8", 8},
};

std::int64_t referenceInteger(float sample, int bits) {
    const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t bottom = -(std::int64_t{1} << (bits - 1));
    if (std::isnan(sample)) return 0;
    if (std::isinf(sample)) return sample > 0 ? top : bottom;
    const double scaled = std::ldexp(static_cast<double>(sample), bits - 1);
    double whole = std::floor(scaled);
    const double rest = scaled - whole;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
    if (whole > static_cast<double>(top)) return top;
    if (whole < static_cast<double>(bottom)) return bottom;
    return static_cast<std::int64_t>(whole);
}

// The bytes a device expects for one sample, little-endian.
std::vector<unsigned char> referenceBytes(float sample, const LayoutInfo& info) {
    std::vector<unsigned char> bytes;
    if (info.layout == SampleLayout::Float32) {
        bytes.resize(4);
        std::memcpy(bytes.data(), &sample, 4);
        return bytes;
    }
    std::int64_t value = referenceInteger(sample, info.bits);
    std::size_t size = static_cast<std::size_t>(info.bits / 8);
    if (info.layout == SampleLayout::Int24In32) {
        value *= 256;
        size = 4;
    }
    if (info.layout == SampleLayout::UInt8) value += 128;
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    return bytes;
}

std::vector<unsigned char> converted(const std::vector<float>& samples, SampleLayout layout) {
    std::vector<unsigned char> out(samples.size() * bytesPerSample(layout), 0xAA);
    convertSamples(samples.data(), samples.size(), layout, out.data());
    return out;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        static const char digits[] = "0123456789abcdef";
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The reference's own answers where a slip is easy: the ends of the scale,
// a half step (ties go to the even neighbour), silence and NaN.
TEST(SampleConversion, ReferencePinnedByHand) {
    const float below1 = std::nextafter(1.0f, 0.0f);
    struct Row {
        float sample;
        int bits;
        std::int64_t expected;
    };
    const Row rows[] = {
        {1.0f, 16, 32767},           {-1.0f, 16, -32768},          {1.5f, 16, 32767},
        {-7.0f, 16, -32768},         {below1, 16, 32767},          {0.5f / 32768, 16, 0},
        {1.5f / 32768, 16, 2},       {2.5f / 32768, 16, 2},        {-1.5f / 32768, 16, -2},
        {-0.5f / 32768, 16, 0},      {0.75f / 32768, 16, 1},       {-0.0f, 16, 0},
        {1.0f, 24, 8388607},         {-1.0f, 24, -8388608},        {2.5f / 8388608, 24, 2},
        {1.0f, 32, 2147483647},      {-1.0f, 32, -2147483647 - 1}, {below1, 32, 2147483520},
        {1.0f, 8, 127},              {-1.0f, 8, -128},             {0.5f / 128, 8, 0},
        {std::numeric_limits<float>::quiet_NaN(), 16, 0},
        {std::numeric_limits<float>::infinity(), 16, 32767},
        {-std::numeric_limits<float>::infinity(), 24, -8388608},
    };
    for (const Row& row : rows)
        EXPECT_EQ(referenceInteger(row.sample, row.bits), row.expected) << row.sample << " in " << row.bits << " bits";
}

// Ends of the scale, ties, silence, out-of-range and non-finite samples in
// every layout, as the bytes a device reads.
TEST(SampleConversion, EdgesInEveryLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 1.0000001f, -1.0000001f, 2.0f, -2.0f,
                                  inf, -inf, nan, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()};
    // Half steps and their neighbours, for every integer format's step size.
    for (const int bits : {8, 16, 24}) {
        const float step = std::ldexp(1.0f, 1 - bits);
        for (const float steps : {0.5f, 1.5f, 2.5f, 3.5f, 0.49f, 0.51f, 32.5f})
            for (const float sign : {1.0f, -1.0f}) samples.push_back(sign * steps * step);
    }
    // And just inside and at the ends, where rounding meets the clip.
    for (const int bits : {8, 16, 24, 32}) {
        const float step = std::ldexp(1.0f, 1 - bits);
        samples.push_back(1.0f - step);
        samples.push_back(1.0f - step / 2);
        samples.push_back(-1.0f + step / 2);
    }
    for (const LayoutInfo& info : kLayouts) {
        const std::vector<unsigned char> out = converted(samples, info.layout);
        const std::size_t size = bytesPerSample(info.layout);
        ASSERT_EQ(out.size(), samples.size() * size) << info.name;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::vector<unsigned char> want = referenceBytes(samples[i], info);
            ASSERT_EQ(want.size(), size) << info.name;
            EXPECT_EQ(hex(out.data() + i * size, size), hex(want.data(), size))
                << info.name << " sample " << samples[i] << " (#" << i << ")";
        }
    }
}

// The layouts' byte order and width, spelled out once.
TEST(SampleConversion, FullScaleBytes) {
    struct Row {
        SampleLayout layout;
        float sample;
        const char* bytes;
    };
    const Row rows[] = {
        {SampleLayout::Int32, -1.0f, "00000080"},     {SampleLayout::Int32, 1.0f, "ffffff7f"},
        {SampleLayout::Int24, -1.0f, "000080"},       {SampleLayout::Int24, 1.0f, "ffff7f"},
        {SampleLayout::Int24, -0.5f, "0000c0"},       {SampleLayout::Int24In32, -1.0f, "00000080"},
        {SampleLayout::Int24In32, 1.0f, "00ffff7f"},  {SampleLayout::Int16, -1.0f, "0080"},
        {SampleLayout::Int16, 1.0f, "ff7f"},          {SampleLayout::Int16, 0.5f, "0040"},
        {SampleLayout::UInt8, -1.0f, "00"},           {SampleLayout::UInt8, 0.0f, "80"},
        {SampleLayout::UInt8, 1.0f, "ff"},            {SampleLayout::Float32, 1.0f, "0000803f"},
    };
    for (const Row& row : rows) {
        const std::vector<unsigned char> out = converted({row.sample}, row.layout);
        EXPECT_EQ(hex(out.data(), out.size()), row.bytes) << row.sample;
    }
}

// A long run of samples across the whole scale and a little past it, every
// one as the reference has it; floats (NaN payloads included) pass unchanged.
TEST(SampleConversion, AgreesWithReferenceAcrossTheScale) {
    std::mt19937 random(20260212);
    std::uniform_real_distribution<float> level(-1.25f, 1.25f);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    std::vector<float> samples(1 << 18);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % 8 == 7) {
            // Any bit pattern at all: tiny, huge, infinite, NaN.
            const std::uint32_t bits = anyBits(random);
            std::memcpy(&samples[i], &bits, 4);
        } else {
            samples[i] = level(random);
        }
    }
    for (const LayoutInfo& info : kLayouts) {
        const std::vector<unsigned char> out = converted(samples, info.layout);
        const std::size_t size = bytesPerSample(info.layout);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::vector<unsigned char> want = referenceBytes(samples[i], info);
            if (std::memcmp(out.data() + i * size, want.data(), size) != 0 && ++mismatches <= 5)
                ADD_FAILURE() << info.name << " sample " << samples[i] << ": " << hex(out.data() + i * size, size)
                              << " instead of " << hex(want.data(), size);
        }
        EXPECT_EQ(mismatches, 0u) << info.name;
    }
}

}  // namespace
}  // namespace quenda::output::test
