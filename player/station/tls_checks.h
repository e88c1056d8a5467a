// Certificate checks for every HTTPS connection of the decoder. The reason
// FFmpeg gives when it refuses one is kept by the connection log.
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

}  // namespace quenda::station
