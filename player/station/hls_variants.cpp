/*
 * Reads an HLS master playlist line by line and turns it into variants the player can try in
 * order. hlsMaster pairs each #EXT-X-STREAM-INF's attributes with the address line after it, and
 * gathers audio #EXT-X-MEDIA renditions by group. It then resolves each variant's address, taking
 * its audio group's default or first rendition instead when the variant names a group that was
 * gathered. rankedVariants sorts each CODECS name with hlsCodec, drops variants whose named audio
 * cannot be decoded, orders the rest, and removes repeated addresses. variantText gives the
 * listener a phrase for one variant.
 */
#include "station/hls_variants.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "station/web_address.h"

namespace quenda::station {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The unsigned char cast keeps bytes above 0x7F from reaching tolower as negative values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Narrows the view only, so the result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The attributes of a tag line after its colon: NAME=VALUE pairs separated
// by commas, a value either a quoted string (which may hold commas) or plain.
std::map<std::string, std::string> attributes(std::string_view list) {
    std::map<std::string, std::string> out;
    while (!list.empty()) {
        const auto eq = list.find('=');
        if (eq == std::string_view::npos) break;
        const std::string name(trimmed(list.substr(0, eq)));
        list.remove_prefix(eq + 1);
        std::string value;
        if (list.starts_with('"')) {
            // A quoted value runs to the next quote, so commas inside it stay, e.g.
            // CODECS="mp4a.40.2,avc1.64001f",AUDIO="aac" gives CODECS as both names; an unclosed
            // quote takes the rest of the list.
            const auto close = list.find('"', 1);
            value = std::string(list.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            list.remove_prefix(close == std::string_view::npos ? list.size() : close + 1);
        } else {
            value = std::string(trimmed(list.substr(0, list.find(','))));
            list.remove_prefix(std::min(list.size(), value.size()));
        }
        // A name given twice keeps its last value.
        out[name] = std::move(value);
        // Whatever lies between the value and the next comma is skipped; with no comma left the
        // list is done.
        const auto comma = list.find(',');
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// Splits a CODECS value on commas and trims each name: "mp4a.40.2, avc1.64001f" gives two names,
// and empty ones between commas are dropped.
std::vector<std::string> codecList(const std::string& text) {
    std::vector<std::string> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view name = trimmed(rest.substr(0, comma));
        if (!name.empty()) out.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

struct Rendition {
    std::string url;
    bool isDefault = false;
};

// Used only by the ranking sort, to put variants with video after those of audio alone.
bool hasVideo(const HlsVariant& variant) {
    return std::any_of(variant.codecs.begin(), variant.codecs.end(),
                       [](const std::string& name) { return hlsCodec(name) == HlsCodec::Video; });
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HlsCodec hlsCodec(std::string_view name) {
    const std::string n = lowered(trimmed(name));
    // The family is the text before the first dot, or the whole name without one: "avc1.64001f"
    // gives "avc1", "opus" stays "opus".
    const std::string family = n.substr(0, n.find('.'));
    if (family == "mp4a") {
        // The object type after "mp4a.": 40.N is MPEG-4 audio of object type N.
        if (n == "mp4a.40.34" || n == "mp4a.69" || n == "mp4a.6b") return HlsCodec::Mp3;
        if (n == "mp4a.40.42") return HlsCodec::Unknown;  // USAC: newer FFmpegs decode it
        // The exact names above must be tested first, since mp4a.40.34 and mp4a.40.42 also start
        // with "mp4a.40." and would otherwise come out as Aac.
        if (n.starts_with("mp4a.40.") || n == "mp4a.66" || n == "mp4a.67" || n == "mp4a.68") return HlsCodec::Aac;
        if (n == "mp4a.a5") return HlsCodec::Ac3;
        if (n == "mp4a.a6") return HlsCodec::Eac3;
        if (n == "mp4a.ad") return HlsCodec::Opus;
        return HlsCodec::Unknown;
    }
    if (n == "ac-3") return HlsCodec::Ac3;
    if (n == "ec-3") return HlsCodec::Eac3;
    if (n == "opus") return HlsCodec::Opus;
    if (n == "flac") return HlsCodec::Flac;
    if (n == "alac") return HlsCodec::Alac;
    // These audio families match on the prefix alone, so any profile suffix after the dot is still
    // caught.
    if (family == "ac-4" || family == "mha1" || family == "mhm1") return HlsCodec::UndecodableAudio;
    static const std::set<std::string> kVideo = {"avc1", "avc3", "hvc1", "hev1", "dvh1",
                                                 "dvhe", "av01", "vp09", "vp8",  "mp4v"};
    if (kVideo.count(family) != 0) return HlsCodec::Video;
    if (family == "wvtt" || family == "stpp" || family == "tx3g") return HlsCodec::Text;
    return HlsCodec::Unknown;
}

HlsMaster hlsMaster(std::string_view text, std::string_view base) {
    HlsMaster master;
    // The audio renditions by group, in the master's order.
    std::map<std::string, std::vector<Rendition>> audio;
    struct Listed {
        std::map<std::string, std::string> attributes;
        std::string uri;
    };
    std::vector<Listed> listed;
    // Set only after a STREAM-INF entry is pushed, so listed.back() below always exists; only the
    // first non-comment line after the tag becomes its address.
    bool awaitingUri = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline is still read, because the whole remainder is taken when
        // no newline is found.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            // 18 is the length of "#EXT-X-STREAM-INF:"; at 126, 13 is that of "#EXT-X-MEDIA:".
            listed.push_back({attributes(line.substr(18)), {}});
            awaitingUri = true;
        } else if (line.starts_with("#EXT-X-MEDIA:")) {
            auto a = attributes(line.substr(13));
            // A rendition without a URI is carried in the variant's own stream, so only renditions
            // with their own playlist are gathered.
            if (a["TYPE"] == "AUDIO" && !a["URI"].empty()) {
                audio[a["GROUP-ID"]].push_back({resolveWebAddress(base, a["URI"]), a["DEFAULT"] == "YES"});
            }
        } else if (!line.empty() && line.front() != '#' && awaitingUri) {
            listed.back().uri = std::string(line);
            awaitingUri = false;
        }
    }
    master.isMaster = !listed.empty();
    // Counts every STREAM-INF, including those dropped below, so variantText can say "of N"
    // against the master's own count.
    master.listed = static_cast<int>(listed.size());
    for (Listed& entry : listed) {
        HlsVariant variant;
        variant.url = resolveWebAddress(base, entry.uri);
        // Where the audio comes apart from the variant's own stream, it is
        // the audio's playlist that plays: the default rendition, or the first.
        if (const auto group = audio.find(entry.attributes["AUDIO"]); group != audio.end()) {
            const auto chosen = std::find_if(group->second.begin(), group->second.end(),
                                             [](const Rendition& r) { return r.isDefault; });
            // A group exists only once a rendition has been pushed into it, so front() always has
            // an element.
            variant.url = chosen != group->second.end() ? chosen->url : group->second.front().url;
        }
        // An address that resolves to empty is not a web address, so the variant is left out.
        if (variant.url.empty()) continue;
        const std::string& bandwidth = entry.attributes["BANDWIDTH"];
        // Only plain digits, at most 15 of them, reach stoll, so it can neither throw nor
        // overflow; otherwise bandwidth stays 0.
        if (allDigits(bandwidth) && bandwidth.size() <= 15) variant.bandwidth = std::stoll(bandwidth);
        variant.codecs = codecList(entry.attributes["CODECS"]);
        master.variants.push_back(std::move(variant));
    }
    return master;
}

// Both filters and orders: the copy is filtered first, then sorted, then stripped of repeated
// addresses.
std::vector<HlsVariant> rankedVariants(const HlsMaster& master, const std::function<bool(HlsCodec)>& decodable) {
    std::vector<HlsVariant> ranked;
    for (const HlsVariant& variant : master.variants) {
        bool audio = false;
        // A variant with no CODECS starts as playable and is kept.
        bool playable = variant.codecs.empty();
        for (const std::string& name : variant.codecs) {
            const HlsCodec codec = hlsCodec(name);
            if (codec == HlsCodec::Video || codec == HlsCodec::Text) continue;
            audio = true;
            if (codec == HlsCodec::Unknown || (codec != HlsCodec::UndecodableAudio && decodable(codec))) {
                playable = true;
            }
        }
        // Video alone names no audio: its audio may come apart, and the open tells.
        if (playable || !audio) ranked.push_back(variant);
    }
    // Stable, so equal variants keep the master's order. E.g. video at 2000000 and audio at 64000
    // and 128000 come out as 128000, 64000, 2000000; a bandwidth of 0 sorts last in its group.
    std::stable_sort(ranked.begin(), ranked.end(), [](const HlsVariant& a, const HlsVariant& b) {
        const bool videoA = hasVideo(a);
        const bool videoB = hasVideo(b);
        if (videoA != videoB) return !videoA;
        return a.bandwidth > b.bandwidth;
    });
    std::set<std::string> seen;
    // Runs after the sort so the best-ranked copy of an address survives; variants that share an
    // audio rendition resolve to the same address.
    std::erase_if(ranked, [&seen](const HlsVariant& v) { return !seen.insert(v.url).second; });
    return ranked;
}

std::string variantText(const HlsVariant& variant, int listed) {
    const std::string of = " of " + std::to_string(listed);
    if (variant.bandwidth <= 0) return "a variant" + of + " that gives no bandwidth";
    // Rounds to the nearest kbit/s: 127600 gives (127600 + 500) / 1000 = 128.
    return "the " + std::to_string((variant.bandwidth + 500) / 1000) + " kbit/s variant" + of;
}

}  // namespace quenda::station
