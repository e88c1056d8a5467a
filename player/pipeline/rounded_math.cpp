#include "rounded_math.h"

#include <quadmath.h>

// Why not std::sin, std::cos and std::log10: the C libraries only promise
// results within about an ulp, and they differ from one another in the last
// bit (glibc's and MinGW's do, and glibc's sine is not correctly rounded for
// some of the kernel's arguments), so the same filter would make different
// bytes on different systems. Instead each value is computed in quadruple
// precision with GCC's libquadmath, the same code in every GCC toolchain, and
// rounded once to double. The quadruple result carries 113 bits, 60 more than
// a double; it rounds to the correctly rounded double unless the exact value
// lies within a few quadruple ulps of the midpoint between two doubles, which
// the tests rule out for every argument the filters take.
//
// The double argument widens to __float128 exactly; the only rounding besides
// the library's own is the final narrowing, to nearest, ties to even.

namespace quenda {

double RoundedSin(double x) { return static_cast<double>(sinq(static_cast<__float128>(x))); }

double RoundedCos(double x) { return static_cast<double>(cosq(static_cast<__float128>(x))); }

double RoundedLog10(double x) { return static_cast<double>(log10q(static_cast<__float128>(x))); }

}  // namespace quenda
