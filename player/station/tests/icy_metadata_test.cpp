// Now-playing titles: decoding ICY metadata blocks and placing each title at
// the frame where it is heard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/icy_metadata.h"
#include "station/stream_budget.h"

namespace quenda::station {
namespace {

TEST(IcyMetadata, TitlesAreUtf8OrLatin1WithoutControlsAndBounded) {
    struct Case {
        std::string block;
        bool named;
        std::string title;
    };
    const Case cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='http://a/';", true, "Artist - Song"},
        {"StreamTitle='Rock 'n' Roll';", true, "Rock 'n' Roll"},  // quotes inside
        {"StreamTitle='';", true, ""},
        {"StreamTitle='Unterminated", true, "Unterminated"},
        {"StreamTitle='Ends at quote'", true, "Ends at quote"},
        {"StreamUrl='http://a/';", false, ""},
        {"\x01\x02garbage\xff\xfe", false, ""},
        {"StreamTitle='\xC3\x9Cn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5';", true,
         "\xC3\x9Cn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5"},
        {"StreamTitle='Caf\xE9 Ol\xE9';", true, "Caf\xC3\xA9 Ol\xC3\xA9"},  // Latin-1
        {"StreamTitle='a\tb\r\nc\x1B[31md\x7F" "e';", true, "abc[31mde"},
        {"StreamTitle='x\xC2\x85y\xC2\xA0z';", true, "xy\xC2\xA0z"},  // C1 control dropped, NBSP kept
        {"StreamTitle='\x85\xA0';", true, "\xC2\xA0"},                 // Latin-1 C1 dropped
        {"StreamTitle='\xED\xA0\x80';", true, "\xC3\xAD\xC2\xA0"},     // a surrogate is not UTF-8
    };
    for (const Case& c : cases) {
        const auto title = icyStreamTitle(c.block);
        ASSERT_EQ(title.has_value(), c.named) << c.block;
        if (title) {
            EXPECT_EQ(*title, c.title) << c.block;
        }
    }
    // Long titles are cut at a character boundary.
    std::string long1(2000, 'a');
    EXPECT_EQ(cleanTitle(long1), std::string(budget::kTitleBytes, 'a'));
    std::string longUtf8;
    for (int i = 0; i < 600; ++i) longUtf8 += "\xC3\xA9";
    const std::string cut = cleanTitle("x" + longUtf8);
    EXPECT_EQ(cut.size(), budget::kTitleBytes - 1);
    EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xA9");
}

TEST(IcyMetadata, EachChangeTakesTheFrameOfTheFirstPacketAtOrPastItsBlock) {
    IcyTitleTrack track;
    track.noteBlock(1000, "StreamTitle='One';");
    track.beforePacket(0, 0);
    track.beforePacket(999, 400);
    EXPECT_TRUE(track.take().empty());  // not reached yet
    track.beforePacket(-1, 500);         // a packet of unknown place moves nothing
    track.noteBlock(2000, "StreamTitle='One';");  // the same title again: no change
    track.noteBlock(3000, "StreamTitle='Two';");
    track.noteBlock(3100, "StreamUrl='x';");
    track.beforePacket(1000, 576);
    track.beforePacket(2500, 1152);
    track.noteBlock(4000, "StreamTitle='One';");  // back to the first: a change
    track.beforePacket(5000, 2304);
    const auto changes = track.take();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].frame, 576);
    EXPECT_EQ(changes[0].title, "One");
    EXPECT_EQ(changes[1].frame, 2304);
    EXPECT_EQ(changes[1].title, "Two");
    EXPECT_EQ(changes[2].frame, 2304);
    EXPECT_EQ(changes[2].title, "One");
    EXPECT_TRUE(track.take().empty());  // each change once

    // A new connection counts its bytes from 0, and forgets what its
    // predecessor never reached.
    track.noteBlock(9000, "StreamTitle='Lost';");
    track.newConnection();
    track.noteBlock(100, "StreamTitle='One';");  // still the title heard
    track.noteBlock(200, "StreamTitle='Three';");
    track.beforePacket(300, 5000);
    const auto after = track.take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].title, "Three");
    EXPECT_EQ(after[0].frame, 5000);
}

TEST(IcyMetadata, AFloodAheadOfTheAudioKeepsTheOldestAndTheNewestTitle) {
    IcyTitleTrack track;
    for (int i = 0; i < 1000; ++i) track.noteBlock(100 + i, "StreamTitle='" + std::to_string(i) + "';");
    track.beforePacket(100 + 62, 7);  // the first 63 are reached
    auto changes = track.take();
    ASSERT_EQ(changes.size(), 63u);
    EXPECT_EQ(changes.back().title, "62");
    track.beforePacket(5000, 8);
    changes = track.take();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].title, "999");
    EXPECT_EQ(changes[0].frame, 8);
}

TEST(IcyMetadata, AReaderThatNeverTakesHoldsABoundedNumberOfTitles) {
    IcyTitleTrack track;
    for (int i = 0; i < 10'000; ++i) {
        track.noteBlock(i, "StreamTitle='" + std::to_string(i) + std::string(4000, 'x') + "';");
        track.beforePacket(i, i);
    }
    const auto changes = track.take();
    ASSERT_EQ(changes.size(), kMaxHeldTitles);
    EXPECT_EQ(changes.back().frame, 9999);  // the newest are kept
    EXPECT_EQ(changes.back().title.substr(0, 5), "9999x");
    EXPECT_EQ(changes.back().title.size(), budget::kTitleBytes);
}

}  // namespace
}  // namespace quenda::station
