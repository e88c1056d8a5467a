/*
 * Builds FFmpeg options that turn on certificate checks, naming a CA file only when one is set.
 */
#include "station/tls_checks.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace quenda::station {

AVDictionary* tlsOptions(const TlsSettings& tls) {
    AVDictionary* dict = nullptr;
    if (av_dict_set(&dict, "tls_verify", "1", 0) < 0 ||
        (!tls.caFile.empty() && av_dict_set(&dict, "ca_file", tls.caFile.c_str(), 0) < 0)) {
        // Freeing also nulls `dict`, so a failed set returns null rather than partial options.
        av_dict_free(&dict);
    }
    return dict;
}

}  // namespace quenda::station
