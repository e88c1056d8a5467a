/*
 * Converts between UTF-8 and UTF-16 by calling each Windows converter twice, first with no buffer
 * to learn the length and then into a string of that size, and turns an error code into the
 * system's message in UTF-8.
 */
#include "win32_text.h"

#include <windows.h>

#include <climits>

namespace quenda::render {

std::wstring toUtf16(const std::string& text)
{
    // The system calls take int lengths, so input longer than INT_MAX yields an empty string, as
    // empty input does.
    if (text.empty() || text.size() > INT_MAX) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string toUtf8(const std::wstring& text)
{
    if (text.empty() || text.size() > INT_MAX) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

std::string systemMessage(unsigned long error)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // FormatMessageW allocates the text itself and returns its length, which is 0 when the code
    // has no message; LocalFree then releases that buffer.
    std::wstring message(text != nullptr ? text : L"", n);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    // A code with no message text, or one whose text is all trimmed away, gives "system error"
    // followed by the number.
    if (message.empty()) return "system error " + std::to_string(error);
    return toUtf8(message);
}

}  // namespace quenda::render
