// Addresses as they may be shown: in messages and on standard error.
#pragma once

#include <string>
#include <string_view>

namespace quenda::platform {

// `url` with the user information before the host (a user name and password)
// replaced by "***": "http://***@host/path".
std::string redactedUrl(std::string_view url);

}  // namespace quenda::platform
