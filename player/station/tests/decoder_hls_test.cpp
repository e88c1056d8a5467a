// HLS master playlists: the decoder plays the variant with the highest
// bandwidth whose audio it can decode, fetches nothing of the others, falls
// back to the next best, and chooses again when it reconnects. The variants
// are tones of their own, made with the ffmpeg tool and served by a small
// HTTP server that logs every request and every byte it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/ffmpeg_decoder.h"
#include "test_support.h"

namespace quenda::station::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;

struct Tone {
    const char* name;  // the variant's folder
    double frequency;
    int rate;
    int channels;
};
constexpr Tone kLow{"low", 660, 44100, 2};
constexpr Tone kHigh{"high", 1000, 44100, 2};
constexpr Tone kSmall{"small", 440, 22050, 1};  // a lower rate, one channel

// Four seconds of each tone as a finished HLS playlist (list.m3u8) of
// one-second AAC segments in MPEG-TS, in a folder of its own.
bool makeVariants(const TempDir& dir) {
    for (const Tone& t : {kLow, kHigh, kSmall}) {
        const std::string folder = dir.file(t.name);
        if (!runCommand("mkdir -p " + folder)) return false;
        const std::string source = "sine=f=" + std::to_string(static_cast<int>(t.frequency)) +
                                   ":r=" + std::to_string(t.rate);
        if (!runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", source, "-t", "4", "-ac",
                         std::to_string(t.channels), "-c:a", "aac", "-b:a", "96k", "-f", "hls", "-hls_time", "1",
                         "-hls_playlist_type", "vod", "-hls_segment_filename", folder + "/seg%d.ts",
                         folder + "/list.m3u8"},
                        dir.file("ffmpeg.log"))) {
            return false;
        }
    }
    return true;
}

std::string streamInf(int bandwidth, const char* codecs = "mp4a.40.2") {
    return "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + ",CODECS=\"" + codecs + "\"\n";
}

// The master playlists, by name. Their variants are named relative to them.
const std::map<std::string, std::string> kMasters = {
    {"low-first", "#EXTM3U\n" + streamInf(105000) + "low/list.m3u8\n" + streamInf(140000) + "high/list.m3u8\n"},
    {"high-first", "#EXTM3U\n" + streamInf(140000) + "high/list.m3u8\n" + streamInf(105000) + "low/list.m3u8\n"},
    // The best variant's playlist is gone.
    {"dead-best", "#EXTM3U\n" + streamInf(105000) + "low/list.m3u8\n" + streamInf(140000) + "gone/list.m3u8\n"},
    // The best is in a codec the player cannot decode.
    {"undecodable-best", "#EXTM3U\n" + streamInf(105000) + "low/list.m3u8\n" + streamInf(256000, "ac-4") +
                             "ac4/list.m3u8\n" + streamInf(140000) + "high/list.m3u8\n"},
    // Equal bandwidths: the higher rate and the more channels win.
    {"tie-small-first", "#EXTM3U\n" + streamInf(128000) + "small/list.m3u8\n" + streamInf(128000) + "high/list.m3u8\n"},
    {"tie-high-first", "#EXTM3U\n" + streamInf(128000) + "high/list.m3u8\n" + streamInf(128000) + "small/list.m3u8\n"},
    // For the reconnection: the best is gone on its first request only, and
    // the next best is a live playlist that gets no new segments, so that it
    // stalls and drops.
    {"comes-back", "#EXTM3U\n" + streamInf(105000) + "live-low/list.m3u8\n" + streamInf(140000) +
                       "late/list.m3u8\n"},
};

// Serves the masters at /NAME.m3u8 and the variants' files under their
// folders, and keeps the bytes sent under each folder.
class VariantServer {
public:
    explicit VariantServer(const TempDir& dir) : dir_(dir) {}

    std::string url(const std::string& master) const { return server_.url("/" + master + ".m3u8"); }
    int requests(const std::string& path) { return server_.connections(path); }
    long long bytesUnder(const std::string& folder) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return bytes_[folder];
    }
    long long totalBytes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        long long sum = 0;
        for (const auto& [folder, n] : bytes_) sum += n;
        return sum;
    }

private:
    void serve(const HttpServer::Request& r) {
        const auto slash = r.path.find('/', 1);
        const std::string folder = slash == std::string::npos ? "" : r.path.substr(1, slash - 1);
        std::string body;
        std::string type = "video/mp2t";
        if (folder.empty() && r.path.ends_with(".m3u8")) {
            const auto master = kMasters.find(r.path.substr(1, r.path.size() - 6));
            if (master != kMasters.end()) body = master->second;
        } else if (folder == "late") {
            if (r.connection > 0 || !r.path.ends_with(".m3u8")) body = readFile(dir_.file("high" + r.path.substr(5)));
        } else if (folder == "live-low") {
            body = readFile(dir_.file("low" + r.path.substr(9)));
            // The playlist is live (no end tag), and every reload is the same.
            if (const auto end = body.find("#EXT-X-ENDLIST"); end != std::string::npos) body.erase(end);
        } else if (!folder.empty()) {
            body = readFile(dir_.file(r.path.substr(1)));
        }
        if (r.path.ends_with(".m3u8")) type = "application/vnd.apple.mpegurl";
        const std::string reply = body.empty() ? "HTTP/1.0 404 Not Found\r\n\r\n"
                                               : "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            bytes_[folder] += static_cast<long long>(reply.size());
        }
        HttpServer::send(r.fd, reply);
    }

    const TempDir& dir_;
    std::mutex mutex_;
    std::map<std::string, long long> bytes_;
    HttpServer server_{[this](const HttpServer::Request& r) { serve(r); }};
};

FfmpegDecoder::Options quickOptions() {
    FfmpegDecoder::Options o;
    o.connectTimeout = 2000ms;
    o.stallTimeout = 2000ms;
    o.firstRetryDelay = 50ms;
    o.retryBudget = 3000ms;
    return o;
}

// The frequency of the left channel over one second from `from` seconds on.
double toneAt(const std::vector<float>& frames, double from, double rate) {
    const auto first = static_cast<std::size_t>(from * rate) * 2;
    const auto count = static_cast<std::size_t>(rate) * 2;
    if (frames.size() < first + count) return 0;
    const std::vector<float> part(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                  frames.begin() + static_cast<std::ptrdiff_t>(first + count));
    return zeroCrossingFrequency(part, 0, rate);
}

class DecoderHls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveProgram("ffmpeg")) return;
        dir_ = new TempDir;
        made_ = makeVariants(*dir_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (dir_ == nullptr) GTEST_SKIP() << "ffmpeg missing";
        ASSERT_TRUE(made_) << readFile(dir_->file("ffmpeg.log"));
    }
    static TempDir* dir_;
    static bool made_;
};
TempDir* DecoderHls::dir_ = nullptr;
bool DecoderHls::made_ = false;

// Whichever order the master lists its variants in, the best plays; what is
// fetched is the master and that variant alone, the traffic of the open
// included (bytes before the first frame, printed for the record).
TEST_F(DecoderHls, TheBestVariantPlaysAndNoOtherIsFetched) {
    struct Case {
        const char* master;
        Tone heard;
        const char* note;
        std::vector<std::string> neverFetched;  // folders
    };
    const Case cases[] = {
        {"low-first", kHigh, "HLS: playing the 140 kbit/s variant of 2", {"low"}},
        {"high-first", kHigh, "HLS: playing the 140 kbit/s variant of 2", {"low"}},
        {"undecodable-best", kHigh, "HLS: playing the 140 kbit/s variant of 3", {"ac4", "low"}},
        {"dead-best", kLow, "HLS: playing the 105 kbit/s variant of 2", {}},
        {"tie-small-first", kHigh, "HLS: playing the 128 kbit/s variant of 2", {}},
        {"tie-high-first", kHigh, "HLS: playing the 128 kbit/s variant of 2", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.master);
        VariantServer server(*dir_);
        FfmpegDecoder decoder(quickOptions());
        auto stream = decoder.openUrl(server.url(c.master));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const long long openBytes = server.totalBytes();
        std::printf("%s: %lld bytes fetched before the first frame\n", c.master, openBytes);
        RecordProperty(std::string(c.master) + "_open_bytes", std::to_string(openBytes));
        EXPECT_EQ(stream->openingNote(), c.note);
        float rate = 0;
        ASSERT_TRUE(stream->sampleRate(rate));
        EXPECT_EQ(rate, static_cast<float>(c.heard.rate));
        const std::vector<float> frames = pullToEnd(*stream, 20s);
        // Four seconds, give or take the encoder's priming and padding.
        EXPECT_NEAR(static_cast<double>(frames.size() / 2), 4.0 * rate, 0.1 * rate);
        EXPECT_NEAR(toneAt(frames, 1.0, rate), c.heard.frequency, c.heard.frequency * 0.01);
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Finished) << stream->endReport().reason;
        for (const std::string& folder : c.neverFetched) EXPECT_EQ(server.bytesUnder(folder), 0) << folder;
    }
}

// A live variant that drops is reconnected from the master: the choice is
// made again, and the best variant, back by then, plays from there.
TEST_F(DecoderHls, AReconnectionChoosesAgain) {
    VariantServer server(*dir_);
    FfmpegDecoder decoder(quickOptions());
    auto stream = decoder.openUrl(server.url("comes-back"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    EXPECT_EQ(stream->openingNote(), "HLS: playing the 105 kbit/s variant of 2");
    const std::vector<float> frames = pullToEnd(*stream, 30s);
    EXPECT_EQ(stream->endReport().kind, StreamEnd::Finished) << stream->endReport().reason;
    // The live playlist starts three segments from its end and then stalls;
    // then the best variant plays whole.
    ASSERT_GT(frames.size() / 2, 5u * 44100);
    EXPECT_NEAR(toneAt(frames, 1.0, 44100), kLow.frequency, kLow.frequency * 0.01);
    EXPECT_NEAR(toneAt(frames, static_cast<double>(frames.size() / 2) / 44100 - 2.5, 44100), kHigh.frequency,
                kHigh.frequency * 0.01);
    bool reconnected = false;
    for (const ReconnectEvent& e : stream->takeReconnectEvents()) {
        if (e.kind != ReconnectEvent::Kind::Reconnected) continue;
        reconnected = true;
        EXPECT_EQ(e.reason, "HLS: playing the 140 kbit/s variant of 2");
    }
    EXPECT_TRUE(reconnected);
    EXPECT_EQ(server.requests("/comes-back.m3u8"), 2);
}

}  // namespace
}  // namespace quenda::station::test
