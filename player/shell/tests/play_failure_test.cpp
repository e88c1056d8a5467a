// A failing PLAY tells the listener why: the words the notice is made of.
// (The boxes they are shown in: each face's tests.)
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quenda::shell
