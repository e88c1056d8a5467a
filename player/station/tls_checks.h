// Certificate checks for every HTTPS connection of the decoder, and the
// reason FFmpeg gives when it refuses one.
#pragma once

#include <string>

extern "C" {
struct AVDictionary;
}

namespace quenda::station {

// Certificates of HTTPS stations are checked against `caFile` (PEM), or the
// system's store when it is empty, and must name the host.
struct TlsSettings {
    std::string caFile;
};

// The options that make FFmpeg check certificates, for every open of an
// HTTPS connection (FFmpeg checks none by default). Null when memory ran out,
// so that no caller can open a connection with only some of them.
AVDictionary* tlsOptions(const TlsSettings& tls);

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

}  // namespace quenda::station
