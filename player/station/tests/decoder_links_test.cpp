// Station links and HTTPS: the decoder follows PLS, M3U, XSPF and ASX links
// served by a small HTTP server, within their limits, and checks HTTPS
// certificates against a certificate authority the test makes with openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "station/ffmpeg_decoder.h"
#include "station/playlist_links.h"
#include "station/stream_budget.h"
#include "test_support.h"

namespace quenda::station::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr long kFrames = kRate / 2;

FfmpegDecoder::Options quickOptions() {
    FfmpegDecoder::Options o;
    o.connectTimeout = 2000ms;
    o.stallTimeout = 2000ms;
    o.reconnect = false;
    return o;
}

// Whether `frames` are exactly frames [0, count) of the counting signal.
::testing::AssertionResult isRamp(const std::vector<float>& frames, long count) {
    if (frames.size() != 2u * static_cast<std::size_t>(count)) {
        return ::testing::AssertionFailure() << frames.size() / 2 << " frames instead of " << count;
    }
    for (long i = 0; i < count; ++i) {
        if (rampIndex(frames[2 * i]) != (i & 0xffff)) return ::testing::AssertionFailure() << "frame " << i;
    }
    return ::testing::AssertionSuccess();
}

// The link server. The playlists name addresses on this same server, so the
// handler learns its port once the server runs.
//   /audio          half a second of the counting signal as a WAV file of
//                   announced length, so that its end finishes the stream
//   /pls /m3u /xspf /asx     a link to /audio (the PLS and ASX after a dead or refused entry)
//   /lying          a PLS served as audio/mpeg
//   /plain          bare addresses served as text/plain
//   /nest/N         a playlist naming /nest/N-1 (of the next kind round PLS,
//                   M3U, XSPF, ASX); /nest/0 is /audio
//   /self           a PLS naming itself
//   /local          an M3U naming only local files and other protocols
//   /endless        a PLS that never ends
//   /oversized      a PLS a little over 1 MiB, then close
//   /secret         a PLS whose only entry is dead and carries a password
//   /dir/rel.K      a playlist of kind K (pls, m3u, xspf, asx, host) whose
//                   entries are relative to it, all naming /dir/audio-here: beside
//                   it (after a dead one), from the root, by host alone
//   /moved          302 to /dir/sub/list.m3u, whose entry is ../audio-here
struct LinkServer {
    std::atomic<int> port{0};
    std::atomic<long long> endlessBytes{0};
    HttpServer server{[this](const HttpServer::Request& r) { serve(r); }};

    LinkServer() { port = server.port(); }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    static bool reply(int fd, const std::string& type, const std::string& body) {
        return HttpServer::send(fd, "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body);
    }

    static std::string pls(const std::vector<std::string>& urls) {
        std::string text = "[playlist]\nNumberOfEntries=" + std::to_string(urls.size()) + "\n";
        for (std::size_t i = 0; i < urls.size(); ++i) {
            text += "File" + std::to_string(i + 1) + "=" + urls[i] + "\nTitle" + std::to_string(i + 1) + "=Test\n";
        }
        return text + "Version=2\n";
    }
    static std::string m3u(const std::string& url) { return "#EXTM3U\n#EXTINF:-1,Test\n" + url + "\n"; }
    static std::string xspf(const std::string& url) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" xmlns=\"http://xspf.org/ns/0/\">"
               "<trackList><track><title>Test</title><location>" + url +
               "</location></track></trackList></playlist>\n";
    }
    static std::string asx(const std::string& url) {
        return "<asx version=\"3.0\"><title>Test</title><entry><ref href=\"mms://127.0.0.1/refused\"/>"
               "<ref href=\"" + url + "\"/></entry></asx>\n";
    }

    void serve(const HttpServer::Request& r) {
        const std::string audio = url("/audio");
        const std::string dead = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/gone";
        if (r.path == "/audio" || r.path == "/dir/audio-here") {
            const std::string wav = wavHeader(kRate, 2) + rampPcm(0, kFrames, 2);
            HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                                       std::to_string(wav.size()) + "\r\n\r\n" + wav);
        } else if (r.path == "/pls") {
            reply(r.fd, "audio/x-scpls", pls({dead, url("/missing"), audio}));
        } else if (r.path == "/m3u") {
            reply(r.fd, "audio/x-mpegurl", m3u(audio));
        } else if (r.path == "/xspf") {
            reply(r.fd, "application/xspf+xml", xspf(audio));
        } else if (r.path == "/asx") {
            reply(r.fd, "video/x-ms-asf", asx(audio));
        } else if (r.path == "/lying") {
            reply(r.fd, "audio/mpeg", pls({audio}));
        } else if (r.path == "/plain") {
            reply(r.fd, "text/plain", dead + "\n" + audio + "\n");
        } else if (r.path.rfind("/nest/", 0) == 0) {
            const int level = std::atoi(r.path.c_str() + 6);
            const std::string next = level == 1 ? audio : url("/nest/" + std::to_string(level - 1));
            switch (level % 4) {
                case 0: reply(r.fd, "audio/x-scpls", pls({next})); break;
                case 1: reply(r.fd, "audio/x-mpegurl", m3u(next)); break;
                case 2: reply(r.fd, "application/xspf+xml", xspf(next)); break;
                default: reply(r.fd, "video/x-ms-asf", asx(next)); break;
            }
        } else if (r.path == "/dir/rel.pls") {
            reply(r.fd, "audio/x-scpls", pls({"gone-here", "audio-here"}));
        } else if (r.path == "/dir/rel.m3u") {
            reply(r.fd, "audio/x-mpegurl", m3u("./audio-here"));
        } else if (r.path == "/dir/rel.xspf") {
            reply(r.fd, "application/xspf+xml", xspf("/dir/audio-here"));
        } else if (r.path == "/dir/rel.asx") {
            reply(r.fd, "video/x-ms-asf", asx("../dir/./audio-here"));
        } else if (r.path == "/dir/rel.host") {
            reply(r.fd, "audio/x-mpegurl", m3u("//127.0.0.1:" + std::to_string(port) + "/dir/audio-here"));
        } else if (r.path == "/moved") {
            HttpServer::send(r.fd, "HTTP/1.0 302 Found\r\nLocation: /dir/sub/list.m3u\r\n\r\n");
        } else if (r.path == "/dir/sub/list.m3u") {
            reply(r.fd, "audio/x-mpegurl", m3u("../audio-here"));
        } else if (r.path == "/self") {
            reply(r.fd, "audio/x-scpls", pls({url("/self")}));
        } else if (r.path == "/local") {
            reply(r.fd, "audio/x-mpegurl",
                  "#EXTM3U\nfile:///etc/passwd\n/etc/passwd\nrelative.wav\npipe:0\nftp://127.0.0.1/a\n");
        } else if (r.path == "/endless") {
            std::string line;
            for (int i = 0; i < 100; ++i) line += "File" + std::to_string(i + 1) + "=" + audio + "\n";
            if (!reply(r.fd, "audio/x-scpls", "[playlist]\n")) return;
            while (!r.stopping && HttpServer::send(r.fd, line)) endlessBytes += static_cast<long long>(line.size());
        } else if (r.path == "/secret") {
            reply(r.fd, "audio/x-scpls", pls({"http://listener:hunter2@" + dead.substr(7)}));
        } else if (r.path == "/oversized") {
            std::string text = "[playlist]\nFile1=" + audio + "\n";
            text.resize(static_cast<std::size_t>(budget::kPlaylistBytes) + 100, '#');
            reply(r.fd, "audio/x-scpls", text);
        } else {
            HttpServer::send(r.fd, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot here\n");
        }
    }
};

TEST(DecoderLinks, EveryKindOfLinkIsFollowedToTheFirstEntryThatPlays) {
    LinkServer links;
    const char* paths[] = {"/pls",         "/m3u",         "/xspf",         "/asx",         "/lying",
                           "/plain",       "/nest/3",      "/dir/rel.pls",  "/dir/rel.m3u", "/dir/rel.xspf",
                           "/dir/rel.asx", "/dir/rel.host", "/moved"};
    for (const char* path : paths) {
        FfmpegDecoder decoder(quickOptions());
        auto stream = decoder.openUrl(links.url(path));
        ASSERT_NE(stream, nullptr) << path << ": " << decoder.lastError();
        float rate = 0;
        EXPECT_TRUE(stream->sampleRate(rate));
        EXPECT_EQ(rate, static_cast<float>(kRate)) << path;
        EXPECT_TRUE(isRamp(pullToEnd(*stream, 20s), kFrames)) << path;
        EXPECT_EQ(stream->endReport().kind, StreamEnd::Finished) << path;
        EXPECT_EQ(stream->endReport().reason, "") << path;
    }
    // The dead and missing entries before the one that plays were tried, in order.
    EXPECT_GE(links.server.connections("/missing"), 1);
    EXPECT_EQ(links.server.connections("/dir/gone-here"), 1);
    // The entry after the redirect was resolved against where the redirect led.
    EXPECT_EQ(links.server.connections("/audio-here"), 0);
}

TEST(DecoderLinks, LinksBeyondTheirLimitsAreRefusedWithTheReason) {
    LinkServer links;
    struct Case {
        const char* path;
        const char* reason;
        FailureKind kind;  // its sentence comes first
    };
    const Case cases[] = {
        {"/nest/4", "nested more than 3 deep", FailureKind::PlaylistTooDeep},
        {"/self", "nested more than 3 deep", FailureKind::PlaylistTooDeep},
        {"/local", "3 entries refused: only http and https", FailureKind::PlaylistNothingPlays},
        {"/endless", "playlist passed 1048576 bytes", FailureKind::PlaylistTooLong},
        {"/oversized", "playlist passed 1048576 bytes", FailureKind::PlaylistTooLong},
        {"/secret", "entry 1 http://***@127.0.0.1:", FailureKind::PlaylistNothingPlays},
    };
    for (const Case& c : cases) {
        FfmpegDecoder decoder(quickOptions());
        EXPECT_EQ(decoder.openUrl(links.url(c.path)), nullptr) << c.path;
        EXPECT_NE(decoder.lastError().find(c.reason), std::string::npos) << c.path << ": " << decoder.lastError();
        EXPECT_EQ(decoder.lastError().rfind(failureSentence(c.kind), 0), 0u) << c.path << ": " << decoder.lastError();
    }
    // The endless playlist was read no further than its limit: what the server
    // managed to send is the limit and what the sockets hold, not more.
    EXPECT_LT(links.endlessBytes.load(), 32ll << 20);
    // Passwords in entries stay out of messages.
    FfmpegDecoder decoder(quickOptions());
    EXPECT_EQ(decoder.openUrl(links.url("/secret")), nullptr);
    EXPECT_EQ(decoder.lastError().find("hunter2"), std::string::npos) << decoder.lastError();
    // A local file is never opened, whatever the playlist says: a path is
    // asked of the playlist's own server, as a browser would.
    EXPECT_EQ(links.server.connections("/etc/passwd"), 1);
    EXPECT_EQ(links.server.connections("/relative.wav"), 1);
}

// HTTPS stations against a certificate authority of the test's own: a root, an
// intermediate that the server sends along, and server certificates.
TEST(DecoderLinks, HttpsCertificatesAreCheckedAgainstTheTrustedAuthorities) {
    if (!haveProgram("openssl")) GTEST_SKIP() << "openssl missing";
    TempDir dir;
    TestCertificates ca(dir);
    ASSERT_TRUE(ca.ok()) << ca.log();
    writeFile(dir.file("audio.wav"), wavHeader(kRate, 2) + rampPcm(0, kFrames, 2));
    struct Case {
        const char* cert;
        bool trustRoot;  // else the system's store alone
        const char* refusal;  // nullptr: plays
    };
    const Case cases[] = {
        {"good", true, nullptr},
        {"good", false, "certificate refused"},  // the system does not know the test's root
        {"wronghost", true, "certificate refused"},
        {"self", true, "certificate refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.trustRoot ? " with the test root" : " with the system store"));
        TlsFileServer server(dir.path(), ca.certFile(c.cert), ca.keyFile(c.cert),
                             std::strcmp(c.cert, "self") == 0 ? "" : ca.intermediateFile(), dir.file("server.log"));
        ASSERT_TRUE(server.ready()) << readFile(dir.file("server.log"));
        FfmpegDecoder::Options options = quickOptions();
        if (c.trustRoot) options.caFile = ca.rootFile();
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(server.url("/audio.wav"));
        if (c.refusal == nullptr) {
            ASSERT_NE(stream, nullptr) << decoder.lastError();
            EXPECT_TRUE(isRamp(pullToEnd(*stream, 20s), kFrames));
            // A link served over HTTPS (as text/plain) to an HTTPS entry: the
            // entry is checked against the same authorities.
            writeFile(dir.file("link.pls"), "[playlist]\nFile1=" + server.url("/audio.wav") + "\n");
            auto linked = decoder.openUrl(server.url("/link.pls"));
            ASSERT_NE(linked, nullptr) << decoder.lastError();
            EXPECT_TRUE(isRamp(pullToEnd(*linked, 20s), kFrames));
        } else {
            EXPECT_EQ(stream, nullptr);
            EXPECT_NE(decoder.lastError().find(c.refusal), std::string::npos) << decoder.lastError();
            // Told apart from a server that speaks no TLS at all.
            EXPECT_EQ(decoder.lastFailure().kind, FailureKind::CertificateRefused) << decoder.lastError();
        }
    }
}

// HLS over HTTPS: FFmpeg opens the playlist and its segments itself, and each
// of those connections checks its certificate too. The segments are on a
// second server, first with a certificate of the trusted chain, then with a
// self-signed one.
TEST(DecoderLinks, HttpsHlsSegmentsAreCheckedToo) {
    if (!haveProgram("openssl") || !haveProgram("ffmpeg")) GTEST_SKIP() << "openssl or ffmpeg missing";
    TempDir dir;
    TestCertificates ca(dir);
    ASSERT_TRUE(ca.ok()) << ca.log();
    ASSERT_TRUE(runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=1000:r=44100",
                            "-t", "2", "-ac", "2", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type",
                            "vod", "-hls_segment_filename", dir.file("seg%d.ts"), dir.file("made.m3u8")},
                           dir.file("ffmpeg.log")))
        << readFile(dir.file("ffmpeg.log"));
    TlsFileServer lists(dir.path(), ca.certFile("good"), ca.keyFile("good"), ca.intermediateFile(),
                        dir.file("lists.log"));
    ASSERT_TRUE(lists.ready());
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "segments with a trusted certificate" : "segments self-signed");
        const std::string cert = trusted ? "good" : "self";
        TlsFileServer segments(dir.path(), ca.certFile(cert), ca.keyFile(cert), trusted ? ca.intermediateFile() : "",
                               dir.file("segments.log"));
        ASSERT_TRUE(segments.ready());
        // The playlist names its segments on the second server.
        std::string list = readFile(dir.file("made.m3u8"));
        for (std::size_t at = 0; (at = list.find("seg", at)) != std::string::npos;) {
            const std::string prefix = segments.url("/");
            list.insert(at, prefix);
            at += prefix.size() + 3;
        }
        const std::string name = trusted ? "trusted.m3u8" : "self.m3u8";
        writeFile(dir.file(name), list);
        FfmpegDecoder::Options options = quickOptions();
        options.caFile = ca.rootFile();
        FfmpegDecoder decoder(options);
        auto stream = decoder.openUrl(lists.url("/" + name));
        if (trusted) {
            ASSERT_NE(stream, nullptr) << decoder.lastError();
            const auto frames = pullToEnd(*stream, 20s);
            EXPECT_NEAR(static_cast<double>(frames.size() / 2), 2.0 * kRate, 0.1 * kRate);
        } else {
            // No segment may be read: the open finds no audio.
            EXPECT_EQ(stream, nullptr);
        }
    }
}

}  // namespace
}  // namespace quenda::station
