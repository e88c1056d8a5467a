/*
 * Builds the sinc kernel from the four π parts with a fixed order of operations, so the same
 * coefficients come out on every build. SincKernelOffsets is computed once, and SincKernelTerms
 * then gives each tap its sine argument and its divisor.
 */
#include "sinc_kernel.h"

#include "pi_parts.h"
#include "rounded_math.h"
#include "settings.h"

namespace quenda {

SincOffsets SincKernelOffsets()
{
    const double s = PlayerSettings.UnitScale;
    // With a unit scale, a = 100 and b = 1764, so each offset is its π part times 100/1764 =
    // 25/441.
    const double a = (s * 25.0) * 4.0;
    const double b = s * 1764.0;
    return {(a * PiParts[0]) / b, (a * PiParts[1]) / b, (a * PiParts[2]) / b, (a * PiParts[3]) / b};
}

SincTerms SincKernelTerms(const SincOffsets& o, std::int64_t n)
{
    const double p1 = PiParts[0], p2 = PiParts[1], p3 = PiParts[2], p4 = PiParts[3];
    const double i = static_cast<double>(n);
    const double g1 = ((p1 * i + o.d2) + p2 * i) + o.d1;
    const double g2 = ((p3 * i + o.d4) + p4 * i) + o.d3;
    const double e1 = ((o.d2 + i * p1) + o.d1) + i * p2;
    const double e2 = ((o.d4 + i * p3) + o.d3) + i * p4;
    return {g1 + g2, e1 + e2};
}

std::int64_t BuildSincKernel(std::int64_t halfLength, double* kernel)
{
    const SincOffsets offsets = SincKernelOffsets();
    for (std::int64_t n = -halfLength; n <= halfLength; ++n) {
        const SincTerms t = SincKernelTerms(offsets, n);
        // The sine correctly rounded, so that every system gets the same kernel.
        kernel[n + halfLength] = RoundedSin(t.argument) / t.divisor;
    }
    return 0;
}

}  // namespace quenda
