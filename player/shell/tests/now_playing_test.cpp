// Which title is heard: titles kept by the input frame they arrived at and
// switched in once the output has played that frame; and the address shown
// without its user information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/now_playing.h"

namespace quenda::shell {
namespace {

using Changes = std::vector<station::TitleChange>;

TEST(NowPlaying, TitlesAreHeardFromTheirFrameOnward)
{
    struct Step {
        Changes arrive;
        std::int64_t played;
        const char* heard;
        bool changed;
    };
    NowPlaying now("Station");
    const Step steps[] = {
        {{}, 0, "Station", false},                           // nothing yet: the station stands in
        {{{0, "First"}, {700, "Second"}}, 0, "Station", false},  // arrived, not played
        {{}, 1, "First", true},                               // frame 0 played
        {{}, 700, "First", false},
        {{{900, "Third"}, {950, "Fourth"}}, 701, "Second", true},
        {{}, 2000, "Fourth", true},                           // two passed at once: the later one
        {{{2500, "Fourth"}}, 3000, "Fourth", false},          // the same title again is no change
        {{{3100, ""}}, 3101, "Station", true},                // an empty title: the station again
        {{{3200, "Fifth"}, {3200, "Sixth"}}, 3201, "Sixth", true},  // same frame: the later one
    };
    std::int64_t track = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        now.arrived(step.arrive);
        EXPECT_EQ(now.played(step.played), step.changed) << "step " << i;
        EXPECT_EQ(now.title(), step.heard) << "step " << i;
        if (step.changed) ++track;
        EXPECT_EQ(now.track(), track) << "step " << i;
        EXPECT_EQ(now.stationTitle(), "Station");
    }
}

// A server that sends a title every few bytes cannot make the list of waiting
// titles grow without bound; the last title sent is still the one heard last.
TEST(NowPlaying, WaitingTitlesStayBounded)
{
    NowPlaying now("Station");
    for (std::int64_t frame = 1; frame <= 100000; ++frame) now.arrived({{frame, "t" + std::to_string(frame)}});
    EXPECT_EQ(now.pending(), NowPlaying::MaxPending);
    EXPECT_TRUE(now.played(2));
    EXPECT_EQ(now.title(), "t1");
    EXPECT_TRUE(now.played(1'000'000));
    EXPECT_EQ(now.title(), "t100000");
    EXPECT_EQ(now.pending(), 0u);
}

TEST(WithoutUserInfo, DropsOnlyTheUserInformation)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@radio.example:8000/live", "http://radio.example:8000/live"},
        {"https://user@radio.example/live?x=a@b", "https://radio.example/live?x=a@b"},
        {"http://a@b:c@radio.example/", "http://radio.example/"},  // the last @ ends it
        {"http://radio.example/path@odd", "http://radio.example/path@odd"},
        {"http://radio.example#x@y", "http://radio.example#x@y"},
        {"http://u:p@radio.example", "http://radio.example"},
        {"radio.example/live", "radio.example/live"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(withoutUserInfo(url), shown) << url;
}

}  // namespace
}  // namespace quenda::shell
