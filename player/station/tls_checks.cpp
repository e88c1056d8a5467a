#include "station/tls_checks.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quenda::station {
namespace {

// TLS errors kept for one open.
constexpr std::size_t kMaxTlsErrorBytes = 1024;

thread_local TlsErrorCapture* currentCapture = nullptr;

}  // namespace

// FFmpeg's log goes nowhere but into the capture of the thread that logs, and
// only TLS errors: the library's other messages would reach the terminal of a
// desktop program.
struct TlsLog {
    static void callback(void* object, int level, const char* format, va_list args) {
        TlsErrorCapture* capture = currentCapture;
        if (capture == nullptr || object == nullptr || level > AV_LOG_ERROR) return;
        const AVClass* cls = *static_cast<const AVClass* const*>(object);
        if (cls == nullptr || cls->item_name == nullptr || std::strcmp(cls->item_name(object), "tls") != 0) return;
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty() || capture->text_.size() + text.size() > kMaxTlsErrorBytes) return;
        if (!capture->text_.empty()) capture->text_ += "; ";
        capture->text_ += text;
    }
};

TlsErrorCapture::TlsErrorCapture() : outer_(currentCapture) {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&TlsLog::callback); });
    currentCapture = this;
}

TlsErrorCapture::~TlsErrorCapture() { currentCapture = outer_; }

AVDictionary* tlsOptions(const TlsSettings& tls) {
    AVDictionary* dict = nullptr;
    if (av_dict_set(&dict, "tls_verify", "1", 0) < 0 ||
        (!tls.caFile.empty() && av_dict_set(&dict, "ca_file", tls.caFile.c_str(), 0) < 0)) {
        av_dict_free(&dict);
    }
    return dict;
}

}  // namespace quenda::station
