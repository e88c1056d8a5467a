/*
 * Turns a system answer into text for the reasons the player shows. A fixed table gives the audio
 * client's codes, and a few others, a name and a description; any other code is looked up in the
 * system's message table and converted to UTF-8. describeHresult tries the table first, so a
 * listed code never reaches the system lookup, and both forms start with the value in hexadecimal.
 */
#include "output/wasapi/hresult_text.h"

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <string_view>

namespace quenda::output::wasapi {
namespace {

// One row of the table: the code, its name as spelled in source, and the words shown for it.
struct Known {
    HRESULT hr;
    const char* name;
    const char* words;
};
// The macro turns its first argument into a string, so QUENDA_CODE(E_NOTFOUND, "no such device")
// becomes {E_NOTFOUND, "E_NOTFOUND", "no such device"} and a row's name cannot drift from its
// constant.
#define QUENDA_CODE(code, words) {code, #code, words}
constexpr Known kKnown[] = {
    QUENDA_CODE(AUDCLNT_E_NOT_INITIALIZED, "the stream is not initialised"),
    QUENDA_CODE(AUDCLNT_E_ALREADY_INITIALIZED, "the stream is already initialised"),
    QUENDA_CODE(AUDCLNT_E_WRONG_ENDPOINT_TYPE, "the endpoint is not an output"),
    QUENDA_CODE(AUDCLNT_E_DEVICE_INVALIDATED, "the device was unplugged, disabled or its format changed"),
    QUENDA_CODE(AUDCLNT_E_NOT_STOPPED, "the stream is still running"),
    QUENDA_CODE(AUDCLNT_E_BUFFER_TOO_LARGE, "more frames asked for than the buffer has room for"),
    QUENDA_CODE(AUDCLNT_E_OUT_OF_ORDER, "buffer calls out of order"),
    QUENDA_CODE(AUDCLNT_E_UNSUPPORTED_FORMAT, "the device does not take this format in exclusive mode"),
    QUENDA_CODE(AUDCLNT_E_INVALID_SIZE, "invalid buffer size"),
    QUENDA_CODE(AUDCLNT_E_DEVICE_IN_USE, "the device is in use by another program"),
    QUENDA_CODE(AUDCLNT_E_BUFFER_OPERATION_PENDING, "a buffer operation is pending"),
    QUENDA_CODE(AUDCLNT_E_THREAD_NOT_REGISTERED, "the thread is not registered"),
    QUENDA_CODE(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, "the device's settings do not allow exclusive mode"),
    QUENDA_CODE(AUDCLNT_E_ENDPOINT_CREATE_FAILED, "the device's driver could not open it"),
    QUENDA_CODE(AUDCLNT_E_SERVICE_NOT_RUNNING, "the Windows audio service is not running"),
    QUENDA_CODE(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, "the stream is not event-driven"),
    QUENDA_CODE(AUDCLNT_E_EXCLUSIVE_MODE_ONLY, "the device plays in exclusive mode only"),
    QUENDA_CODE(AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL, "an event-driven exclusive buffer must last one period"),
    QUENDA_CODE(AUDCLNT_E_EVENTHANDLE_NOT_SET, "no event set for an event-driven stream"),
    QUENDA_CODE(AUDCLNT_E_INCORRECT_BUFFER_SIZE, "incorrect buffer size"),
    QUENDA_CODE(AUDCLNT_E_BUFFER_SIZE_ERROR, "buffer duration out of range"),
    QUENDA_CODE(AUDCLNT_E_CPUUSAGE_EXCEEDED, "the audio engine ran out of processor time"),
    QUENDA_CODE(AUDCLNT_E_BUFFER_ERROR, "the device buffer could not be had"),
    QUENDA_CODE(AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, "the buffer size is not aligned to what the device needs"),
    QUENDA_CODE(AUDCLNT_E_INVALID_DEVICE_PERIOD, "the device does not take that period"),
    QUENDA_CODE(AUDCLNT_E_RESOURCES_INVALIDATED, "the stream's resources were taken back"),
    QUENDA_CODE(E_NOTFOUND, "no such device"),
    QUENDA_CODE(REGDB_E_CLASSNOTREG, "the class is not registered"),
};
#undef QUENDA_CODE

std::string systemWords(HRESULT hr) {
    // A Win32 error wrapped in an HRESULT is in the table under its own number.
    const DWORD message = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the argument, hence the cast of &text. The returned length leaves out the
    // terminating null, and language 0 lets the system choose.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        message, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words;
    // A length of zero means no message was found, so words stays empty and becomes "no
    // description" below.
    if (length > 0) {
        // The first call, with no output buffer, only measures the UTF-8 size; the second writes
        // into the string sized to it. Passing an explicit length keeps any null out of the
        // result.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        words.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), words.data(), bytes, nullptr, nullptr);
    }
    // The buffer came from FormatMessageW's own allocation, so it goes back through LocalFree;
    // text stays null when nothing was allocated.
    if (text != nullptr) LocalFree(text);
    // The system's sentences end in a full stop and a line break.
    while (!words.empty() && std::string_view("\r\n .").find(words.back()) != std::string_view::npos) words.pop_back();
    return words.empty() ? "no description" : words;
}

}  // namespace

std::string describeHresult(HRESULT hr) {
    // The cast to unsigned long prints a failure code, whose high bit is set, as eight hex digits
    // rather than a negative number; 16 characters hold "0x", those digits and the null.
    char value[16];
    std::snprintf(value, sizeof value, "0x%08lX", static_cast<unsigned long>(hr));
    for (const Known& known : kKnown)
        if (known.hr == hr) return std::string(known.name) + " (" + value + "): " + known.words;
    // A code missing from the table gets no name, only "0x........: " and the system's words.
    return std::string(value) + ": " + systemWords(hr);
}

}  // namespace quenda::output::wasapi
