// The stream decoder against a small HTTP server that misbehaves on purpose:
// refused addresses, broken replies, stalls, drops and reconnections. The
// audio is 16-bit PCM in WAV, so every decoded sample can be checked exactly.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "station/address_text.h"
#include "station/ffmpeg_decoder.h"
#include "station/stream_budget.h"
#include "test_support.h"

namespace quenda::station::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;

// Short waits so that the whole suite runs in seconds.
FfmpegDecoder::Options quickOptions() {
    FfmpegDecoder::Options o;
    o.connectTimeout = 1000ms;
    o.stallTimeout = 1000ms;
    o.firstRetryDelay = 50ms;
    o.retryBudget = 600ms;
    return o;
}

struct Pulled {
    std::vector<float> frames;  // interleaved stereo
    bool ended = false;         // the pull call returned -1
};

// Pulls until -1, `maxFrames` frames, or `limit` time; asks for odd sizes so
// that frames split across calls are exercised too.
Pulled pullAll(AudioStream& stream, std::size_t maxFrames, std::chrono::milliseconds limit = 20s) {
    Pulled out;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(12'345);
    const auto end = Clock::now() + limit;
    while (bytes.size() < maxFrames * 8 && Clock::now() < end) {
        const std::int32_t n = stream.pull(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (n < 0) {
            out.ended = true;
            break;
        }
        EXPECT_LE(n, static_cast<std::int32_t>(chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    bytes.resize(std::min(bytes.size(), maxFrames * 8) / 8 * 8);
    out.frames.resize(bytes.size() / 4);
    std::memcpy(out.frames.data(), bytes.data(), bytes.size());
    return out;
}

// Checks that `frames` carry the counting signal: runs of consecutive frame
// numbers, each starting where `starts` says. Returns the run lengths.
std::vector<std::size_t> rampRuns(const std::vector<float>& frames) {
    std::vector<std::size_t> runs;
    const std::size_t count = frames.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const int index = rampIndex(frames[2 * i]);
        EXPECT_EQ(rampIndex(-frames[2 * i + 1] - 1.0f / 32768.0f), index) << "right channel at frame " << i;
        if (i == 0 || index != ((rampIndex(frames[2 * (i - 1)]) + 1) & 0xffff)) runs.push_back(0);
        ++runs.back();
    }
    return runs;
}

// Bodies a test made before asking for them (streams made with the ffmpeg tool).
std::mutex bodiesMutex;
std::map<std::string, std::string> bodies;

void putBody(const std::string& name, std::string body) {
    const std::lock_guard<std::mutex> lock(bodiesMutex);
    bodies[name] = std::move(body);
}

std::string body(const std::string& name) {
    const std::lock_guard<std::mutex> lock(bodiesMutex);
    const auto it = bodies.find(name);
    return it == bodies.end() ? std::string() : it->second;
}

// An endless HLS playlist: a header, then segment after segment, never ending.
void serveEndlessPlaylist(const HttpServer::Request& r) {
    if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n"
                                "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n")) {
        return;
    }
    std::string lines;
    for (long n = 0; !r.stopping; ++n) {
        lines += "#EXTINF:1.0,\nsegment-" + std::to_string(n) + ".ts\n";
        if (lines.size() < 16 * 1024) continue;
        if (!HttpServer::send(r.fd, lines)) return;
        lines.clear();
    }
}

// The misbehaving server. Paths:
//   /ramp/C/F      C channels, frames [0, F) of the counting signal, then close
//   /html          a web page
//   /random        noise bytes as audio/mpeg
//   /silent        accepts and never answers
//   /stall         two seconds of audio, then nothing (less would not finish FFmpeg's
//                  probe for DTS hidden in WAV)
//   /trickle       half a second of audio at half the real-time pace
//   /drop-return   1 s, close; next connection: a gap of 0.5 s, then 1 s, close; then 404
//   /drop-gone     1 s, close; then 404
//   /rate-change   1 s of a 1 kHz tone at 44.1 kHz mono, close; then 1 s of it at 22.05 kHz stereo
//   /redirect      302 to /ramp/2/44100
//   /to-file       302 to a local file
//   /icy           /ramp/2/44100 from a SHOUTcast server, with titles in the audio
//   /noise-trickle 64 noise bytes as audio/mpeg every 100 ms, never ending
//   /noise-flood   noise as audio/mpeg as fast as it is taken, never ending
//   /rate/R        a quarter second of the counting signal claiming R Hz
//   /channels/C    a quarter second of the counting signal in C channels
//   /body/N        the body a test stored as N, without a length (a live stream)
//   /sized/N       the body N with its length announced, without byte ranges
//   /cut/N         the length of body N announced, half of it sent, then closed
//   /ranged/N      body N from a server that takes byte ranges; the first two
//                  replies are cut at the middle of the body
//   /good-then-trickle  three seconds of audio at once, then one byte a second
//   /real-time     three seconds of audio at its real pace, then closed
//   /endless-header     a status line, then a header line every 100 ms, never ending
//   /cookie-flood  a status line, then Set-Cookie lines as fast as they are taken
//   /endless.m3u8  an HLS playlist that never ends
//   /master.m3u8   an HLS master playlist naming /endless.m3u8
//   /live.m3u8     a live HLS playlist of one segment (body "segment"); every
//                  reload of it never ends
void serve(const HttpServer::Request& r) {
    const std::string audioHead = "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n";
    if (r.path.rfind("/body/", 0) == 0) {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                   body(r.path.substr(6)));
    } else if (r.path.rfind("/sized/", 0) == 0 || r.path.rfind("/cut/", 0) == 0) {
        const bool cut = r.path[1] == 'c';
        const std::string all = body(r.path.substr(r.path.find('/', 1) + 1));
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                                   std::to_string(all.size()) + "\r\n\r\n" +
                                   (cut ? all.substr(0, all.size() / 2) : all));
    } else if (r.path.rfind("/ranged/", 0) == 0) {
        const std::string all = body(r.path.substr(8));
        std::size_t start = 0;
        if (const auto at = r.head.find("\nRange: bytes="); at != std::string::npos) {
            start = std::min<std::size_t>(std::strtoull(r.head.c_str() + at + 14, nullptr, 10), all.size());
        }
        std::string reply = start == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
        reply += "Content-Type: audio/wav\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(all.size() - start) + "\r\n";
        if (start != 0) {
            reply += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(all.size() - 1) + "/" +
                     std::to_string(all.size()) + "\r\n";
        }
        // FFmpeg asks again for the audio after the header it probed, so the
        // first two replies stop at the middle of the file.
        const std::size_t end = r.connection < 2 ? std::max(start, all.size() / 2) : all.size();
        HttpServer::send(r.fd, reply + "\r\n" + all.substr(start, end - start));
    } else if (r.path == "/good-then-trickle") {
        const std::string head = audioHead + wavHeader(kRate, 2);
        if (!HttpServer::send(r.fd, head + rampPcm(0, 3 * kRate, 2))) return;
        for (int i = 0; HttpServer::pause(r.stopping, 1000); ++i) {
            if (!HttpServer::send(r.fd, std::string(1, static_cast<char>(i)))) return;
        }
    } else if (r.path == "/real-time") {
        if (!HttpServer::send(r.fd, audioHead + wavHeader(kRate, 2))) return;
        for (int i = 0; i < 30; ++i) {
            if (!HttpServer::send(r.fd, rampPcm(i * kRate / 10, kRate / 10, 2))) return;
            if (!HttpServer::pause(r.stopping, 100)) return;
        }
    } else if (r.path == "/endless-header") {
        if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n")) return;
        while (HttpServer::pause(r.stopping, 100)) {
            if (!HttpServer::send(r.fd, "X-Filler: still coming\r\n")) return;
        }
    } else if (r.path == "/cookie-flood") {
        if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n")) return;
        std::string lines;
        for (long n = 0; !r.stopping; ++n) {
            lines += "Set-Cookie: c" + std::to_string(n) + "=" + std::string(200, 'x') + "; Path=/\r\n";
            if (lines.size() < 64 * 1024) continue;
            if (!HttpServer::send(r.fd, lines)) return;
            lines.clear();
        }
    } else if (r.path == "/endless.m3u8") {
        serveEndlessPlaylist(r);
    } else if (r.path == "/live.m3u8" && r.connection == 0) {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n"
                               "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                               "#EXTINF:1.0,\nsegment.ts\n");
    } else if (r.path == "/live.m3u8") {
        serveEndlessPlaylist(r);
    } else if (r.path == "/segment.ts") {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body("segment"));
    } else if (r.path == "/master.m3u8") {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n"
                               "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nendless.m3u8\n");
    } else if (r.path.rfind("/ramp/", 0) == 0) {
        const int channels = std::atoi(r.path.c_str() + 6);
        const long frames = std::atol(r.path.c_str() + r.path.rfind('/') + 1);
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, channels) + rampPcm(0, frames, channels));
    } else if (r.path == "/html") {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE html><html><head>"
                               "<title>Station</title></head><body><p>Listen here</p></body></html>\n");
    } else if (r.path == "/random") {
        std::mt19937 rng(7);
        std::string noise(64 * 1024, '\0');
        for (char& c : noise) c = static_cast<char>(rng());
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + noise);
    } else if (r.path == "/silent") {
        HttpServer::pause(r.stopping, 60'000);
    } else if (r.path == "/stall") {
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, 2) + rampPcm(0, 2 * kRate, 2));
        HttpServer::pause(r.stopping, 60'000);
    } else if (r.path == "/trickle") {
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, 2));
        for (int i = 0; i < 10; ++i) {
            if (!HttpServer::send(r.fd, rampPcm(i * kRate / 20, kRate / 20, 2))) return;
            if (!HttpServer::pause(r.stopping, 100)) return;
        }
    } else if (r.path == "/drop-return" && r.connection < 2) {
        const long first = r.connection == 0 ? 0 : kRate + kRate / 2;
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, 2) + rampPcm(first, kRate, 2));
    } else if (r.path == "/drop-gone" && r.connection == 0) {
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, 2) + rampPcm(0, kRate, 2));
    } else if (r.path == "/rate-change" && r.connection < 2) {
        const int rate = r.connection == 0 ? kRate : kRate / 2;
        const int channels = r.connection == 0 ? 1 : 2;
        HttpServer::send(r.fd, audioHead + wavHeader(rate, channels) + tonePcm(rate, channels, 1000, 0.5, 0, rate));
    } else if (r.path == "/icy") {
        // A SHOUTcast server: its own status line, and a title block after
        // every 1000 bytes of audio.
        HttpServer::send(r.fd, "ICY 200 OK\r\nicy-name: Test FM\r\nicy-metaint: 1000\r\n"
                               "Content-Type: audio/wav\r\n\r\n");
        const std::string audio = wavHeader(kRate, 2) + rampPcm(0, kRate, 2);
        const std::string title = "StreamTitle='Quenda test';";
        std::string block(1, static_cast<char>((title.size() + 15) / 16));
        block += title;
        block.resize(1 + 16 * static_cast<std::size_t>(block[0]), '\0');
        std::string body;
        for (std::size_t at = 0; at < audio.size(); at += 1000) body += audio.substr(at, 1000) + block;
        HttpServer::send(r.fd, body);
    } else if (r.path == "/noise-trickle" || r.path == "/noise-flood") {
        const bool flood = r.path == "/noise-flood";
        if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")) return;
        std::mt19937 rng(11);
        std::string noise(flood ? 16 * 1024 : 64, '\0');
        while (!r.stopping) {
            for (char& c : noise) c = static_cast<char>(rng());
            if (!HttpServer::send(r.fd, noise)) return;
            if (!flood && !HttpServer::pause(r.stopping, 100)) return;
        }
    } else if (r.path.rfind("/channels/", 0) == 0) {
        const int channels = std::atoi(r.path.c_str() + 10);
        HttpServer::send(r.fd, audioHead + wavHeader(kRate, channels) + rampPcm(0, kRate / 4, channels));
    } else if (r.path.rfind("/rate/", 0) == 0) {
        const int rate = std::atoi(r.path.c_str() + 6);
        HttpServer::send(r.fd, audioHead + wavHeader(rate, 2) + rampPcm(0, kRate / 4, 2));
    } else if (r.path == "/to-file") {
        HttpServer::send(r.fd, "HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n");
    } else if (r.path == "/redirect") {
        HttpServer::send(r.fd, "HTTP/1.0 302 Found\r\nLocation: /ramp/2/44100\r\n\r\n");
    } else {
        HttpServer::send(r.fd, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot here\n");
    }
}

class DecoderFaults : public ::testing::Test {
protected:
    HttpServer server{serve};
};

TEST_F(DecoderFaults, AddressesThatAreNotStationsAreRefused) {
    TempDir dir;
    writeFile(dir.file("a.wav"), wavHeader(kRate, 2) + rampPcm(0, 1000, 2));
    const std::string refused[] = {
        "file://" + dir.file("a.wav"), dir.file("a.wav"), "pipe:0", "data:audio/wav;base64,UklGRg==",
        "concat:" + dir.file("a.wav"), "ftp://127.0.0.1/a.wav", "", "icy://127.0.0.1/a"};
    for (const std::string& url : refused) {
        FfmpegDecoder decoder(quickOptions());
        EXPECT_EQ(decoder.openUrl(url), nullptr) << url;
        EXPECT_NE(decoder.lastError().find("refused"), std::string::npos) << url << ": " << decoder.lastError();
    }
    // A redirect may not lead a station to a local file either.
    FfmpegDecoder decoder(quickOptions());
    EXPECT_EQ(decoder.openUrl(server.url("/to-file")), nullptr);
}

TEST_F(DecoderFaults, OpenFailsWithinItsTimeLimit) {
    const std::string cases[] = {
        "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/",  // connection refused
        server.url("/missing"),                                           // 404
        server.url("/html"),
        server.url("/random"),
        server.url("/silent"),  // connects, never answers
    };
    for (const std::string& url : cases) {
        FfmpegDecoder decoder(quickOptions());
        const auto start = Clock::now();
        EXPECT_EQ(decoder.openUrl(url), nullptr) << url;
        EXPECT_FALSE(decoder.lastError().empty()) << url;
        EXPECT_LT(Clock::now() - start, 4s) << url;
    }
}

// Data that keeps arriving but never decodes to audio cannot hold the open
// (which the player makes on its window's thread) past its overall deadline.
TEST_F(DecoderFaults, OpenGivesUpOnDataThatNeverBecomesAudio) {
    struct Case {
        const char* path;
        const char* reason;  // in the error; nullptr: FFmpeg's own
    };
    // The trickle is only ever stopped by the deadline, and the error says so.
    for (const Case c : {Case{"/noise-trickle", "open limit of 1.5 s was hit"}, Case{"/noise-flood", nullptr}}) {
        FfmpegDecoder::Options options = quickOptions();
        options.openTimeout = 1500ms;
        FfmpegDecoder decoder(options);
        const auto start = Clock::now();
        EXPECT_EQ(decoder.openUrl(server.url(c.path)), nullptr) << c.path;
        EXPECT_LT(Clock::now() - start, 4s) << c.path << ": " << decoder.lastError();
        EXPECT_FALSE(decoder.lastError().empty()) << c.path;
        if (c.reason != nullptr) {
            EXPECT_NE(decoder.lastError().find(c.reason), std::string::npos) << decoder.lastError();
        }
    }
}

// The stream's rate sizes its buffer, so a rate the server makes up is refused
// before anything is allocated for it.
TEST_F(DecoderFaults, RatesOutsideTheUsableRangeAreRefused) {
    struct Case {
        int rate;
        bool opens;
    };
    for (const Case c : {Case{1'000'000, false}, Case{4'000, false}, Case{8'000, true}, Case{384'000, true},
                         Case{384'001, false}}) {
        FfmpegDecoder decoder(quickOptions());
        std::unique_ptr<AudioStream> stream = decoder.openUrl(server.url("/rate/" + std::to_string(c.rate)));
        EXPECT_EQ(stream != nullptr, c.opens) << c.rate;
        if (!c.opens) {
            EXPECT_NE(decoder.lastError().find("sample rate"), std::string::npos) << decoder.lastError();
        }
    }
    // So is a channel count no resampler takes.
    for (const int channels : {65, 200}) {
        FfmpegDecoder decoder(quickOptions());
        EXPECT_EQ(decoder.openUrl(server.url("/channels/" + std::to_string(channels))), nullptr) << channels;
        EXPECT_NE(decoder.lastError().find("unusable channel count " + std::to_string(channels)), std::string::npos)
            << decoder.lastError();
    }
    EXPECT_FALSE(isUsableSampleRate(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(isUsableSampleRate(std::numeric_limits<double>::infinity()));
}

// Mono is duplicated, stereo passes exactly, more channels are mixed down; a
// redirect is followed; SHOUTcast titles are taken out of the audio; a finished
// local file ends without a reconnection.
TEST_F(DecoderFaults, HandsOutExactStereoFloatForEveryLayout) {
    TempDir dir;
    writeFile(dir.file("local.wav"), wavHeader(kRate, 2) + rampPcm(0, kRate, 2));
    struct Case {
        std::string url;
        int channels;
        bool local;
    };
    const Case cases[] = {
        {server.url("/ramp/1/44100"), 1, false},
        {server.url("/ramp/2/44100"), 2, false},
        {server.url("/ramp/6/44100"), 6, false},
        {server.url("/redirect"), 2, false},
        {server.url("/icy"), 2, false},
        {"file://" + dir.file("local.wav"), 2, true},
        {dir.file("local.wav"), 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        FfmpegDecoder::Options options = quickOptions();
        options.allowLocalFiles = c.local;
        options.retryBudget = 10s;  // a network stream's end must not be waited out here
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(c.url);
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        float rate = 0;
        ASSERT_TRUE(stream->sampleRate(rate));
        EXPECT_EQ(rate, 44100.0f);
        const Pulled got = pullAll(*stream, kRate, 5s);
        ASSERT_EQ(got.frames.size(), 2u * kRate);
        for (std::size_t i = 0; i < kRate; ++i) {
            const float left = got.frames[2 * i];
            const float right = got.frames[2 * i + 1];
            ASSERT_EQ(rampIndex(left), static_cast<int>(i & 0xffff)) << "frame " << i;
            if (c.channels == 1) {
                ASSERT_EQ(right, left) << "frame " << i;
            } else if (c.channels == 2) {
                ASSERT_EQ(rampIndex(-right - 1.0f / 32768.0f), rampIndex(left)) << "frame " << i;
            }
        }
        if (c.local) {
            const auto start = Clock::now();
            EXPECT_EQ(stream->pull(nullptr, 0), -1);
            EXPECT_LT(Clock::now() - start, 1s);
        }
    }
}

// A drop is reconnected and goes on where the new connection starts: nothing is
// repeated, the gap is simply missing. A drop that does not come back hands out
// the buffered audio, then -1 once the retries are spent.
TEST_F(DecoderFaults, DropsAreReconnectedWithoutRepeatingAudio) {
    struct Case {
        std::string path;
        std::vector<std::size_t> runs;
        int minConnections;
    };
    const Case cases[] = {
        {"/drop-return", {kRate, kRate}, 3},
        {"/drop-gone", {kRate}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FfmpegDecoder decoder(quickOptions());
        auto stream = decoder.openUrl(server.url(c.path));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const Pulled got = pullAll(*stream, 10 * kRate);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(rampRuns(got.frames), c.runs);
        if (c.runs.size() == 2) {
            EXPECT_EQ(rampIndex(got.frames[2 * kRate]), (kRate + kRate / 2) & 0xffff);
        }
        EXPECT_GE(server.connections(c.path), c.minConnections);
    }
}

// Every step of reconnecting is told as it happens: the drop, each attempt and
// how it went, and the end. /drop-return comes back once, then drops again and
// is gone (404) for good.
TEST_F(DecoderFaults, ReconnectingTellsEachStep) {
    FfmpegDecoder::Options options = quickOptions();
    options.retryBudget = 1000ms;
    FfmpegDecoder decoder(options);
    auto stream = decoder.openUrl(server.url("/drop-return"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    ASSERT_TRUE(pullAll(*stream, 10 * kRate).ended);
    using Kind = ReconnectEvent::Kind;
    const std::vector<ReconnectEvent> events = stream->takeReconnectEvents();
    std::string told;
    for (const ReconnectEvent& e : events) {
        told += std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.attempt) + " ";
    }
    SCOPED_TRACE(told);
    ASSERT_GE(events.size(), 7u);
    EXPECT_EQ(events[0].kind, Kind::Dropped);
    EXPECT_EQ(events[0].reason, "the server closed the connection");
    EXPECT_EQ(events[1].kind, Kind::Attempt);
    EXPECT_EQ(events[2].kind, Kind::Reconnected);
    EXPECT_EQ(events[2].attempt, 1);
    // The second connection played too little to begin a new run: its drop
    // goes on with the first one's attempts, which now meet the 404.
    EXPECT_EQ(events[3].kind, Kind::Dropped);
    std::size_t i = 4;
    for (int attempt = 2; i + 1 < events.size() && events[i].kind == Kind::Attempt; i += 2, ++attempt) {
        EXPECT_EQ(events[i].attempt, attempt);
        EXPECT_EQ(events[i + 1].kind, Kind::Failed);
        EXPECT_EQ(events[i + 1].attempt, attempt);
        EXPECT_EQ(events[i + 1].reason.rfind("the server has no stream at this address (404 Not Found) [", 0), 0u)
            << events[i + 1].reason;
        EXPECT_GT(events[i + 1].sinceDrop, events[i - 1].sinceDrop);
    }
    ASSERT_EQ(i + 1, events.size()) << "the steps end with giving up";
    EXPECT_EQ(events[i].kind, Kind::GaveUp);
    EXPECT_EQ(events[i].attempt, events[i - 1].attempt);
    EXPECT_NE(events[i].reason.find("404"), std::string::npos);
    EXPECT_LE(events[i].sinceDrop, options.retryBudget + 500ms);
    EXPECT_TRUE(stream->takeReconnectEvents().empty()) << "each step is handed out once";
}

TEST_F(DecoderFaults, ReconnectingIsOffWhenAsked) {
    FfmpegDecoder::Options options = quickOptions();
    options.reconnect = false;
    FfmpegDecoder decoder(options);
    auto stream = decoder.openUrl(server.url("/drop-return"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    const Pulled got = pullAll(*stream, 10 * kRate);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(rampRuns(got.frames), std::vector<std::size_t>{kRate});
    EXPECT_EQ(server.connections("/drop-return"), 1);
}

// A change of rate and layout in mid-stream is resampled to the first rate.
TEST_F(DecoderFaults, RateChangeIsResampledToTheFirstRate) {
    FfmpegDecoder decoder(quickOptions());
    auto stream = decoder.openUrl(server.url("/rate-change"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    const Pulled got = pullAll(*stream, 10 * kRate);
    EXPECT_TRUE(got.ended);
    float rate = 0;
    ASSERT_TRUE(stream->sampleRate(rate));
    EXPECT_EQ(rate, 44100.0f);
    // One second from each connection, both at the first rate.
    EXPECT_NEAR(static_cast<double>(got.frames.size() / 2), 2.0 * kRate, 0.01 * kRate);
    const std::vector<float> second(got.frames.begin() + 2 * (kRate + kRate / 10), got.frames.end());
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(zeroCrossingFrequency(second, ch, kRate), 1000.0, 5.0);
        EXPECT_NEAR(rmsLevel(second, ch), 0.5 / std::sqrt(2.0), 0.02);
    }
}

// A stall counts as a drop after the stall limit; a slow trickle does not.
TEST_F(DecoderFaults, StallEndsTheStreamButATrickleDoesNot) {
    struct Case {
        std::string path;
        std::size_t frames;
    };
    const Case cases[] = {{"/stall", 2 * kRate}, {"/trickle", kRate / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FfmpegDecoder::Options options = quickOptions();
        options.reconnect = false;
        options.stallTimeout = 400ms;
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(server.url(c.path));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const Pulled got = pullAll(*stream, 10 * kRate, 10s);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(rampRuns(got.frames), std::vector<std::size_t>{c.frames});
    }
}

// Stop returns promptly while the server stalls, and later pulls fail.
TEST_F(DecoderFaults, StopReturnsPromptlyDuringAStall) {
    FfmpegDecoder decoder;  // the real 20 s stall limit
    auto stream = decoder.openUrl(server.url("/stall"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    // Take what arrived; then the server sends nothing and a pull waits
    // briefly and returns 0.
    std::vector<std::uint8_t> chunk(4096);
    std::size_t bytes = 0;
    std::int32_t n = 0;
    auto pullStart = Clock::now();
    while ((n = stream->pull(chunk.data(), 4096)) > 0) {
        bytes += static_cast<std::size_t>(n);
        pullStart = Clock::now();
    }
    EXPECT_EQ(n, 0);
    EXPECT_LT(Clock::now() - pullStart, 1s);
    EXPECT_GT(bytes, 8u * kRate);
    const auto stopStart = Clock::now();
    stream->stop();
    EXPECT_LT(Clock::now() - stopStart, 1500ms);
    EXPECT_EQ(stream->pull(chunk.data(), 4096), -1);
    const auto freeStart = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - freeStart, 1500ms);
}

// Runs `scenario` where its memory is measured and bounded: in the child
// process of a death test, whose address space may grow by `headroom` bytes at
// most beyond what it holds when the scenario starts. A station that makes the
// decoder allocate without bound makes an allocation fail there, which ends
// the child abnormally. Exits with 0 when the scenario's checks hold; its
// complaints and the peak resident size go to standard error.
[[noreturn]] void runBounded(std::size_t headroom, const std::function<std::string()>& scenario) {
    // One malloc arena per thread would reserve address space of its own.
    mallopt(M_ARENA_MAX, 1);
    const rlimit limit{addressSpaceBytes() + headroom, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    const std::string complaint = scenario();
    std::fprintf(stderr, "peak RSS %zu MiB\n", peakResidentBytes() >> 20);
    if (const char* log = std::getenv("QUENDA_MEASURE_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s: peak RSS %zu MiB\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                         peakResidentBytes() >> 20);
            std::fclose(f);
        }
    }
    if (!complaint.empty()) std::fprintf(stderr, "%s\n", complaint.c_str());
    std::fflush(stderr);
    std::_Exit(complaint.empty() ? 0 : 1);
}

// What a connection may hold at most, with room for FFmpeg's own state and
// the stacks of the test server's threads (one per connection, 8 MiB each).
constexpr std::size_t kHeadroom = budget::kConnectionBytes + (std::size_t{192} << 20);

const char* kindName(StreamEnd kind) {
    switch (kind) {
        case StreamEnd::Running: return "Running";
        case StreamEnd::Finished: return "Finished";
        case StreamEnd::Truncated: return "Truncated";
        case StreamEnd::Failed: return "Failed";
        case StreamEnd::Stopped: return "Stopped";
    }
    return "?";
}

// Checks an end report; empty when it is as expected.
std::string checkEnd(const AudioStream& stream, StreamEnd kind, const std::string& reasonPart) {
    const EndReport end = stream.endReport();
    if (end.kind != kind || end.reason.find(reasonPart) == std::string::npos) {
        return std::string("ended ") + kindName(end.kind) + " (" + end.reason + "), expected " + kindName(kind) +
               " with \"" + reasonPart + "\"";
    }
    return {};
}

class DecoderLimits : public DecoderFaults {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A chained Ogg stream whose second logical stream claims a rate no audio has
// (1 Hz made each packet a thousand times longer after resampling, and 4000 Hz
// played stretched): the connection ends as broken, after the first stream's
// audio and nothing of the second, with memory bounded. Live, it is given up
// once reconnecting brings only the same break; with its length announced it
// is a file cut short.
TEST_F(DecoderLimits, AMidStreamRateOutsideTheRangeBreaksTheConnection) {
    struct Case {
        int firstRate;
        std::uint32_t claimed;
        const char* path;
        StreamEnd kind;
    };
    const Case cases[] = {
        {44100, 1, "/body/", StreamEnd::Failed},
        {48000, 4000, "/body/", StreamEnd::Failed},
        {192000, 1, "/sized/", StreamEnd::Truncated},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string name = "chain-" + std::to_string(c.firstRate) + "-" + std::to_string(c.claimed);
        const std::string ogg = chainedOggVorbis(dir, c.firstRate, 8000, c.claimed);
        ASSERT_FALSE(ogg.empty()) << "the ffmpeg tool could not make " << name;
        putBody(name, ogg);
        const std::string url = server.url(c.path + name);
        EXPECT_EXIT(runBounded(kHeadroom,
                               [&] {
                                   FfmpegDecoder decoder(quickOptions());
                                   auto stream = decoder.openUrl(url);
                                   if (!stream) return "open failed: " + decoder.lastError();
                                   const Pulled got = pullAll(*stream, 60 * c.firstRate);
                                   if (!got.ended) return std::string("the stream did not end");
                                   // A second of the first stream per connection, never the
                                   // second stream's audio stretched out.
                                   const double seconds = static_cast<double>(got.frames.size() / 2) / c.firstRate;
                                   if (seconds < 0.9 || seconds > 8.0) {
                                       return "handed out " + std::to_string(seconds) + " s";
                                   }
                                   // Live, the break is a drop: it is reconnected before it is given up.
                                   const int connections = server.connections(c.path + name);
                                   if (c.kind == StreamEnd::Failed && connections < 2) {
                                       return "connected " + std::to_string(connections) + " time(s)";
                                   }
                                   return checkEnd(*stream, c.kind,
                                                   "unusable sample rate " + std::to_string(c.claimed) + " Hz");
                               }),
                    ::testing::ExitedWithCode(0), "peak RSS")
            << name;
    }
}

// An HLS playlist that never ends, whether named at once or by a master
// playlist, is cut off at its bound: the open fails saying so, with memory
// bounded, long before the open's own limit.
TEST_F(DecoderLimits, AnEndlessHlsPlaylistIsCutOff) {
    for (const char* path : {"/endless.m3u8", "/master.m3u8"}) {
        const std::string url = server.url(path);
        EXPECT_EXIT(runBounded(kHeadroom,
                               [&] {
                                   FfmpegDecoder::Options options = quickOptions();
                                   options.openTimeout = 60s;
                                   options.stallTimeout = 60s;
                                   FfmpegDecoder decoder(options);
                                   if (decoder.openUrl(url)) return std::string("an endless playlist opened");
                                   if (decoder.lastError().find("HLS playlist passed 1048576 bytes") ==
                                       std::string::npos) {
                                       return "open failed otherwise: " + decoder.lastError();
                                   }
                                   return std::string();
                               }),
                    ::testing::ExitedWithCode(0), "peak RSS")
            << path;
    }
}

// A live HLS playlist that plays, then never ends when it is reloaded: the
// reload is cut off at the bound, the connection counts as dropped, and each
// reconnection meets the same bound, until the stream is given up. Memory
// stays bounded throughout.
TEST_F(DecoderLimits, AnHlsPlaylistThatTurnsEndlessOnReloadIsCutOff) {
    TempDir dir;
    ASSERT_TRUE(runCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                           "-c:a mp2 -f mpegts " + dir.file("segment.ts")));
    putBody("segment", readFile(dir.file("segment.ts")));
    const std::string url = server.url("/live.m3u8");
    EXPECT_EXIT(runBounded(kHeadroom,
                           [&] {
                               FfmpegDecoder::Options options = quickOptions();
                               options.stallTimeout = 10s;
                               FfmpegDecoder decoder(options);
                               auto stream = decoder.openUrl(url);
                               if (!stream) return "open failed: " + decoder.lastError();
                               const Pulled got = pullAll(*stream, 60 * kRate, 30s);
                               if (!got.ended) return std::string("the stream did not end");
                               if (got.frames.size() / 2 < kRate / 2) return std::string("the segment did not play");
                               return checkEnd(*stream, StreamEnd::Failed, "HLS playlist passed 1048576 bytes");
                           }),
                ::testing::ExitedWithCode(0), "peak RSS");
}

// Memory that runs out while the network thread reconnects ends the stream
// with a reason, not the process.
TEST_F(DecoderLimits, MemoryThatRunsOutEndsTheStreamWithAReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers end the process when an allocation fails";
#endif
    EXPECT_EXIT(runBounded(kHeadroom,
                           [] {
                               auto own = std::make_unique<HttpServer>(serve);
                               FfmpegDecoder::Options options = quickOptions();
                               options.firstRetryDelay = 1500ms;
                               options.retryBudget = 4000ms;
                               FfmpegDecoder decoder(options);
                               auto stream = decoder.openUrl(own->url("/stall"));
                               if (!stream) return "open failed: " + decoder.lastError();
                               std::vector<std::uint8_t> chunk(1 << 16);
                               // The server goes away (the stream drops), then every byte
                               // the process may still take is taken before the reconnection.
                               own.reset();
                               std::vector<void*> taken;
                               taken.reserve(1 << 20);
                               for (const std::size_t size : {std::size_t{1} << 16, std::size_t{1} << 10,
                                                              std::size_t{64}}) {
                                   while (taken.size() < taken.capacity()) {
                                       void* p = std::malloc(size);
                                       if (p == nullptr) break;
                                       taken.push_back(p);
                                   }
                               }
                               std::int32_t n = 0;
                               while ((n = stream->pull(chunk.data(), static_cast<std::uint32_t>(chunk.size()))) >= 0) {
                               }
                               for (void* p : taken) std::free(p);
                               return checkEnd(*stream, StreamEnd::Failed, "out of memory");
                           }),
                ::testing::ExitedWithCode(0), "peak RSS");
}

// Not-a-number and infinite samples reach the chain as 0.0, each one counted;
// every finite sample, subnormal and extreme ones included, passes unchanged.
TEST_F(DecoderFaults, NonFiniteSamplesBecomeZeroAndAreCounted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float snan = std::numeric_limits<float>::signaling_NaN();
    const float pattern[] = {0.25f, nan, -inf, 0.5f, inf, -nan, std::numeric_limits<float>::denorm_min(),
                             snan, -0.75f, std::numeric_limits<float>::max(), 1.0f, -1.0f};
    constexpr int kPatternNonFinite = 5;
    for (const int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        constexpr int kFrames = 44100;
        std::vector<float> samples(static_cast<std::size_t>(kFrames) * channels);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = pattern[i % std::size(pattern)];
        std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
        const std::string name = "float-" + std::to_string(channels);
        putBody(name, floatWavHeader(kRate, channels) + data);
        FfmpegDecoder decoder(quickOptions());
        auto stream = decoder.openUrl(server.url("/sized/" + name));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const Pulled got = pullAll(*stream, 2 * kFrames);
        EXPECT_TRUE(got.ended);
        ASSERT_EQ(got.frames.size(), 2u * kFrames);
        std::int64_t expectedZeros = 0;
        for (std::size_t f = 0; f < kFrames; ++f) {
            for (int side = 0; side < 2; ++side) {
                const float in = samples[f * channels + (channels == 2 ? side : 0)];
                const float out = got.frames[2 * f + side];
                if (std::isfinite(in)) {
                    ASSERT_EQ(std::memcmp(&in, &out, sizeof in), 0) << "frame " << f << " side " << side;
                } else {
                    ASSERT_EQ(out, 0.0f) << "frame " << f << " side " << side;
                    ASSERT_FALSE(std::signbit(out));
                    ++expectedZeros;
                }
            }
        }
        EXPECT_EQ(stream->nonFiniteSamples(), expectedZeros);
        // Mono is handed out on both sides: each bad sample makes two zeros.
        EXPECT_EQ(expectedZeros, std::int64_t{kFrames} * 2 * kPatternNonFinite / std::ssize(pattern));
        EXPECT_EQ(checkEnd(*stream, StreamEnd::Finished, ""), "");
    }
}

// After a good start, a trickle of a byte a second falls under the throughput
// floor: the connection counts as stalled, is reconnected while reconnecting
// helps, and the stream is given up once every new connection does the same.
// A stream at its real pace is never under the floor.
TEST_F(DecoderFaults, AThroughputFloorEndsATrickle) {
    struct Case {
        const char* path;
        bool reconnect;
        const char* reason;
        int minConnections;
    };
    const Case cases[] = {
        {"/good-then-trickle", false, "the throughput floor was hit", 1},
        {"/good-then-trickle", true, "reconnecting failed", 2},
        {"/real-time", false, "the server closed the connection", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.reconnect ? " reconnecting" : ""));
        HttpServer own(serve);
        FfmpegDecoder::Options options = quickOptions();
        options.stallTimeout = 10s;  // bytes keep coming: only the floor can end it
        options.throughputWindow = 1000ms;
        options.reconnect = c.reconnect;
        options.retryBudget = 2500ms;
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(own.url(c.path));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const Pulled got = pullAll(*stream, 100 * kRate, 30s);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(checkEnd(*stream, StreamEnd::Failed, c.reason), "");
        EXPECT_GE(own.connections(c.path), c.minConnections);
        if (std::string(c.path) == "/real-time") {
            EXPECT_EQ(rampRuns(got.frames), std::vector<std::size_t>{3 * kRate});
        }
    }
}

// A reply whose announced length has fully arrived has ended: it plays once,
// with one request, whether or not its server takes byte ranges. One cut short
// of its length is resumed where it was cut when its server takes byte ranges,
// and is otherwise a truncated file, not a drop to fetch again from the start.
TEST_F(DecoderFaults, AFileWithAnAnnouncedLengthEndsOnce) {
    putBody("file", wavHeader(kRate, 2) + rampPcm(0, 2 * kRate, 2));
    struct Case {
        const char* path;
        StreamEnd kind;
        const char* reason;
        std::size_t frames;
        int requests;
    };
    const Case cases[] = {
        {"/sized/file", StreamEnd::Finished, "", 2 * kRate, 1},
        {"/cut/file", StreamEnd::Truncated, "announced bytes", kRate, 1},
        {"/ranged/file", StreamEnd::Finished, "", 2 * kRate, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FfmpegDecoder decoder(quickOptions());
        auto stream = decoder.openUrl(server.url(c.path));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        const Pulled got = pullAll(*stream, 20 * kRate);
        EXPECT_TRUE(got.ended);
        const auto runs = rampRuns(got.frames);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_NEAR(static_cast<double>(runs[0]), static_cast<double>(c.frames), 0.01 * kRate);
        EXPECT_EQ(checkEnd(*stream, c.kind, c.reason), "");
        EXPECT_EQ(server.connections(c.path), c.requests);
    }
}

// How a stream ended is told only once pull() has said so, and stays what it
// was; a stop before that end is a stop.
TEST_F(DecoderFaults, TheEndReportTellsHowTheStreamEnded) {
    FfmpegDecoder::Options options = quickOptions();
    options.reconnect = false;
    {
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(server.url("/drop-gone"));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Running);
        std::this_thread::sleep_for(200ms);  // the network thread has ended; pull() has not said so
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Running);
        EXPECT_TRUE(pullAll(*stream, 10 * kRate).ended);
        EXPECT_EQ(checkEnd(*stream, StreamEnd::Failed, "the server closed the connection"), "");
        stream->stop();
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Failed);
    }
    {
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(server.url("/stall"));
        ASSERT_NE(stream, nullptr) << decoder.lastError();
        stream->stop();
        EXPECT_EQ(checkEnd(*stream, StreamEnd::Stopped, ""), "");
        std::vector<std::uint8_t> chunk(64);
        EXPECT_EQ(stream->pull(chunk.data(), 64), -1);
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Stopped);
    }
}

// Messages never show the user information of an address, and a limit that
// ended an open says which one and after how long.
TEST_F(DecoderFaults, MessagesAreSafeToPrintAndNameTheLimit) {
    const std::string secret = "s3cr3t-pw";
    for (const std::string& url :
         {"ftp://listener:" + secret + "@127.0.0.1/a.mp3",
          "http://listener:" + secret + "@127.0.0.1:" + std::to_string(server.port()) + "/missing"}) {
        FfmpegDecoder decoder(quickOptions());
        EXPECT_EQ(decoder.openUrl(url), nullptr);
        EXPECT_EQ(decoder.lastError().find(secret), std::string::npos) << decoder.lastError();
        EXPECT_EQ(decoder.lastError().find("listener"), std::string::npos) << decoder.lastError();
    }
    for (const char* path : {"/endless-header", "/silent"}) {
        FfmpegDecoder decoder(quickOptions());
        EXPECT_EQ(decoder.openUrl(server.url(path)), nullptr);
        EXPECT_NE(decoder.lastError().find("the connect and header limit of 1.0 s was hit: no complete reply after"),
                  std::string::npos)
            << path << ": " << decoder.lastError();
        EXPECT_EQ(decoder.lastError().find("Immediate exit"), std::string::npos) << decoder.lastError();
    }
}

// Headers that never end, sent as fast as they are taken, end at the connect
// and header limit with memory bounded.
TEST_F(DecoderLimits, AHeaderFloodEndsAtTheHeaderLimit) {
    const std::string url = server.url("/cookie-flood");
    EXPECT_EXIT(runBounded(kHeadroom,
                           [&] {
                               FfmpegDecoder decoder(quickOptions());
                               if (decoder.openUrl(url)) return std::string("a reply without an end opened");
                               if (decoder.lastError().find("the connect and header limit of 1.0 s was hit") ==
                                   std::string::npos) {
                                   return "open failed otherwise: " + decoder.lastError();
                               }
                               return std::string();
                           }),
                ::testing::ExitedWithCode(0), "peak RSS");
}

TEST(PrintableAddress, HidesUserInformationOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pw@host:8000/live", "http://***@host:8000/live"},
        {"https://pw@host/", "https://***@host/"},
        {"http://a@b:c@host/x?y=1", "http://***@host/x?y=1"},
        {"http://host/path@not-user", "http://host/path@not-user"},
        {"http://host?mail=a@b", "http://host?mail=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://user:pw@host", "http://***@host"},
        {"http://host:8000/live", "http://host:8000/live"},
        {"/local/file@1.wav", "/local/file@1.wav"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printableAddress(in), out) << in;
}

// A network thread that cannot be started lets std::system_error out of
// openUrl, with everything the open had taken released again.
TEST(DecoderThreadStart, AFailedThreadStartReleasesTheOpenStream) {
    TempDir dir;
    writeFile(dir.file("a.wav"), wavHeader(kRate, 2) + rampPcm(0, kRate, 2));
    FfmpegDecoder::Options options = quickOptions();
    options.allowLocalFiles = true;
    FfmpegDecoder decoder(options);
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto filesBefore = openFiles();
    // A stack no machine can map makes every new thread fail to start.
    pthread_attr_t saved;
    pthread_attr_t huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    bool threw = false;
    try {
        auto stream = decoder.openUrl(dir.file("a.wav"));
    } catch (const std::system_error&) {
        threw = true;
    }
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_TRUE(threw);
    EXPECT_EQ(openFiles(), filesBefore);
    // And the decoder still opens the file once threads start again.
    auto stream = decoder.openUrl(dir.file("a.wav"));
    ASSERT_NE(stream, nullptr) << decoder.lastError();
    EXPECT_EQ(pullAll(*stream, 2 * kRate).frames.size(), 2u * kRate);
}

}  // namespace
}  // namespace quenda::station
