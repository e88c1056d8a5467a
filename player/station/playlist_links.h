// Station links: the small playlists (PLS, M3U, XSPF, ASX) that radio
// directories and station pages hand out instead of the stream itself. This
// unit only tells them from audio and reads their entries; opening the
// entries is the decoder's job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::station {

// What an address served, judged from its reply.
enum class LinkKind {
    Audio,  // anything else: left to the demuxers
    Hls,    // an HTTP Live Streaming playlist: FFmpeg follows it itself
    Pls,
    M3u,    // M3U or M3U8 that is not HLS
    Xspf,
    Asx,
};

// A playlist is read whole before its entries are tried, up to
// budget::kPlaylistBytes; a longer one is refused.
// Playlists naming playlists are followed this many levels deep, the first included.
inline constexpr int kMaxPlaylistDepth = 3;
// Entries of one playlist that are tried before it counts as dead.
inline constexpr std::size_t kMaxPlaylistEntries = 100;
// Bytes of a reply looked at to tell a playlist from audio.
inline constexpr std::size_t kLinkSniffBytes = 512;

// Tells a playlist from audio by the reply's content type and its first bytes
// (`head`, up to kLinkSniffBytes or the whole reply if shorter). The bytes win
// when the type lies: a PLS served as audio/mpeg is a PLS, and Windows Media
// audio served as video/x-ms-asf is audio. Markup that is neither XSPF nor ASX
// in `head` may still be one further on; `needsWholeText` then says so.
LinkKind classifyLink(std::string_view contentType, std::string_view head, bool* needsWholeText = nullptr);

// Whether a reply that is no playlist is a web page: served as HTML, or
// beginning like one whatever its type says. Such a reply never holds audio,
// and a listener who gave a station's page instead of its stream is told so.
bool looksLikeWebPage(std::string_view contentType, std::string_view head);

// The entries of a playlist in the order they are to be tried: http and https
// addresses only, at most kMaxPlaylistEntries. An entry relative to the
// playlist is resolved against `base`, the playlist's own address after its
// redirects; without a web base it is left out. `refused` counts the entries
// left out (other schemes, local files, relative names without a web base).
struct PlaylistEntries {
    std::vector<std::string> urls;
    std::size_t refused = 0;
};
PlaylistEntries playlistEntries(LinkKind kind, std::string_view text, std::string_view base = {});

const char* linkKindName(LinkKind kind);

}  // namespace quenda::station
