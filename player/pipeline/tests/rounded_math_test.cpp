// The filters' sine, cosine and common logarithm against MPFR: every value the
// kernel and the biquad take from them must be the exact value rounded to the
// nearest double, since that is what makes two systems' builds agree.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpfr.h>

#include "pipeline/biquad.h"
#include "pipeline/rounded_math.h"
#include "pipeline/sinc_kernel.h"
#include "rounded_math_cases.h"

namespace quenda::test {
namespace {

// A 53-bit MPFR number, so that every MPFR function rounds its exact result
// once, straight to a double's precision.
class Mpfr53 {
public:
    Mpfr53() { mpfr_init2(value_, 53); }
    ~Mpfr53() { mpfr_clear(value_); }
    Mpfr53(const Mpfr53&) = delete;
    Mpfr53& operator=(const Mpfr53&) = delete;
    mpfr_ptr get() { return value_; }

private:
    mpfr_t value_;
};

using MpfrFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

// The exact f(x), rounded to nearest with ties to even.
double Reference(MpfrFunction f, double x)
{
    Mpfr53 in, out;
    mpfr_set_d(in.get(), x, MPFR_RNDN);  // exact: both hold 53 bits
    f(out.get(), in.get(), MPFR_RNDN);
    return mpfr_get_d(out.get(), MPFR_RNDN);  // exact, for the same reason
}

std::string Hex(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a (%016llx)", v, static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return text;
}

// Collects the values that differ, and says how many and which came first.
class Mismatches {
public:
    void check(const std::string& what, double x, double got, double want)
    {
        if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want)) return;
        if (++count_ <= 10) first_ += "\n  " + what + " at " + Hex(x) + ": " + Hex(got) + ", exact rounding " + Hex(want);
    }
    ::testing::AssertionResult none(std::int64_t checked) const
    {
        if (count_ == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << count_ << " of " << checked << " values differ:" << first_;
    }

private:
    std::int64_t count_ = 0;
    std::string first_;
};

// Every coefficient of every offered kernel is the correctly rounded sine of
// its argument over its divisor: the bytes of the kernel are fixed.
TEST(RoundedMath, KernelSinesForEveryOfferedHalfLength)
{
    const SincOffsets offsets = SincKernelOffsets();
    std::vector<double> kernel(65536, 0.0);
    Mismatches sines, coefficients;
    std::int64_t checked = 0;
    for (const std::int64_t n : kOfferedHalfLengths) {
        ASSERT_EQ(BuildSincKernel(n, kernel.data()), 0);
        for (std::int64_t i = -n; i <= n; ++i, ++checked) {
            const SincTerms t = SincKernelTerms(offsets, i);
            const double exact = Reference(mpfr_sin, t.argument);
            const std::string where = "N " + std::to_string(n) + ", i " + std::to_string(i);
            sines.check("sin, " + where, t.argument, RoundedSin(t.argument), exact);
            coefficients.check("coefficient, " + where, t.argument, kernel[i + n], exact / t.divisor);
        }
    }
    EXPECT_TRUE(sines.none(checked));
    EXPECT_TRUE(coefficients.none(checked));
}

// The biquad's cosine and sine of its corner angle at twice every whole rate
// the decoder hands over.
TEST(RoundedMath, BiquadCosineAndSineForEveryStreamRate)
{
    Mismatches mismatches;
    std::int64_t checked = 0;
    for (std::int64_t rate = kLowestStreamRate; rate <= kHighestStreamRate; ++rate) {
        const double w = BiquadCornerAngle(BiquadRateFor(rate));
        const std::string where = " at " + std::to_string(2 * rate) + " Hz";
        mismatches.check("cos" + where, w, RoundedCos(w), Reference(mpfr_cos, w));
        mismatches.check("sin" + where, w, RoundedSin(w), Reference(mpfr_sin, w));
        checked += 2;
    }
    EXPECT_TRUE(mismatches.none(checked));
}

TEST(RoundedMath, CommonLogarithmOfEight)
{
    EXPECT_EQ(std::bit_cast<std::uint64_t>(RoundedLog10(8.0)), std::bit_cast<std::uint64_t>(Reference(mpfr_log10, 8.0)))
        << Hex(RoundedLog10(8.0));
}

}  // namespace
}  // namespace quenda::test
