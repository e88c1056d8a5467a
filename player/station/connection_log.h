// What FFmpeg says on this thread while a connection opens, kept so that a
// failed open can be told apart: the TLS errors (a refused certificate, or a
// server that does not speak TLS at all), a host name that did not resolve,
// whether a TCP connection was made (an https address whose server never
// answers the TLS greeting), and the status of the last HTTP reply (a
// redirect loop shows only as an I/O error, after a redirect). FFmpeg's log goes nowhere else: its messages would
// reach the terminal of a desktop program. Also the meaning of FFmpeg's error
// codes for a listener.
#pragma once

#include <string>

#include "station/open_failure.h"

namespace quenda::station {

class ConnectionLog {
public:
    ConnectionLog();
    ~ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    // FFmpeg's TLS errors, joined with "; "; empty when there were none.
    const std::string& tlsErrors() const { return tls_; }
    // The host name that did not resolve, with the resolver's reason; empty
    // when every name resolved.
    const std::string& resolveError() const { return resolve_; }
    // The status code of the last HTTP reply, 0 before any.
    int lastHttpStatus() const { return lastStatus_; }
    // Whether a TCP connection was made.
    bool connected() const { return connected_; }

private:
    friend struct FfmpegLog;
    std::string tls_;
    std::string resolve_;
    int lastStatus_ = 0;
    bool connected_ = false;
    ConnectionLog* outer_;
};

// The kind of a failed connection (avio_open2's result `rc`) with what the
// log kept. The TLS errors decide first: with any, the server either refused
// the certificate checks or spoke no TLS.
FailureKind connectFailureKind(int rc, const ConnectionLog& log);

// The kind of a failed read or open of the reply's data that no limit ended:
// its end before any audio, a connection lost, memory.
FailureKind dataFailureKind(int rc);

}  // namespace quenda::station
