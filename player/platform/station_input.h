// The first step of opening a station address: connect, read the first bytes
// and tell a playlist link from audio. Audio is then read through an
// AVIOContext of this unit that hands the first bytes over again and notes
// where ICY metadata blocks stood in the audio bytes. Also the TLS settings
// every connection of the decoder uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/playlist_links.h"

extern "C" {
struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;
}

namespace quenda::platform {

class IcyTitleTrack;

// Certificates of HTTPS stations are checked against `caFile` (PEM), or the
// system's store when it is empty, and must name the host.
struct TlsSettings {
    std::string caFile;
};

// Adds the certificate checks to the options of an FFmpeg open.
void addTlsOptions(AVDictionary** options, const TlsSettings& tls);

// While it lives, FFmpeg's TLS errors on this thread are kept, so that a
// refused certificate can be reported with its reason.
class TlsErrorCapture {
public:
    TlsErrorCapture();
    ~TlsErrorCapture();
    TlsErrorCapture(const TlsErrorCapture&) = delete;
    TlsErrorCapture& operator=(const TlsErrorCapture&) = delete;
    // The errors kept, joined with "; "; empty when there were none.
    const std::string& text() const { return text_; }

private:
    friend struct TlsLog;
    std::string text_;
    TlsErrorCapture* outer_;
};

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
    };

    // Connects to `url` and reads its first bytes, or the whole playlist when
    // it serves one. nullptr with `error` set when that fails, or when the
    // playlist is larger than budget::kPlaylistBytes.
    static std::unique_ptr<StationInput> open(const std::string& url, const Settings& settings, std::string& error);
    ~StationInput();
    StationInput(const StationInput&) = delete;
    StationInput& operator=(const StationInput&) = delete;

    LinkKind kind() const { return kind_; }
    // A playlist's whole text.
    const std::string& text() const { return head_; }
    // The address the reply came from, after any redirects.
    const std::string& location() const { return location_; }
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
    std::string head_;           // the first bytes of the reply
    std::int64_t position_ = 0;  // where the next audio read starts
    std::int64_t connectionPosition_ = 0;
    std::string lastBlock_;
};

}  // namespace quenda::platform
