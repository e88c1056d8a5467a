// Texts as the window shows them: valid UTF-8 kept, every stray byte one
// replacement character, byte-order marks at the start dropped.
#include <gtest/gtest.h>

#include <string>

#include "shell/display_text.h"

namespace quenda::shell {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(DisplayText, KeepsUtf8AndReplacesEachStrayByte)
{
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"Plain Radio", "Plain Radio"},
        {"\xE2\x82\xAC 5 \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xE2\x82\xAC 5 \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"Caf\xE9 Radio", "Caf" R " Radio"},       // Latin-1
        {"\xC9t\xE9", R "t" R},
        {"\xE9\x80" "A", R R "A"},                 // a cut sequence: one per byte
        {"\xF0\x9F\x98" "A", R R R "A"},
        {"\xF0\x9F\x98", R R R},                   // cut by the end of the text
        {"\xC0\x80", R R},                         // overlong
        {"\xE0\x80\x80", R R R},
        {"\xED\xA0\x80", R R R},                   // a surrogate
        {"\xF4\x90\x80\x80", R R R R},             // beyond U+10FFFF
        {"\xF5\x80", R R},
        {"\x80\xBF", R R},                         // continuations alone
        {"\xFE\xFF", R R},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},  // noncharacters are still characters
        {"\xEF\xBB\xBFStart", "Start"},            // a byte-order mark at the start
        {"\xEF\xBB\xBF\xEF\xBB\xBFStart", "Start"},
        {"In\xEF\xBB\xBF" "side", "In\xEF\xBB\xBF" "side"},
        {"\xEF\xBB", R R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayText(c.bytes), c.shown) << '"' << c.bytes << '"';
        EXPECT_EQ(displayText(c.shown), c.shown) << "not stable: \"" << c.bytes << '"';
    }
}

#undef R

}  // namespace
}  // namespace quenda::shell
