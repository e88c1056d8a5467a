// Now-playing titles: ICY metadata from a small server that places its blocks
// at known bytes (odd blocks included), and from a real Icecast server whose
// admin interface changes the title.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "station/ffmpeg_decoder.h"
#include "station/icy_metadata.h"
#include "station/stream_budget.h"
#include "test_support.h"

namespace quenda::station::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr std::size_t kWavHeaderBytes = 44;
// The WAV demuxer reads packets of 4096 bytes: 1024 frames of 16-bit stereo.
constexpr std::int64_t kPacketFrames = 1024;

FfmpegDecoder::Options quickOptions() {
    FfmpegDecoder::Options o;
    o.connectTimeout = 2000ms;
    o.stallTimeout = 2000ms;
    o.reconnect = false;
    return o;
}

// A metadata block as a server sends it: a length byte, then 16 times that
// many bytes, padded with NULs.
std::string icyBlock(const std::string& text) {
    const std::size_t units = (text.size() + 15) / 16;
    std::string block(1, static_cast<char>(units));
    block += text;
    block.resize(1 + 16 * units, '\0');
    return block;
}

// An ICY server reply: `audio` with block `blocks[i]` after every `metaint`
// bytes of it (an empty block, the length byte 0, once the list runs out).
std::string icyReply(const std::string& audio, std::size_t metaint, const std::vector<std::string>& blocks) {
    std::string body = "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\nicy-metaint: " + std::to_string(metaint) +
                       "\r\nicy-name: Test FM\r\n\r\n";
    for (std::size_t at = 0, i = 0; at < audio.size(); at += metaint, ++i) {
        body += audio.substr(at, metaint);
        if (at + metaint <= audio.size()) body += i < blocks.size() ? blocks[i] : std::string(1, '\0');
    }
    return body;
}

::testing::AssertionResult isRamp(const std::vector<float>& frames, std::int64_t count) {
    if (frames.size() != 2u * static_cast<std::size_t>(count)) {
        return ::testing::AssertionFailure() << frames.size() / 2 << " frames instead of " << count;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (rampIndex(frames[2 * i]) != (i & 0xffff)) return ::testing::AssertionFailure() << "at frame " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(DecoderTitles, TitlesComeWithTheFrameOfTheFirstPacketAfterTheirBlock) {
    constexpr std::size_t kMetaint = 8192;
    constexpr std::int64_t kFrames = 2 * kRate;
    std::mt19937 rng(3);
    std::string junk(16 * 20, '\0');
    for (char& c : junk) c = static_cast<char>(rng() | 1);  // binary, with a NUL at its end only
    junk.back() = '\0';
    std::string junkBlock(1, static_cast<char>(20));
    junkBlock += junk;
    const std::string longTitle(4060, 'L');
    std::string fullBlock = icyBlock("StreamTitle='" + longTitle + "';");
    ASSERT_EQ(fullBlock.size(), 1u + 4080u);  // the largest block there is

    // What each block says, and the title it makes (nullptr: no change).
    struct Block {
        std::string bytes;
        const char* title;
    };
    const std::string utf8 = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xE2\x99\xAB";
    const std::vector<Block> blocks = {
        {icyBlock("StreamTitle='First';StreamUrl='http://example.invalid/';"), "First"},
        {icyBlock("StreamTitle='First';"), nullptr},  // unchanged
        {std::string(1, '\0'), nullptr},               // no block
        {junkBlock, nullptr},                           // binary junk, no title
        {icyBlock("StreamTitle='Caf\xE9 \x01\x1B[1mRock 'n' Roll';"), "Caf\xC3\xA9 [1mRock 'n' Roll"},  // Latin-1
        {fullBlock, nullptr},  // title checked below: cut to its bound
        {icyBlock("StreamTitle='" + utf8 + "';"), nullptr},
        {icyBlock("StreamTitle='';"), ""},
    };
    std::vector<std::string> bytes;
    for (const Block& b : blocks) bytes.push_back(b.bytes);
    const std::string audio = wavHeader(kRate, 2) + rampPcm(0, kFrames, 2);
    HttpServer server([&](const HttpServer::Request& r) {
        if (r.path == "/titles") HttpServer::send(r.fd, icyReply(audio, kMetaint, bytes));
    });

    FfmpegDecoder decoder(quickOptions());
    auto stream = decoder.openUrl(server.url("/titles"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    // The audio is exactly what was sent, without a byte of metadata.
    EXPECT_TRUE(isRamp(pullToEnd(*stream, 30s, 12'345), kFrames));
    const auto changes = stream->takeTitleChanges();

    struct Expected {
        std::size_t block;  // 1-based: the block after `block` * metaint bytes
        std::string title;
    };
    const Expected expected[] = {
        {1, "First"}, {5, "Caf\xC3\xA9 [1mRock 'n' Roll"}, {6, std::string(budget::kTitleBytes, 'L')}, {7, utf8}, {8, ""}};
    ASSERT_EQ(changes.size(), std::size(expected));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE("change " + std::to_string(i));
        EXPECT_EQ(changes[i].title, expected[i].title);
        // The frame the block stood before, and the first whole packet from there.
        const auto blockFrame =
            static_cast<std::int64_t>((expected[i].block * kMetaint - kWavHeaderBytes) / 4);
        EXPECT_GE(changes[i].frame, blockFrame);
        EXPECT_LT(changes[i].frame, blockFrame + kPacketFrames);
    }
    EXPECT_TRUE(stream->takeTitleChanges().empty());
}

// Where each frame of an MPEG-1 Layer III stream starts (the stream made
// without tags, so that it is frames from its first byte).
std::vector<std::size_t> mp3FrameStarts(const std::string& mp3) {
    static const int kBitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 4 <= mp3.size();) {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(mp3[at + i]); };
        if (b(0) != 0xFF || (b(1) & 0xFE) != 0xFA) break;
        const int bitrate = kBitrates[b(2) >> 4];
        const int rate = kRates[(b(2) >> 2) & 3];
        if (bitrate == 0 || rate == 0) break;
        starts.push_back(at);
        at += static_cast<std::size_t>(144 * bitrate * 1000 / rate + ((b(2) >> 1) & 1));
    }
    return starts;
}

// MP3, the stations' usual codec: a title comes with the first frame that
// starts at or after its block, exactly.
TEST(DecoderTitles, Mp3TitlesComeWithTheFirstFrameAfterTheirBlock) {
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    ASSERT_TRUE(runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=f=440:r=44100:d=4", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
                            "-write_xing", "0", "-id3v2_version", "0", dir.file("a.mp3")},
                           dir.file("ffmpeg.log")))
        << readFile(dir.file("ffmpeg.log"));
    const std::string mp3 = readFile(dir.file("a.mp3"));
    const std::vector<std::size_t> starts = mp3FrameStarts(mp3);
    ASSERT_GT(starts.size(), 100u);
    constexpr std::size_t kMetaint = 5000;  // not a multiple of the frame size
    std::vector<std::string> blocks;
    for (std::size_t i = 0; (i + 1) * kMetaint < mp3.size(); ++i) {
        blocks.push_back(icyBlock("StreamTitle='Title " + std::to_string(i + 1) + "';"));
    }
    HttpServer server([&](const HttpServer::Request& r) {
        if (r.path != "/mp3") return;
        std::string reply = icyReply(mp3, kMetaint, blocks);
        const std::string wav = "audio/wav";
        reply.replace(reply.find(wav), wav.size(), "audio/mpeg");
        HttpServer::send(r.fd, reply);
    });
    FfmpegDecoder decoder(quickOptions());
    auto stream = decoder.openUrl(server.url("/mp3"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    const auto frames = pullToEnd(*stream, 30s, 12'345);
    EXPECT_EQ(frames.size() / 2, 1152 * starts.size());
    const auto changes = stream->takeTitleChanges();
    ASSERT_EQ(changes.size(), blocks.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::size_t offset = (i + 1) * kMetaint;
        const auto first = std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin();
        EXPECT_EQ(changes[i].title, "Title " + std::to_string(i + 1));
        EXPECT_EQ(changes[i].frame, 1152 * first) << changes[i].title;
    }
}

// A server that sends a new, largest-size title after every 16 bytes of audio:
// the audio stays intact, and the titles held while the audio after them is
// decoded, and for a reader that does not take them, are bounded in number.
TEST(DecoderTitles, AFloodOfTitlesKeepsTheAudioAndABoundedBacklog) {
    constexpr std::size_t kMetaint = 16;
    constexpr std::int64_t kFrames = kRate / 2;
    const std::string audio = wavHeader(kRate, 2) + rampPcm(0, kFrames, 2);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < audio.size() / kMetaint; ++i) {
        std::string title = "StreamTitle='" + std::to_string(i) + " ";
        title.resize(4080 - 2, 'x');
        blocks.push_back(icyBlock(title + "';"));
    }
    HttpServer server([&](const HttpServer::Request& r) {
        if (r.path == "/flood") HttpServer::send(r.fd, icyReply(audio, kMetaint, blocks));
    });
    FfmpegDecoder decoder(quickOptions());
    auto stream = decoder.openUrl(server.url("/flood"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    EXPECT_TRUE(isRamp(pullToEnd(*stream, 30s, 12'345), kFrames));
    const auto changes = stream->takeTitleChanges();
    ASSERT_FALSE(changes.empty());
    EXPECT_LE(changes.size(), kMaxHeldTitles);
    // In order, each where its block stood (16 bytes are 4 frames), and bounded.
    long previous = -1;
    for (const auto& c : changes) {
        EXPECT_EQ(c.title.size(), budget::kTitleBytes);
        const long number = std::stol(c.title);
        EXPECT_GT(number, previous);
        previous = number;
        const std::int64_t blockFrame = (static_cast<std::int64_t>(number + 1) * 16 - 44) / 4;
        EXPECT_GE(c.frame, blockFrame) << c.title.substr(0, 8);
        EXPECT_LT(c.frame, blockFrame + kPacketFrames) << c.title.substr(0, 8);
    }
}

// Icecast puts the titles its admin interface sets into the stream; it sends
// them in Latin-1 to MP3 listeners.
TEST(DecoderTitles, IcecastTitlesSetThroughItsAdminInterface) {
    if (!haveProgram("icecast2") || !haveProgram("ffmpeg") || !haveProgram("curl")) {
        GTEST_SKIP() << "icecast2, ffmpeg or curl missing";
    }
    IcecastServer::Options iceOptions;
    iceOptions.fileserve = false;
    IcecastServer icecast(iceOptions);
    ASSERT_TRUE(icecast.ready()) << icecast.diagnostics();
    ChildProcess feeder({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                         "sine=f=1000:r=44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type",
                         "audio/mpeg", "-f", "mp3", icecast.sourceUrl("/titles")},
                        icecast.dir().file("ffmpeg.log"));
    FfmpegDecoder decoder;
    std::unique_ptr<AudioStream> stream;
    for (const auto end = Clock::now() + 15s; !stream && Clock::now() < end;) {
        stream = decoder.openUrl(icecast.listenUrl("/titles"));
        if (!stream) std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(stream, nullptr) << decoder.lastError() << icecast.diagnostics();

    const auto setTitle = [&](const std::string& encoded) {
        return runProgram({"curl", "-sf", "-o", "/dev/null", "-u", "admin:" + icecast.password(),
                           icecast.listenUrl("/admin/metadata?mount=/titles&mode=updinfo&charset=UTF-8&song=" +
                                             encoded)},
                          icecast.dir().file("curl.log"), 10'000);
    };
    // Pulls in real time until the title shows up; the frames pulled on the way.
    std::vector<float> pulled;
    const auto waitFor = [&](const std::string& title) -> std::vector<TitleChange> {
        std::vector<TitleChange> seen;
        std::vector<float> chunk(2 * 4410);
        for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
            const std::int32_t n = stream->pull(chunk.data(), static_cast<std::uint32_t>(chunk.size() * 4));
            if (n < 0) break;
            pulled.insert(pulled.end(), chunk.begin(), chunk.begin() + n / 4);
            for (auto& c : stream->takeTitleChanges()) seen.push_back(std::move(c));
            if (!seen.empty() && seen.back().title == title) break;
        }
        return seen;
    };
    ASSERT_TRUE(setTitle("First%20song")) << readFile(icecast.dir().file("curl.log"));
    const auto first = waitFor("First song");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back().title, "First song");
    ASSERT_TRUE(setTitle("Caf%C3%A9%20Ol%C3%A9"));
    const auto second = waitFor("Caf\xC3\xA9 Ol\xC3\xA9");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().title, "Caf\xC3\xA9 Ol\xC3\xA9");
    EXPECT_GT(second.back().frame, first.back().frame);
    // The title belongs to audio that was handed out after the first one's.
    EXPECT_LE(second.back().frame, static_cast<std::int64_t>(pulled.size() / 2) + 90 * kRate);
    // The audio around the titles is the clean tone: no metadata in it.
    const std::size_t tail = std::min<std::size_t>(pulled.size() / 2, kRate);
    const std::vector<float> last(pulled.end() - static_cast<std::ptrdiff_t>(2 * tail), pulled.end());
    EXPECT_NEAR(zeroCrossingFrequency(last, 0, kRate), 1000.0, 10.0);
}

}  // namespace
}  // namespace quenda::station
