// The FIR kernel: a sinc at unit spacing, shifted by 25/441 of a sample.
#pragma once

#include <cstdint>

namespace quenda {

// Writes the 2N + 1 coefficients h[i + N] = sin(π̃(i + δ)) / (π̃(i + δ)),
// i = -N … N, at kernel[0] … kernel[2N], with π̃ the sum of the first four
// π parts and δ = 25/441, in the fixed order of operations that makes every
// coefficient reproducible to the bit. Nothing else of `kernel` is written.
// Returns 0.
std::int64_t BuildSincKernel(std::int64_t halfLength, double* kernel);

// The two halves of one coefficient, h = sin(argument) / divisor: the same
// product π̃(i + δ) summed in two fixed orders. BuildSincKernel takes them from
// here, and so can a check of the sine's arguments.
struct SincTerms {
    double argument;
    double divisor;
};

// The offset terms d1 … d4, one per π part: (a × pk) / b, with a = 100 and
// b = 1764 formed from the unit scale. They depend on nothing but settings.
struct SincOffsets {
    double d1, d2, d3, d4;
};
SincOffsets SincKernelOffsets();

// The terms for i = n, given the offsets.
SincTerms SincKernelTerms(const SincOffsets& offsets, std::int64_t n);

}  // namespace quenda
