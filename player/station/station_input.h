// The first step of opening a station address: connect, read the first bytes
// and tell a playlist link from audio. Audio is then read through an
// AVIOContext of this unit that hands the first bytes over again and notes
// where ICY metadata blocks stood in the audio bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "station/open_failure.h"
#include "station/playlist_links.h"
#include "station/tls_checks.h"

extern "C" {
struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;
}

namespace quenda::station {

class IcyTitleTrack;

class StationInput {
public:
    struct Settings {
        // The connection's options (its protocols, reconnection and
        // certificate checks); copied.
        const AVDictionary* options = nullptr;
        TlsSettings tls;  // named in the message of a refused certificate
        const AVIOInterruptCB* interrupt = nullptr;
        IcyTitleTrack* titles = nullptr;  // gets the metadata blocks; may be null
        // Counts every byte read from the connection, for the caller's
        // interrupt callback (which may not look at a closing connection).
        std::int64_t* bytesRead = nullptr;
        // Set once the reply's headers are complete, for the same callback:
        // a server that stops after them has answered, and stalls.
        bool* replied = nullptr;
        // Set when the connection failed after a TCP connection was made and
        // before any HTTP reply: with https, when a limit ended it, the
        // server never answered the TLS greeting.
        bool* connectedWithoutReply = nullptr;
    };

    // Connects to `url` and reads its first bytes, or the whole playlist when
    // it serves one. nullptr with `failure` set when that fails, or when the
    // playlist is larger than budget::kPlaylistBytes.
    static std::unique_ptr<StationInput> open(const std::string& url, const Settings& settings,
                                              OpenFailure& failure);
    ~StationInput();
    StationInput(const StationInput&) = delete;
    StationInput& operator=(const StationInput&) = delete;

    LinkKind kind() const { return kind_; }
    // A playlist's whole text.
    const std::string& text() const { return head_; }
    // The address the reply came from, after any redirects.
    const std::string& location() const { return location_; }
    // Whether the reply is a web page rather than a station's audio.
    bool webPage() const { return looksLikeWebPage(contentType_, head_); }
    // For audio and HLS: the context to give avformat_open_input as its pb. It reads
    // the bytes already taken, then the connection; it seeks when the
    // connection does. Owned here: close the format first.
    AVIOContext* audio();

private:
    StationInput() = default;
    int readConnection(std::uint8_t* buf, int size);
    static int readAudio(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seekAudio(void* opaque, std::int64_t offset, int whence);

    AVIOContext* connection_ = nullptr;
    AVIOContext* audio_ = nullptr;
    IcyTitleTrack* titles_ = nullptr;
    std::int64_t* bytesRead_ = nullptr;
    LinkKind kind_ = LinkKind::Audio;
    std::string location_;
    std::string contentType_;
    std::string head_;           // the first bytes of the reply
    std::int64_t position_ = 0;  // where the next audio read starts
    std::int64_t connectionPosition_ = 0;
    std::string lastBlock_;
};

}  // namespace quenda::station
