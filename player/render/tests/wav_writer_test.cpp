// The WAV writer's two forms of a file: plain RIFF while the sizes fit 32
// bits, RF64 beyond. The 4 GiB limit is lowered so the switch shows without
// gigabytes; SoX and FFmpeg read both forms to the last frame (on Linux,
// where those tools are: the Windows build writes the same bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "output_file.h"
#include "test_files.h"
#include "wav_writer.h"

namespace quenda::render {
namespace {

using test::readFile;
using test::TempDir;

std::uint32_t U32(const std::string& s, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::uint64_t U64(const std::string& s, std::size_t at)
{
    std::uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

#ifndef _WIN32
// A command's standard output and error.
std::string Capture(const std::string& command, const TempDir& dir)
{
    const std::string out = dir.file("capture.txt");
    std::system((command + " > '" + out + "' 2>&1").c_str());
    return readFile(out);
}
#endif

struct FormCase {
    const char* name;
    std::int64_t frames;     // written in pieces of 1000 frames and a remainder
    std::int64_t limitDiff;  // the RIFF limit minus the RIFF size the file needs
    bool rf64;
};
void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class WavFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(WavFormTest, SizesAreStatedSoReadersSeeEveryFrame)
{
    const FormCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.wav");
    const std::uint64_t dataBytes = 8 * static_cast<std::uint64_t>(c.frames);
    const std::uint64_t riffBytes = WavWriter::kHeaderBytes - 8 + dataBytes;
    std::vector<float> samples(static_cast<std::size_t>(2 * c.frames));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 2001) / 2000.0f - 0.5f;
    {
        OutputFile out(path);
        WavWriter writer(out, 88200, riffBytes + c.limitDiff);
        for (std::int64_t at = 0; at < c.frames; at += 1000) {
            const std::int64_t n = std::min<std::int64_t>(1000, c.frames - at);
            writer.write(samples.data() + 2 * at, 8 * static_cast<std::uint64_t>(n));
        }
        EXPECT_EQ(writer.rf64(), c.rf64);
        writer.finish();
    }

    const std::string wav = readFile(path);
    ASSERT_EQ(wav.size(), WavWriter::kHeaderBytes + dataBytes);
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(wav.substr(48, 4), "fmt ");
    EXPECT_EQ(wav.substr(74, 4), "fact");
    EXPECT_EQ(wav.substr(86, 4), "data");
    if (c.rf64) {
        EXPECT_EQ(wav.substr(0, 4), "RF64");
        EXPECT_EQ(U32(wav, 4), 0xFFFFFFFFu);
        EXPECT_EQ(wav.substr(12, 4), "ds64");
        EXPECT_EQ(U32(wav, 16), 28u);
        EXPECT_EQ(U64(wav, 20), riffBytes);
        EXPECT_EQ(U64(wav, 28), dataBytes);
        EXPECT_EQ(U64(wav, 36), static_cast<std::uint64_t>(c.frames));
        EXPECT_EQ(U32(wav, 44), 0u);
        EXPECT_EQ(U32(wav, 82), 0xFFFFFFFFu);
        EXPECT_EQ(U32(wav, 90), 0xFFFFFFFFu);
    } else {
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(U32(wav, 4), riffBytes);
        EXPECT_EQ(wav.substr(12, 4), "JUNK");
        EXPECT_EQ(U32(wav, 82), static_cast<std::uint32_t>(c.frames));
        EXPECT_EQ(U32(wav, 90), dataBytes);
    }
    EXPECT_EQ(std::memcmp(wav.data() + WavWriter::kHeaderBytes, samples.data(), dataBytes), 0);

#ifndef _WIN32
    const std::string frames = std::to_string(c.frames);
    EXPECT_NE(Capture("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + path + "'", dir)
                  .find(frames + "\n"),
              std::string::npos);
    EXPECT_NE(Capture("soxi -s '" + path + "'", dir).find(frames + "\n"), std::string::npos);
    // FFmpeg copies the samples as they are; every one comes back.
    Capture("ffmpeg -v error -y -i '" + path + "' -c:a copy -f f32le '" + dir.file("raw.f32") + "'", dir);
    const std::string raw = readFile(dir.file("raw.f32"));
    ASSERT_EQ(raw.size(), dataBytes);
    EXPECT_EQ(std::memcmp(raw.data(), samples.data(), dataBytes), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WavFormTest,
    ::testing::Values(FormCase{"WellWithinIsRiff", 5000, 1 << 20, false},
                      FormCase{"ExactlyAtTheLimitIsRiff", 4321, 0, false},
                      FormCase{"OneByteOverIsRf64", 4321, -1, true},
                      FormCase{"FarOverIsRf64", 25000, -100000, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenda::render
