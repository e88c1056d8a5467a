#include "station/connection_log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quenda::station {
namespace {

// Bytes of each kind of message kept for one open.
constexpr std::size_t kMaxKeptBytes = 1024;

thread_local ConnectionLog* currentLog = nullptr;

const char* className(void* object) {
    if (object == nullptr) return "";
    const AVClass* cls = *static_cast<const AVClass* const*>(object);
    if (cls == nullptr || cls->item_name == nullptr) return "";
    return cls->item_name(object);
}

void keep(std::string& into, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty() || into.size() + text.size() > kMaxKeptBytes) return;
    if (!into.empty()) into += "; ";
    into += text;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct FfmpegLog {
    static void callback(void* object, int level, const char* format, va_list args) {
        ConnectionLog* log = currentLog;
        if (log == nullptr || format == nullptr) return;
        const char* cls = className(object);
        if (std::strcmp(cls, "tls") == 0 && level <= AV_LOG_ERROR) {
            keep(log->tls_, format, args);
        } else if (std::strcmp(cls, "tcp") == 0 && level <= AV_LOG_ERROR &&
                   std::strncmp(format, "Failed to resolve", 17) == 0) {
            keep(log->resolve_, format, args);
        } else if (std::strcmp(cls, "tcp") == 0 && std::strncmp(format, "Successfully connected", 22) == 0) {
            // FFmpeg's note (verbose) of a connection attempt that succeeded.
            log->connected_ = true;
        } else if (std::strcmp(cls, "http") == 0 && std::strncmp(format, "http_code=", 10) == 0) {
            // FFmpeg's trace of every reply's status line.
            log->lastStatus_ = va_arg(args, int);
        }
    }
};

ConnectionLog::ConnectionLog() : outer_(currentLog) {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&FfmpegLog::callback); });
    currentLog = this;
}

ConnectionLog::~ConnectionLog() { currentLog = outer_; }

FailureKind connectFailureKind(int rc, const ConnectionLog& log) {
    if (!log.tlsErrors().empty()) {
        // FFmpeg names the certificate when it refuses one; any other TLS
        // failure is a handshake that never came about.
        std::string low = log.tlsErrors();
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return low.find("certificate") != std::string::npos ? FailureKind::CertificateRefused : FailureKind::NotHttps;
    }
    if (!log.resolveError().empty()) return FailureKind::HostNotFound;
    switch (rc) {
        case AVERROR_HTTP_UNAUTHORIZED: return FailureKind::AccessRefused;
        case AVERROR_HTTP_FORBIDDEN: return FailureKind::Forbidden;
        case AVERROR_HTTP_NOT_FOUND: return FailureKind::NotFound;
        case AVERROR_HTTP_BAD_REQUEST:
        case AVERROR_HTTP_OTHER_4XX: return FailureKind::RequestRefused;
        case AVERROR_HTTP_SERVER_ERROR: return FailureKind::ServerFailed;
        case AVERROR(ECONNREFUSED): return FailureKind::ConnectionRefused;
        case AVERROR(ENETUNREACH):
        case AVERROR(EHOSTUNREACH):
        case AVERROR(ETIMEDOUT): return FailureKind::Unreachable;
        case AVERROR(ENOMEM): return FailureKind::OutOfMemory;
        case AVERROR(ENOENT): return FailureKind::NoSuchFile;
        default: break;
    }
    // FFmpeg's HTTP gives up after its eighth redirect with a plain I/O error.
    if (rc == AVERROR(EIO) && isRedirect(log.lastHttpStatus())) return FailureKind::TooManyRedirects;
    return FailureKind::Other;
}

FailureKind dataFailureKind(int rc) {
    switch (rc) {
        case AVERROR_INVALIDDATA:
        case AVERROR_DEMUXER_NOT_FOUND:
        case AVERROR_DECODER_NOT_FOUND:
        case AVERROR_STREAM_NOT_FOUND:
        case AVERROR_PATCHWELCOME:
        // FFmpeg's HTTP reports the end of a reply without a length as an I/O
        // error: a reply that ended before any audio held none.
        case AVERROR_EOF:
        case AVERROR(EIO): return FailureKind::NotAudio;
        case AVERROR(ECONNRESET):
        case AVERROR(EPIPE):
        case AVERROR(ETIMEDOUT): return FailureKind::ConnectionLost;
        case AVERROR(ENOMEM): return FailureKind::OutOfMemory;
        case AVERROR(ENOENT): return FailureKind::NoSuchFile;
        default: return FailureKind::Other;
    }
}

}  // namespace quenda::station
