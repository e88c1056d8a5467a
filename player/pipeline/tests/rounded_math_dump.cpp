// Prints every value the filters take from the sine, cosine and common
// logarithm, as the hexadecimal bits of the double, one line per value, so
// that two builds (Linux and Windows) can be compared with cmp. Each line also
// carries the argument's bits, so that a difference shows where it starts.
//
//   kernel <N> <i> <argument> <sin> <coefficient>
//   biquad <sample rate> <w> <cos> <sin>
//   log10 8 <value>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "pipeline/biquad.h"
#include "pipeline/rounded_math.h"
#include "pipeline/sinc_kernel.h"
#include "rounded_math_cases.h"

namespace {

unsigned long long Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

int main()
{
    using namespace quenda;
    using namespace quenda::test;
#if defined(_WIN32)
    // Plain "\n" line ends, as on Linux, so that the two outputs compare byte for byte.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const SincOffsets offsets = SincKernelOffsets();
    std::vector<double> kernel(65536, 0.0);
    for (const std::int64_t n : kOfferedHalfLengths) {
        BuildSincKernel(n, kernel.data());
        for (std::int64_t i = -n; i <= n; ++i) {
            const SincTerms t = SincKernelTerms(offsets, i);
            std::printf("kernel %lld %lld %016llx %016llx %016llx\n", static_cast<long long>(n), static_cast<long long>(i),
                        Bits(t.argument), Bits(RoundedSin(t.argument)), Bits(kernel[i + n]));
        }
    }
    for (std::int64_t rate = kLowestStreamRate; rate <= kHighestStreamRate; ++rate) {
        const double w = BiquadCornerAngle(BiquadRateFor(rate));
        std::printf("biquad %lld %016llx %016llx %016llx\n", static_cast<long long>(2 * rate), Bits(w), Bits(RoundedCos(w)),
                    Bits(RoundedSin(w)));
    }
    std::printf("log10 8 %016llx\n", Bits(RoundedLog10(8.0)));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
