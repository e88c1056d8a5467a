// The decoder against stations that fail in the ordinary ways: each failure
// gets its kind, the listener's sentence leads its message and FFmpeg's own
// words follow it, and no password of the address shows anywhere.
#include <gtest/gtest.h>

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
    };
    for (const auto& [kind, sentence] : cases) EXPECT_EQ(failureSentence(kind), sentence);
    EXPECT_EQ(failureText({FailureKind::None, ""}), "");
    EXPECT_EQ(failureText({FailureKind::NotFound, "connecting: Server returned 404 Not Found"}),
              "the server has no stream at this address (404 Not Found) [connecting: Server returned 404 Not Found]");
}

}  // namespace
}  // namespace quenda::station::test
