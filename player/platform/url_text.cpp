/*
 * Hides the user information in an address: it takes the authority after "://" and, if an '@' lies
 * in it, replaces everything before the last '@' with "***"; an address lacking either comes back
 * unchanged.
 */
#include "platform/url_text.h"

namespace quenda::platform {

std::string redactedUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authority = scheme + 3;
    const auto end = url.find_first_of("/?#", authority);
    // With no '/', '?' or '#' after the host, npos as the length takes the rest of the address.
    const std::string_view host = url.substr(authority, end == std::string_view::npos ? end : end - authority);
    const auto at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(authority + at));
}

}  // namespace quenda::platform
