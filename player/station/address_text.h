// Station addresses as they may be shown: on standard error, in a message box,
// in a closing note.
#pragma once

#include <string>

namespace quenda::station {

// `url` with the user information of its authority (the "user:password@" of
// http://user:password@host/) replaced by "***", so that a password given in
// a station's address is never printed.
// Header-only, so that every room that prints an address can use it.
inline std::string printableAddress(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto host = scheme + 3;
    // The authority ends at the first path, query or fragment character; an
    // '@' after that belongs to the path and is shown as it is.
    const auto end = url.find_first_of("/?#", host);
    const auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at == std::string::npos || at < host || (end != std::string::npos && at > end)) return url;
    return url.substr(0, host) + "***" + url.substr(at);
}

}  // namespace quenda::station
