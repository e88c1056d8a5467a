// Sine, cosine and common logarithm rounded correctly to double, so that the
// filter coefficients are the same to the bit whichever C library the program
// is built against.
#pragma once

namespace quenda {

// Each returns the exact function value rounded to the nearest double (ties to
// even), for the arguments the filters use; the tests check every one of them
// against arbitrary-precision arithmetic.
double RoundedSin(double x);
double RoundedCos(double x);
double RoundedLog10(double x);

}  // namespace quenda
