/*
 * Convolves interleaved stereo float frames with a double kernel and decides once per process
 * which implementation runs. ConvolvePortable is the plain loop; PathSupported asks the processor
 * which vector paths may run, ChosenPath takes the widest of them, and PathFunction maps that
 * choice to a function. FirConvolve resolves the function on its first call and reuses it for
 * every later call.
 */
#include "fir.h"

#include <cstring>
#include <initializer_list>

#include "fir_paths.h"

namespace quenda {

namespace fir {

void ConvolvePortable(const float* input, const double* kernel, float* output, std::uint64_t taps,
                      std::uint64_t count)
{
    // Output frame k sums taps input frames from frame k on, so the input must hold count + taps -
    // 1 frames; both sums start at +0.0 and are narrowed to float only once, at the end.
    for (std::uint64_t k = 0; k < count; ++k) {
        double accL = 0.0;
        double accR = 0.0;
        const float* frame = input + 2 * k;
        for (std::uint64_t j = 0; j < taps; ++j) {
            accL = accL + static_cast<double>(frame[2 * j]) * kernel[j];
            accR = accR + static_cast<double>(frame[2 * j + 1]) * kernel[j];
        }
        const float pair[2] = {static_cast<float>(accL), static_cast<float>(accR)};
        std::memcpy(output + 2 * k, pair, sizeof pair);
    }
}

const char* PathName(Path path)
{
    switch (path) {
    case Path::Portable: return "portable";
    case Path::Sse2: return "sse2";
    case Path::Avx2: return "avx2";
    case Path::Avx512: return "avx512f";
    }
    return "?";
}

bool PathSupported(Path path)
{
#if defined(__x86_64__)
    switch (path) {
    case Path::Portable:
    case Path::Sse2: return true;
    // Both also check that the operating system saves the wider registers.
    case Path::Avx2: return __builtin_cpu_supports("avx2");
    case Path::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return path == Path::Portable;
#endif
}

Path ChosenPath()
{
#if defined(QUENDA_FIR_PLAIN_ONLY)
    // Sanitizer builds: the vector paths write with streaming stores, which
    // the sanitizers cannot see.
    return Path::Portable;
#endif
    // Widest first: a processor that reports AVX-512F gets Avx512 even though it also reports
    // AVX2.
    for (Path path : {Path::Avx512, Path::Avx2, Path::Sse2})
        if (PathSupported(path)) return path;
    return Path::Portable;
}

PathFn PathFunction(Path path)
{
    switch (path) {
    case Path::Portable: return &ConvolvePortable;
#if defined(__x86_64__)
    case Path::Sse2: return &ConvolveSse2;
    case Path::Avx2: return &ConvolveAvx2;
    case Path::Avx512: return &ConvolveAvx512;
#else
    default: break;
#endif
    }
    return nullptr;
}

}  // namespace fir

std::int64_t FirConvolve(const void* input, const double* kernel, void* output, std::uint64_t taps,
                         std::uint64_t byteCount)
{
    // Picked on the first call; thread-safe, and never again.
    static const fir::PathFn convolve = fir::PathFunction(fir::ChosenPath());
    // Eight bytes per stereo frame: a byteCount of 16 gives two frames, and any remainder below 8
    // bytes is dropped.
    convolve(static_cast<const float*>(input), kernel, static_cast<float*>(output), taps, byteCount / 8);
    return 0;
}

}  // namespace quenda
