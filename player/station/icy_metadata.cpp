#include "station/icy_metadata.h"

#include <utility>

#include "station/stream_budget.h"

namespace quenda::station {
namespace {

// The length of the valid UTF-8 sequence at `s[i]` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void appendCodePoint(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string cleanTitle(std::string_view raw) {
    std::string utf8;
    if (validUtf8(raw)) {
        utf8 = raw;
    } else {
        for (char c : raw) appendCodePoint(utf8, static_cast<unsigned char>(c));
    }
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = utf8Length(utf8, i);
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0);
        if (!control) {
            if (out.size() + n > budget::kTitleBytes) break;
            out.append(utf8, i, n);
        }
        i += n;
    }
    return out;
}

std::optional<std::string> icyStreamTitle(std::string_view block) {
    // FFmpeg hands the block over as a C string: it ends at the first NUL.
    constexpr std::string_view key = "StreamTitle='";
    const auto at = block.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = block.substr(at + key.size());
    const auto end = value.find("';");
    if (end != std::string_view::npos) {
        value = value.substr(0, end);
    } else if (value.ends_with('\'')) {
        value.remove_suffix(1);
    }
    return cleanTitle(value);
}

const std::string& IcyTitleTrack::lastTitle() const { return pending_.empty() ? reported_ : pending_.back().title; }

void IcyTitleTrack::newConnection() {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void IcyTitleTrack::noteBlock(std::int64_t offset, std::string_view block) {
    auto title = icyStreamTitle(block);
    if (!title) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !anyReported_ && pending_.empty();
    if (!first && *title == lastTitle()) return;
    if (pending_.size() >= kMaxHeldTitles) {
        // A flood: the last place keeps the newest title, so that the one
        // heard once the flood ends is right; those in between are dropped.
        pending_.back() = {offset, std::move(*title)};
        return;
    }
    pending_.push_back({offset, std::move(*title)});
}

void IcyTitleTrack::beforePacket(std::int64_t pos, std::int64_t frame) {
    if (pos < 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!pending_.empty() && pending_.front().offset <= pos) {
        reported_ = std::move(pending_.front().title);
        anyReported_ = true;
        pending_.pop_front();
        // Several titles before one packet: only the last is ever heard, but
        // each is a change and keeps its place.
        if (ready_.size() >= kMaxHeldTitles) ready_.pop_front();
        ready_.push_back({frame, reported_});
    }
}

std::vector<TitleChange> IcyTitleTrack::take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TitleChange> out(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
    ready_.clear();
    return out;
}

}  // namespace quenda::station
