// A WAV file of 32-bit float stereo written as it comes, into an OutputFile.
//
// The header leaves room for the 64-bit sizes of RF64 (a JUNK chunk where the
// ds64 chunk would go). A file whose sizes fit 32 bits ends as a plain RIFF
// WAV; a larger one is turned into RF64 when it is finished, so there is no
// size ceiling. A stream, which cannot be gone back to, gets a header whose
// sizes mark an unknown length, and its reader reads to the end.
#pragma once

#include <cstdint>

#include "output_file.h"

namespace quenda::render {

class WavWriter {
public:
    // The largest RIFF size a plain WAV file can state.
    static constexpr std::uint64_t kRiffLimit = 0xFFFFFFFFull;
    // Header bytes before the first frame.
    static constexpr std::uint64_t kHeaderBytes = 12 + 36 + 26 + 12 + 8;

    // Writes the header. `riffLimit` is the largest RIFF size written as a
    // plain WAV (tests lower it to see the switch without gigabytes). Throws WriteError.
    WavWriter(OutputFile& out, std::uint32_t rate, std::uint64_t riffLimit = kRiffLimit);
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends interleaved float stereo; `bytes` a multiple of 8. Throws WriteError.
    void write(const void* data, std::uint64_t bytes);

    // Writes the final sizes where the output allows it and commits the
    // output (see OutputFile::commit). Throws WriteError.
    void finish();

    std::uint64_t frames() const { return dataBytes_ / 8; }
    // Whether finish() wrote, or would write, RF64.
    bool rf64() const { return kHeaderBytes - 8 + dataBytes_ > riffLimit_; }

private:
    OutputFile& out_;
    std::uint32_t rate_;
    std::uint64_t riffLimit_;
    std::uint64_t dataBytes_ = 0;
};

}  // namespace quenda::render
