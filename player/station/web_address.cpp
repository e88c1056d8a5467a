#include "station/web_address.h"

#include <algorithm>
#include <cctype>

namespace quenda::station {
namespace {

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The scheme of an address ("http" in "http://a/"), or empty when it has
// none: a scheme starts with a letter and ends at a colon that comes before
// any '/', '?' or '#'.
std::string_view schemeOf(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
    const std::string_view scheme = text.substr(0, colon);
    return std::all_of(scheme.begin(), scheme.end(), isSchemeChar) ? scheme : std::string_view{};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isWebScheme(std::string_view scheme) { return equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https"); }

// Text an address may hold: printable ASCII and UTF-8, no blank space, and no
// backslash (a Windows path's, which browsers would read as a slash).
bool addressText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
    });
}

// The parts of a whole address: "scheme://authority" and the rest from the
// path on, without its fragment.
struct WebAddress {
    std::string_view origin;  // "http://host:8000"
    std::string_view path;    // "/dir/list.pls", possibly empty
    std::string_view query;   // "?a=1", possibly empty
};

bool splitWebAddress(std::string_view text, WebAddress& out) {
    const std::string_view scheme = schemeOf(text);
    if (!isWebScheme(scheme) || text.substr(scheme.size(), 3) != "://") return false;
    text = text.substr(0, text.find('#'));
    const auto pathStart = text.find_first_of("/?", scheme.size() + 3);
    out.origin = text.substr(0, pathStart);
    if (out.origin.size() == scheme.size() + 3) return false;  // no host
    const std::string_view rest = pathStart == std::string_view::npos ? std::string_view{} : text.substr(pathStart);
    const auto queryStart = rest.find('?');
    out.path = rest.substr(0, queryStart);
    out.query = queryStart == std::string_view::npos ? std::string_view{} : rest.substr(queryStart);
    return true;
}

// Removes the "." and ".." segments of a path (RFC 3986, 5.2.4): "/a/b/../c"
// becomes "/a/c", and no ".." climbs above the root.
std::string withoutDotSegments(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            const auto next = path.find('/', 1);
            const std::string_view segment = path.substr(0, next);
            out += segment;
            path.remove_prefix(segment.size());
        }
    }
    return out;
}

}  // namespace

std::string resolveWebAddress(std::string_view base, std::string_view reference) {
    if (reference.empty() || !addressText(reference)) return {};
    if (const std::string_view scheme = schemeOf(reference); !scheme.empty()) {
        // A whole address: only the web's, and only with a host.
        WebAddress whole;
        return splitWebAddress(reference, whole) ? std::string(reference) : std::string();
    }
    WebAddress from;
    if (!splitWebAddress(base, from)) return {};
    if (reference.starts_with("//")) {
        // Another host, by the base's scheme.
        const std::string address = std::string(schemeOf(base)) + ":" + std::string(reference);
        WebAddress whole;
        return splitWebAddress(address, whole) ? address : std::string();
    }
    const auto pathEnd = reference.find_first_of("?#");
    const std::string_view path = reference.substr(0, pathEnd);
    const std::string_view rest = pathEnd == std::string_view::npos ? std::string_view{} : reference.substr(pathEnd);
    std::string merged;
    if (path.empty()) {
        // "?b=2" or "#part": the base's path, with its query unless a new one is given.
        merged = std::string(from.path) + (rest.starts_with('?') ? "" : std::string(from.query));
        if (merged.empty() || merged.front() != '/') merged.insert(0, "/");
        return std::string(from.origin) + merged + std::string(rest);
    }
    if (path.front() == '/') {
        merged = withoutDotSegments(path);
    } else {
        // Beside the base's last segment; a base without a path stands at the root.
        const auto lastSlash = from.path.rfind('/');
        const std::string directory =
            lastSlash == std::string_view::npos ? "/" : std::string(from.path.substr(0, lastSlash + 1));
        merged = withoutDotSegments(directory + std::string(path));
    }
    if (merged.empty() || merged.front() != '/') merged.insert(0, "/");
    return std::string(from.origin) + merged + std::string(rest);
}

}  // namespace quenda::station
