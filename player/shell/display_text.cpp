#include "shell/display_text.h"

namespace quenda::shell {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

bool inRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed sequence at the start of `s`, 0 if there is none.
std::size_t wellFormedLength(std::string_view s)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    // The second byte's range depends on the lead: no overlong forms, no
    // surrogates, nothing past U+10FFFF.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length || !inRange(at(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!inRange(at(i), 0x80, 0xBF)) return 0;
    return length;
}

}  // namespace

std::string displayText(std::string_view bytes)
{
    while (bytes.starts_with(ByteOrderMark)) bytes.remove_prefix(ByteOrderMark.size());
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = wellFormedLength(bytes);
        if (n == 0) {
            // One replacement per stray byte, not per broken sequence.
            text.append(Replacement);
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return text;
}

}  // namespace quenda::shell
