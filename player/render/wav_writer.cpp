#include "wav_writer.h"

#include <array>

namespace quenda::render {

namespace {

constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;

enum class Form {
    Riff,     // sizes known and within 32 bits
    Rf64,     // sizes known, in the ds64 chunk; the 32-bit fields say so with all ones
    Unknown,  // a stream: every size field all ones, the reader reads to the end
};

// Little-endian fields into a fixed header.
class HeaderBytes {
public:
    void tag(const char* t) { for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<unsigned char>(t[i]); }
    void u16(std::uint32_t v)
    {
        bytes[at++] = static_cast<unsigned char>(v & 0xff);
        bytes[at++] = static_cast<unsigned char>((v >> 8) & 0xff);
    }
    void u32(std::uint32_t v)
    {
        u16(v & 0xffff);
        u16(v >> 16);
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v & 0xffffffffu));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    std::array<unsigned char, WavWriter::kHeaderBytes> bytes{};
    std::size_t at = 0;
};

// RIFF (or RF64) header; a 28-byte JUNK chunk, or the ds64 chunk in its place;
// the IEEE float format chunk (18 bytes, no extension); the fact chunk with the
// frame count; the data chunk's header.
std::array<unsigned char, WavWriter::kHeaderBytes> Header(std::uint32_t rate, std::uint64_t dataBytes, Form form)
{
    const std::uint32_t channels = 2;
    const std::uint32_t bits = 32;
    const std::uint64_t riffBytes = WavWriter::kHeaderBytes - 8 + dataBytes;
    const std::uint64_t frames = dataBytes / 8;
    HeaderBytes h;
    h.tag(form == Form::Rf64 ? "RF64" : "RIFF");
    h.u32(form == Form::Riff ? static_cast<std::uint32_t>(riffBytes) : kUnknown32);
    h.tag("WAVE");
    if (form == Form::Rf64) {
        h.tag("ds64");
        h.u32(28);
        h.u64(riffBytes);
        h.u64(dataBytes);
        h.u64(frames);
        h.u32(0);  // no table of further chunk sizes
    } else {
        h.tag("JUNK");
        h.u32(28);
        h.at += 28;
    }
    h.tag("fmt ");
    h.u32(18);
    h.u16(3);  // IEEE float
    h.u16(channels);
    h.u32(rate);
    h.u32(rate * channels * bits / 8);
    h.u16(channels * bits / 8);
    h.u16(bits);
    h.u16(0);
    h.tag("fact");
    h.u32(4);
    h.u32(form == Form::Riff ? static_cast<std::uint32_t>(frames) : kUnknown32);
    h.tag("data");
    h.u32(form == Form::Riff ? static_cast<std::uint32_t>(dataBytes) : kUnknown32);
    return h.bytes;
}

}  // namespace

WavWriter::WavWriter(OutputFile& out, std::uint32_t rate, std::uint64_t riffLimit)
    : out_(out), rate_(rate), riffLimit_(riffLimit)
{
    // A file gets its sizes at the end; a stream only ever has this header.
    const auto header = Header(rate_, 0, out_.seekable() ? Form::Riff : Form::Unknown);
    out_.append(header.data(), header.size());
}

void WavWriter::write(const void* data, std::uint64_t bytes)
{
    out_.append(data, bytes);
    dataBytes_ += bytes;
}

void WavWriter::finish()
{
    if (out_.seekable()) {
        const auto header = Header(rate_, dataBytes_, rf64() ? Form::Rf64 : Form::Riff);
        out_.writeAt(0, header.data(), header.size());
    }
    out_.commit();
}

}  // namespace quenda::render
