// The variants of an HTTP Live Streaming master playlist, and the order in
// which the player tries them: the highest bandwidth first, among those whose
// audio it can decode. Broadcasters list first the variant that starts
// quickest on any connection, not the one that sounds best. Only the text is
// read here; opening the variants is the session's job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::station {

struct HlsVariant {
    // The media playlist to open, resolved against the master's address: the
    // variant's own, or its audio rendition's where the audio comes apart.
    std::string url;
    std::int64_t bandwidth = 0;  // BANDWIDTH in bits per second; 0 when not given
    std::vector<std::string> codecs;  // CODECS as listed, e.g. "mp4a.40.2"
};

struct HlsMaster {
    bool isMaster = false;  // the text names variants (#EXT-X-STREAM-INF)
    int listed = 0;         // variants the master lists
    std::vector<HlsVariant> variants;  // those with a web address, in the master's order
};

// The variants of `text`, an HLS playlist served from `base` (its address
// after redirects). A variant whose address is not an http or https one is
// left out. isMaster is false for a media playlist (one of segments).
HlsMaster hlsMaster(std::string_view text, std::string_view base);

// What a codec name of the CODECS attribute is.
enum class HlsCodec {
    Aac,
    Mp3,
    Ac3,
    Eac3,
    Opus,
    Flac,
    Alac,
    UndecodableAudio,  // an audio format no FFmpeg decoder takes (AC-4, MPEG-H)
    Video,
    Text,  // subtitles, captions
    Unknown,
};
HlsCodec hlsCodec(std::string_view name);

// The variants worth trying, best first: the highest bandwidth first, a
// variant without one last, the master's order among equals, and the same
// playlist once; variants with video after all those of audio alone, since
// video is most of their bandwidth and none of their sound. A variant is left
// out when its CODECS say that none of its audio can be decoded: `decodable`
// tells for each audio codec named. A variant that names no audio codec, or
// an unknown one, is kept: its open will tell.
std::vector<HlsVariant> rankedVariants(const HlsMaster& master, const std::function<bool(HlsCodec)>& decodable);

// "the 140 kbit/s variant of 2" for the listener.
std::string variantText(const HlsVariant& variant, int listed);

}  // namespace quenda::station
