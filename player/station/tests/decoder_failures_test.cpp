// The decoder against stations that fail in the ordinary ways: each failure
// gets its kind, the listener's sentence leads its message and FFmpeg's own
// words follow it, and no password of the address shows anywhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "station/ffmpeg_decoder.h"
#include "station/open_failure.h"
#include "test_support.h"

namespace quenda::station::test {
using namespace quenda::test;
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "wrongPASSWORD";

FfmpegDecoder::Options quickOptions() {
    FfmpegDecoder::Options o;
    o.connectTimeout = 1000ms;
    o.stallTimeout = 1000ms;
    o.firstRetryDelay = 50ms;
    o.retryBudget = 600ms;
    return o;
}

TEST(DecoderFailures, EachKindIsNamedInTheListenersWords) {
    FailingStations stations;
    for (const FailingStation& s : stations.all("listener:" + kSecret + "@")) {
        SCOPED_TRACE(s.name);
        FfmpegDecoder decoder(quickOptions());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(decoder.openUrl(s.url), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const OpenFailure failure = decoder.lastFailure();
        EXPECT_EQ(failureSentence(failure.kind), failureSentence(s.kind)) << failure.detail;
        // The sentence first, then the decoder's own words in brackets.
        const std::string text = decoder.lastError();
        EXPECT_EQ(text, std::string(failureSentence(s.kind)) + " [" + failure.detail + "]");
        EXPECT_FALSE(failure.detail.empty());
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find("listener"), std::string::npos) << text;
    }
    // The station that plays, for contrast, leaves no failure behind.
    FfmpegDecoder decoder(quickOptions());
    EXPECT_NE(decoder.openUrl(stations.playable("listener:" + kSecret + "@")), nullptr) << decoder.lastError();
    EXPECT_EQ(decoder.lastFailure().kind, FailureKind::None);
    EXPECT_EQ(decoder.lastError(), "");
}

// The sentences the listener reads for the failures people meet most.
TEST(DecoderFailures, SentencesSayWhatHappened) {
    const std::pair<FailureKind, const char*> cases[] = {
        {FailureKind::WebPage, "the server sent a web page, not audio (text/html)"},
        {FailureKind::TooManyRedirects, "too many redirects"},
        {FailureKind::NotHttps, "the server does not speak HTTPS on this port"},
        {FailureKind::HeadersThenNothing, "the server stopped sending after its reply's headers"},
        {FailureKind::NoHttpsAnswer, "the server gave no HTTPS answer in time; it may serve plain HTTP only, so try "
                                     "the address with http:// instead of https://"},
        {FailureKind::PlaylistTooDeep, "the station's playlists name further playlists more than 3 levels deep, and "
                                       "the player follows no deeper"},
    };
    for (const auto& [kind, sentence] : cases) EXPECT_EQ(failureSentence(kind), sentence);
    EXPECT_EQ(failureText({FailureKind::None, ""}), "");
    EXPECT_EQ(failureText({FailureKind::NotFound, "connecting: Server returned 404 Not Found"}),
              "the server has no stream at this address (404 Not Found) [connecting: Server returned 404 Not Found]");
}

// An https address for a plain HTTP server that waits for its request (a
// real Icecast does): the TLS greeting gets no answer, and at the connect
// limit the listener is told to try http://. So is one for a port that takes
// connections and never says anything; over plain HTTP that is only silent.
TEST(DecoderFailures, AnHttpsAddressForAPlainServerSuggestsHttp) {
    if (!haveProgram("icecast2")) GTEST_SKIP() << "icecast2 missing";
    IcecastServer icecast;
    ASSERT_TRUE(icecast.ready()) << icecast.diagnostics();
    // The system completes the connections of a listening socket that nobody accepts.
    const int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(mute, 8), 0);
    ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string mutePort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    struct Case {
        std::string url;
        FailureKind kind;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(icecast.port()) + "/live", FailureKind::NoHttpsAnswer},
        {"https://" + mutePort + "/live", FailureKind::NoHttpsAnswer},
        {"http://" + mutePort + "/live", FailureKind::NoAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        FfmpegDecoder decoder(quickOptions());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(decoder.openUrl(c.url), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(decoder.lastFailure().kind, c.kind) << decoder.lastError();
        EXPECT_EQ(decoder.lastError().rfind(std::string(failureSentence(c.kind)) + " [connecting: the connect and "
                                                                                 "header limit of 1.0 s was hit",
                                            0),
                  0u)
            << decoder.lastError();
    }
    close(mute);
}

}  // namespace
}  // namespace quenda::station::test
