// Text across the Windows API, whose names and messages are UTF-16, for a
// program that keeps all of its text in UTF-8.
#pragma once

#include <string>

namespace quenda::render {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD, as the system
// converts them.
std::wstring toUtf16(const std::string& text);
std::string toUtf8(const std::wstring& text);

// The system's own text for an error code (GetLastError), without the
// closing full stop and line break, so that it ends a line of ours.
std::string systemMessage(unsigned long error);

}  // namespace quenda::render
