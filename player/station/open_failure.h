// Why a station could not be opened, in a listener's words. The decoder names
// the kind of failure where it happens and keeps its own words (the failing
// step and FFmpeg's reason) beside it; one table gives every kind its
// sentence, the step it belongs to and a hint where one helps. Free of FFmpeg
// and of any toolkit, so that every face of the player can say it.
#pragma once

#include <string>
#include <string_view>

namespace quenda::station {

enum class FailureKind {
    None,
    NotAStationAddress,  // not http or https (or, where files are allowed, not a file either)
    NoSuchFile,          // a local file that is not there (quenda-render only)
    HostNotFound,
    ConnectionRefused,
    Unreachable,
    NoAnswer,  // connected, but no complete reply within the connect and header limit
    NotHttps,
    NoHttpsAnswer,  // an https address connected, and nothing answered the TLS greeting within the limit
    CertificateRefused,
    AccessRefused,   // 401
    Forbidden,       // 403
    NotFound,        // 404
    RequestRefused,  // any other 4xx
    ServerFailed,    // 5xx
    TooManyRedirects,
    HeadersThenNothing,
    StoppedSending,
    ConnectionLost,
    WebPage,
    NotAudio,
    UnsupportedCodec,
    UnusableAudio,
    NoAudioInTime,
    PlaylistEmpty,
    PlaylistNothingPlays,
    PlaylistTooLong,
    PlaylistTooDeep,
    OutOfMemory,
    Other,
};

// Where in opening a station a failure comes.
enum class FailureStep {
    Address,     // before anything is opened
    Connecting,  // the connection and the reply's headers
    Reply,       // the reply's first bytes
    Decoding,    // the audio, up to its first frame
    Playlist,    // a station link and its entries
    Opening,     // anywhere
};

struct OpenFailure {
    FailureKind kind = FailureKind::None;
    // The failing step and the reason in the decoder's and FFmpeg's own words,
    // for the curious. Never holds an address's password.
    std::string detail;
};

// The listener's sentence for a kind, without a capital or a full stop, e.g.
// "the server sent a web page, not audio (text/html)". Empty for None.
std::string_view failureSentence(FailureKind kind);
// The step the kind belongs to.
FailureStep failureStep(FailureKind kind);
// A hint as a sentence of its own, where one helps; empty otherwise.
std::string_view failureHint(FailureKind kind);

// The sentence with the detail after it in brackets: one line for standard
// error. Empty for a failure of kind None without a detail.
std::string failureText(const OpenFailure& failure);

}  // namespace quenda::station
