/*
 * Recognises what a station link serves from its content type and first bytes, and pulls stream
 * addresses out of PLS, M3U, XSPF and ASX playlists. classifyLink settles the LinkKind, letting
 * the bytes' own markers decide before the declared type. When text starts with '<' but shows no
 * known root element, it asks the caller for the whole text. playlistEntries runs the matching
 * parser and passes each raw entry through resolveWebAddress, keeping web addresses up to
 * kMaxPlaylistEntries and counting the rest as refused. The parsers scan text directly rather than
 * parsing XML.
 */
#include "station/playlist_links.h"

#include "station/web_address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace quenda::station {
namespace {

// The unsigned char cast keeps bytes above 0x7F from reaching tolower as negative values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// A fixed set of ASCII blanks that does not depend on the locale, unlike std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The text without a UTF-8 byte order mark and leading blank space.
std::string_view body(std::string_view text) {
    // The byte order mark is dropped so that "[playlist]" or "#EXTM3U" can match at the very
    // start.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    return text;
}

// The content type without parameters, in lower case.
std::string mediaType(std::string_view contentType) {
    // E.g. "Audio/X-MpegURL; charset=utf-8" gives "audio/x-mpegurl".
    return lowered(trimmed(contentType.substr(0, contentType.find(';'))));
}

bool isM3uType(const std::string& type) {
    return type == "audio/x-mpegurl" || type == "audio/mpegurl" || type == "application/x-mpegurl" ||
           type == "application/mpegurl" || type == "application/vnd.apple.mpegurl" || type == "audio/x-mpequrl";
}

bool isWebAddress(std::string_view text) { return startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://"); }

// Whether every byte is text a playlist may hold: no NUL or other control
// bytes but line ends and tabs.
bool looksLikeText(std::string_view text) {
    // Bytes of 0x80 and above pass, so UTF-8 text counts as text; any other control byte marks the
    // head as binary.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n' && c != '\r' && c != '\t') || u == 0x7f;
    });
}

// The first line that is neither blank nor a comment.
std::string_view firstEntryLine(std::string_view text) {
    // Returns an empty view when every line is blank or a comment, and isWebAddress rejects an
    // empty view.
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        if (!line.empty() && line.front() != '#') return line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// Each line is trimmed, so a CRLF line loses its '\r', and a last line without a newline is still
// visited.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        each(trimmed(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Replaces the five named XML entities and numeric references to ASCII; an
// address needs no more.
std::string xmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const auto semi = text.find(';', i);
        // A reference must close with ';' within 8 bytes of its '&'; otherwise the '&' is kept as
        // written and the scan moves on one byte.
        if (semi == std::string_view::npos || semi - i > 8) {
            out.push_back('&');
            continue;
        }
        const std::string name = lowered(text.substr(i + 1, semi - i - 1));
        char c = 0;
        if (name == "amp") c = '&';
        else if (name == "lt") c = '<';
        else if (name == "gt") c = '>';
        else if (name == "quot") c = '"';
        else if (name == "apos") c = '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // E.g. "&#x41;" and "&#65;" both give 'A'; a value outside printable ASCII above space
            // gives 0, and the reference is left as written.
            const bool hex = name[1] == 'x';
            const long v = std::strtol(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
            if (v > 0x20 && v < 0x7f) c = static_cast<char>(v);
        }
        if (c == 0) {
            out.push_back('&');
            continue;
        }
        out.push_back(c);
        // Moves to the ';', so the loop's increment continues just past the reference.
        i = semi;
    }
    return out;
}

// The text of every <location> element, in order (XSPF).
std::vector<std::string> xspfLocations(std::string_view text) {
    // Searches the lowered copy but slices the original at the same offsets, since lowering keeps
    // the length; this keeps the address's own case.
    const std::string low = lowered(text);
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = low.find("<location", at)) != std::string::npos;) {
        const auto open = low.find('>', at);
        if (open == std::string::npos) break;
        const auto close = low.find("</location", open);
        if (close == std::string::npos) break;
        std::string_view value = trimmed(text.substr(open + 1, close - open - 1));
        // CDATA content is taken as is, with no entities replaced: 9 is the length of "<![CDATA[",
        // and 12 adds the 3 of "]]>".
        if (value.starts_with("<![CDATA[") && value.ends_with("]]>")) {
            out.emplace_back(trimmed(value.substr(9, value.size() - 12)));
        } else {
            out.push_back(xmlUnescape(value));
        }
        at = close;
    }
    return out;
}

// The href of every <ref> and <entryref> element, in order (ASX; names in any case).
std::vector<std::string> asxRefs(std::string_view text) {
    const std::string low = lowered(text);
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = low.find('<', at)) != std::string::npos; ++at) {
        std::size_t name = at + 1;
        if (low.compare(name, 3, "ref") == 0) {
            name += 3;
        } else if (low.compare(name, 8, "entryref") == 0) {
            name += 8;
        } else {
            continue;
        }
        // The name must be followed by a blank, '/' or '>', so tags such as "<reference" are not
        // taken for "<ref".
        if (name >= low.size() || !(isSpace(low[name]) || low[name] == '/' || low[name] == '>')) continue;
        const auto end = low.find('>', name);
        if (end == std::string::npos) break;
        auto href = low.find("href", name);
        while (href != std::string::npos && href < end) {
            std::size_t p = href + 4;
            while (p < end && isSpace(low[p])) ++p;
            // "href" counts only when a blank comes before it and '=' after it, so "xhref=" is
            // skipped; href - 1 is never negative because href starts past the tag's '<'.
            if (p < end && low[p] == '=' && isSpace(low[href - 1])) {
                ++p;
                while (p < end && isSpace(low[p])) ++p;
                if (p < end && (low[p] == '"' || low[p] == '\'')) {
                    // The value ends at the same kind of quote that opened it, so the other kind
                    // may appear inside.
                    const auto quote = low.find(low[p], p + 1);
                    if (quote != std::string::npos && quote < end) {
                        out.push_back(xmlUnescape(trimmed(text.substr(p + 1, quote - p - 1))));
                    }
                }
                // The first href= in a tag ends the search, whether or not a closing quote was
                // found.
                break;
            }
            href = low.find("href", href + 4);
        }
        // The loop's increment then resumes the scan just past this tag's '>'.
        at = end;
    }
    return out;
}

// PLS entries: FileN=address, ordered by N (file order among equal numbers).
std::vector<std::string> plsFiles(std::string_view text) {
    std::vector<std::pair<long, std::string>> numbered;
    forEachLine(text, [&](std::string_view line) {
        if (!startsWithNoCase(line, "file")) return;
        const auto eq = line.find('=');
        // eq == 4 is "File=" with no number, which is not an entry.
        if (eq == std::string_view::npos || eq == 4) return;
        const std::string digits(line.substr(4, eq - 4));
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
        numbered.emplace_back(std::strtol(digits.c_str(), nullptr, 10), std::string(trimmed(line.substr(eq + 1))));
    });
    // Sorts by number, so File10 follows File2; entries with the same number keep their order in
    // the file.
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [n, url] : numbered) out.push_back(std::move(url));
    return out;
}

std::vector<std::string> m3uLines(std::string_view text) {
    std::vector<std::string> out;
    forEachLine(text, [&](std::string_view line) {
        // Comment lines, #EXTINF among them, are skipped; every other non-blank line is an entry.
        if (!line.empty() && line.front() != '#') out.emplace_back(line);
    });
    return out;
}

}  // namespace

// needsWholeText may be null when the caller cannot supply more text.
LinkKind classifyLink(std::string_view contentType, std::string_view head, bool* needsWholeText) {
    if (needsWholeText != nullptr) *needsWholeText = false;
    const std::string type = mediaType(contentType);
    const std::string_view text = body(head);
    if (startsWithNoCase(text, "[playlist]")) return LinkKind::Pls;
    // A playlist type alone counts only when the head is text, so binary audio under that type is
    // not read as a list.
    if (text.starts_with("#EXTM3U") || (isM3uType(type) && looksLikeText(text))) {
        // HLS names its tags #EXT-X-...; a station list never does.
        return text.find("#EXT-X-") != std::string_view::npos ? LinkKind::Hls : LinkKind::M3u;
    }
    // A plain M3U served under any type: audio never starts with an address.
    if (looksLikeText(text) && isWebAddress(firstEntryLine(text))) return LinkKind::M3u;
    if (text.starts_with("<") && looksLikeText(text)) {
        const std::string low = lowered(text);
        if (low.find("<asx") != std::string::npos) return LinkKind::Asx;
        if (low.find("<playlist") != std::string::npos) return LinkKind::Xspf;
        // The head may be cut off before the root element, so the caller can run classifyLink
        // again on the whole text.
        if (needsWholeText != nullptr) *needsWholeText = true;
    }
    return LinkKind::Audio;
}

bool looksLikeWebPage(std::string_view contentType, std::string_view head) {
    const std::string type = mediaType(contentType);
    if (type == "text/html" || type == "application/xhtml+xml") return true;
    const std::string_view text = body(head);
    return startsWithNoCase(text, "<!doctype html") || startsWithNoCase(text, "<html");
}

PlaylistEntries playlistEntries(LinkKind kind, std::string_view text, std::string_view base) {
    std::vector<std::string> raw;
    switch (kind) {
        case LinkKind::Pls: raw = plsFiles(text); break;
        // body() drops a byte order mark and leading blanks, so the first entry does not begin
        // with the mark.
        case LinkKind::M3u: raw = m3uLines(body(text)); break;
        case LinkKind::Xspf: raw = xspfLocations(text); break;
        case LinkKind::Asx: raw = asxRefs(text); break;
        case LinkKind::Audio:
        // Audio and HLS links yield no entries here; HLS goes through hlsMaster instead.
        case LinkKind::Hls: break;
    }
    PlaylistEntries entries;
    for (const auto& entry : raw) {
        // Only stations on the web: a playlist may not make the player open a
        // local file or another protocol. A relative entry is on the web when
        // the playlist is.
        std::string url = resolveWebAddress(base, entry);
        // Once the limit is reached, every later entry counts as refused as well, so refused holds
        // both non-web and surplus entries.
        if (url.empty() || entries.urls.size() >= kMaxPlaylistEntries) {
            ++entries.refused;
            continue;
        }
        entries.urls.push_back(std::move(url));
    }
    return entries;
}

// Gives a short name for messages; "?" for a value outside the enumeration.
const char* linkKindName(LinkKind kind) {
    switch (kind) {
        case LinkKind::Audio: return "audio";
        case LinkKind::Hls: return "HLS";
        case LinkKind::Pls: return "PLS";
        case LinkKind::M3u: return "M3U";
        case LinkKind::Xspf: return "XSPF";
        case LinkKind::Asx: return "ASX";
    }
    return "?";
}

}  // namespace quenda::station
