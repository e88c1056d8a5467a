/*
 * Gives each FailureKind a listener's sentence, the step it belongs to and an optional hint, all
 * from one constexpr table indexed by the enumeration's value. Compile-time checks hold the table
 * to one entry per kind in the enumeration's order, so a lookup is a direct index with no search.
 * failureText then joins the sentence with the decoder's own detail into one line.
 */
#include "station/open_failure.h"

#include <array>

#include "station/playlist_links.h"

namespace quenda::station {
namespace {

// An empty sentence or hint means none; only None has an empty sentence, and many kinds have no
// hint.
struct Entry {
    FailureKind kind;
    FailureStep step;
    const char* sentence;
    const char* hint;
};

// Every kind once, in the order of the enumeration.
constexpr std::array kTable{
    Entry{FailureKind::None, FailureStep::Opening, "", ""},
    Entry{FailureKind::NotAStationAddress, FailureStep::Address,
          "only http and https station addresses are played", ""},
    Entry{FailureKind::NoSuchFile, FailureStep::Opening, "there is no such file", ""},
    Entry{FailureKind::HostNotFound, FailureStep::Connecting, "the server's name was not found",
          "Check the address for a typing error, and that this computer is online."},
    Entry{FailureKind::ConnectionRefused, FailureStep::Connecting, "the server refused the connection",
          "The station may be off the air for now; try again later."},
    Entry{FailureKind::Unreachable, FailureStep::Connecting, "the server could not be reached",
          "Check that this computer is online."},
    Entry{FailureKind::NoAnswer, FailureStep::Connecting, "the server did not answer in time",
          "The station may be overloaded or off the air; try again later."},
    Entry{FailureKind::NotHttps, FailureStep::Connecting, "the server does not speak HTTPS on this port",
          "Try the address with http:// instead of https://."},
    // A plain HTTP server (Icecast among them) waits for a request that a TLS
    // greeting never completes, and answers nothing until the limit.
    Entry{FailureKind::NoHttpsAnswer, FailureStep::Connecting,
          "the server gave no HTTPS answer in time; it may serve plain HTTP only, so try the address with http:// "
          "instead of https://",
          "If that does not play either, the station may be overloaded or off the air; try again later."},
    Entry{FailureKind::CertificateRefused, FailureStep::Connecting,
          "the server's HTTPS certificate is not trusted, or is not made out to this server", ""},
    Entry{FailureKind::AccessRefused, FailureStep::Connecting,
          "the server wants a user name and password and did not accept the ones given (401 Unauthorized)",
          "Check the user name and password in the station's address."},
    Entry{FailureKind::Forbidden, FailureStep::Connecting, "the server refused access (403 Forbidden)",
          "Some stations only play in some countries, or to their own player."},
    Entry{FailureKind::NotFound, FailureStep::Connecting, "the server has no stream at this address (404 Not Found)",
          "The station may have moved; its web page may give its new address."},
    Entry{FailureKind::RequestRefused, FailureStep::Connecting, "the server refused the request (an HTTP 4xx error)",
          ""},
    Entry{FailureKind::ServerFailed, FailureStep::Connecting, "the server failed (an HTTP 5xx error)",
          "Try again later."},
    Entry{FailureKind::TooManyRedirects, FailureStep::Connecting, "too many redirects",
          "The server sends the player round in circles; the station's web page may give a working address."},
    Entry{FailureKind::HeadersThenNothing, FailureStep::Reply, "the server stopped sending after its reply's headers",
          "The station may be off the air for now; try again later."},
    Entry{FailureKind::StoppedSending, FailureStep::Reply, "the server stopped sending", "Try again later."},
    Entry{FailureKind::ConnectionLost, FailureStep::Reply, "the connection was lost", "Try again later."},
    Entry{FailureKind::WebPage, FailureStep::Reply, "the server sent a web page, not audio (text/html)",
          "This is probably the station's web page: use the address of its stream instead (often ending in "
          ".pls, .m3u or a name such as /live)."},
    Entry{FailureKind::NotAudio, FailureStep::Decoding, "the server sent no audio that the player can decode", ""},
    Entry{FailureKind::UnsupportedCodec, FailureStep::Decoding, "the station's audio format is not supported", ""},
    Entry{FailureKind::UnusableAudio, FailureStep::Decoding,
          "the station's audio has a sample rate or channel count the player does not take", ""},
    Entry{FailureKind::NoAudioInTime, FailureStep::Decoding, "no audio arrived in time",
          "The station may be overloaded, or this connection too slow; try again later."},
    Entry{FailureKind::PlaylistEmpty, FailureStep::Playlist,
          "the station's playlist names no stream the player may open (only http and https)", ""},
    Entry{FailureKind::PlaylistNothingPlays, FailureStep::Playlist,
          "none of the streams that the station's playlist names could be played", "Try again later."},
    Entry{FailureKind::PlaylistTooLong, FailureStep::Playlist, "the station's playlist is too long", ""},
    Entry{FailureKind::PlaylistTooDeep, FailureStep::Playlist,
          "the station's playlists name further playlists more than 3 levels deep, and the player follows no deeper",
          "Use the address of the station's stream itself, or of a playlist that names it."},
    Entry{FailureKind::OutOfMemory, FailureStep::Opening, "there was not enough memory",
          "Close other programs and try again."},
    Entry{FailureKind::Other, FailureStep::Opening, "an error the player has no plainer words for", ""},
};

// A value outside the enumeration, such as one cast from a stray integer, falls back to the Other
// entry instead of reading past the array.
const Entry& entry(FailureKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kTable.size() ? kTable[index] : kTable.back();
}

// Entry i must hold kind i, and the last entry must be Other, the final enumerator, so the table
// covers every kind. A kind added to the enumeration without its entry shifts the kinds after it,
// and the build fails.
constexpr bool tableInOrder() {
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].kind) != i) return false;
    return kTable.back().kind == FailureKind::Other;
}
static_assert(tableInOrder(), "one entry per kind, in the enumeration's order");
// The sentence for PlaylistTooDeep writes the depth out as "3", so changing kMaxPlaylistDepth
// stops the build until that sentence is changed too.
static_assert(kMaxPlaylistDepth == 3, "the depth the sentence on nested playlists names");

}  // namespace

// These views point into string literals, so they stay valid for the life of the program.
std::string_view failureSentence(FailureKind kind) { return entry(kind).sentence; }
FailureStep failureStep(FailureKind kind) { return entry(kind).step; }
std::string_view failureHint(FailureKind kind) { return entry(kind).hint; }

// Three outcomes: the sentence alone when there is no detail (empty for None); the detail alone
// when the kind has no sentence; otherwise both, e.g. NotFound with detail "open: HTTP 404" gives
// "the server has no stream at this address (404 Not Found) [open: HTTP 404]".
std::string failureText(const OpenFailure& failure) {
    std::string text(failureSentence(failure.kind));
    if (failure.detail.empty()) return text;
    if (text.empty()) return failure.detail;
    return text + " [" + failure.detail + "]";
}

}  // namespace quenda::station
