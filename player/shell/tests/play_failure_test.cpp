// A failing PLAY tells the listener why: the words the notice is made of, for
// a station that cannot be opened and for an output that cannot.
// (The boxes they are shown in: each face's tests.)
#include <gtest/gtest.h>

#include <string>

#include "output/output.h"
#include "shell/output_failure.h"
#include "shell/play_failure.h"

namespace quenda::shell {
namespace {

using station::FailureKind;
using station::OpenFailure;

const std::string kSecret = "wrongPASSWORD";

TEST(PlayFailureNotice, NamesTheStepTheMaskedAddressAndAHint)
{
    struct Case {
        const char* title;
        const char* url;
        OpenFailure failure;
        const char* heading;
        const char* sentence;
    };
    const Case cases[] = {
        {"Jazz FM", "http://listener:" "wrongPASSWORD" "@jazz.example:8000/live",
         {FailureKind::AccessRefused, "connecting: Server returned 401 Unauthorized (authorization failed)"},
         "Jazz FM",
         "Connecting to http://***@jazz.example:8000/live failed: the server wants a user name and password and did "
         "not accept the ones given (401 Unauthorized). Check the user name and password in the station's address."},
        {"Talk", "http://talk.example/", {FailureKind::WebPage, "avformat_open_input: Invalid data found"}, "Talk",
         "Reading from http://talk.example/ failed: the server sent a web page, not audio (text/html). This is "
         "probably the station's web page: use the address of its stream instead (often ending in .pls, .m3u or a "
         "name such as /live)."},
        // No hint where none helps; a kind the decoder did not give is still a sentence.
        {"Odd", "http://odd.example/", {FailureKind::UnsupportedCodec, "avcodec_open2 (x): unknown"}, "Odd",
         "Decoding the audio from http://odd.example/ failed: the station's audio format is not supported."},
        {"", "http://u.example/", {}, "Untitled station",
         "Opening http://u.example/ failed: an error the player has no plainer words for."},
        {"Empty", "", {}, "Empty",
         "This station has no address: its entry in the favourites file has an empty File line."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const PlayFailureNotice notice = playFailureNotice(c.title, c.url, c.failure);
        EXPECT_EQ(notice.heading, c.heading);
        EXPECT_EQ(notice.sentence, c.sentence);
        EXPECT_EQ(notice.details, std::string(c.url).empty() ? "" : c.failure.detail);
        EXPECT_EQ(noticeLine(notice).find(kSecret), std::string::npos);
    }
}

// An output that PLAY could not open or start: each of the output's codes in a
// listener's words, with a hint where the listener can do something, and the
// output's own words behind the details.
TEST(OutputFailureNotice, SaysWhatTheDeviceDidInAListenersWords)
{
    struct Case {
        int code;
        bool started;
        const char* sentence;
    };
    const Case cases[] = {
        {output::ErrorFormat, false,
         "Opening the sound device at 96000 Hz failed: it does not play that rate (twice the station's) in exclusive "
         "mode. Pick a station at another rate, or another sound device."},
        {output::ErrorDevice, true,
         "Starting the sound device at 96000 Hz failed: it is not there: unplugged, switched off, or gone. Switch it "
         "on and press PLAY again."},
        {output::ErrorBusy, false,
         "Opening the sound device at 96000 Hz failed: another program is using it. Close that program and press "
         "PLAY again."},
        {output::ErrorDriverInit, false,
         "Opening the sound device at 96000 Hz failed: its driver would not give it to the player alone. Check that "
         "programs may use the device on their own, and press PLAY again."},
        {output::ErrorNotAvailable, false,
         "Opening the sound device at 96000 Hz failed: the system's sound cannot be used."},
        {output::ErrorNone, true,
         "Starting the sound device at 96000 Hz failed: for a reason the device did not say."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Notice notice = outputFailureNotice("Jazz FM", 96000, c.code, "IAudioClient::Initialize: 0x88890008",
                                                  c.started);
        EXPECT_EQ(notice.heading, "Jazz FM");
        EXPECT_EQ(notice.sentence, c.sentence);
        EXPECT_EQ(notice.details, "IAudioClient::Initialize: 0x88890008");
        EXPECT_TRUE(notice.address.empty());
    }
    EXPECT_EQ(outputFailureNotice("", 88200, output::ErrorFormat, "", false).heading, "Untitled station");
}

}  // namespace
}  // namespace quenda::shell
