// Addresses as station links and HLS master playlists name them: an entry may
// be a whole address or one relative to the playlist's own address
// ("listen/stream.mp3", "/live", "//cdn.example/a.m3u8"), which is resolved
// against it as a browser resolves a link (RFC 3986, section 5). Whatever an
// entry says, only an http or https address may come out.
#pragma once

#include <string>
#include <string_view>

namespace quenda::station {

// `reference` resolved against `base` (the playlist's address after its
// redirects). Empty when no http or https address comes out: another scheme
// (file:, ftp:, pipe:), a relative reference without a web base, an empty one,
// or text that no address holds (blank space, control bytes, a backslash of
// a Windows path). A whole http or https reference is returned as it is.
std::string resolveWebAddress(std::string_view base, std::string_view reference);

}  // namespace quenda::station
