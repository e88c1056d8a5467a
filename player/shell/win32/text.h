// UTF-8, the shell's texts, to UTF-16, the Windows controls' texts, and back.
#pragma once

#include <string>
#include <string_view>

namespace quenda::shell::win32 {

// Exact for valid UTF-8 (every text the shell hands a face is).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace quenda::shell::win32
