// Station addresses as they may be shown: on standard error, in a message box,
// in a closing note.
#pragma once

#include <string>

namespace quenda::platform {

// `url` with the user information of its authority (the "user:password@" of
// http://user:password@host/) replaced by "***", so that a password given in
// a station's address is never printed.
std::string printableAddress(const std::string& url);

}  // namespace quenda::platform
