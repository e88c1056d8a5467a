// Windows: names are taken as Windows takes them (GetFullPathNameW), so that
// the reserved device names (NUL, CON, COM1...) and \\.\ paths are written
// through like any other device or pipe; regular files are built under a
// temporary name in their folder and moved onto the final name with
// MoveFileExW, replacing what was there.
#include "output_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "win32_text.h"

namespace quenda::render {

namespace {

// WriteFile counts in 32 bits.
constexpr std::uint64_t kMaxWrite = 1u << 30;
// Temporary names tried before giving up: a clash is already unlikely.
constexpr int kTempAttempts = 100;

[[noreturn]] void Fail(const std::string& what, const std::string& name, DWORD error)
{
    throw WriteError(what + " " + name + ": " + systemMessage(error));
}

// The folder part of a name as the user wrote it, for messages.
std::string FolderOf(const std::string& name)
{
    const std::size_t slash = name.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return name.substr(0, slash == 0 ? 1 : slash);
}

// The absolute form Windows resolves a name to, and the offset of its last
// part (npos when it ends with a separator, or names a device).
std::wstring FullPath(const std::wstring& name, std::size_t& lastPart, DWORD& error)
{
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        wchar_t* part = nullptr;
        const DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), &part);
        if (n == 0) {
            error = GetLastError();
            return {};
        }
        if (n < full.size()) {
            lastPart = part == nullptr ? std::wstring::npos : static_cast<std::size_t>(part - full.data());
            return std::wstring(full.data(), n);
        }
        full.resize(n);
    }
}

// Whether a full path is in the device namespace: what the reserved names
// resolve to, and how pipes and ports are named.
bool IsDevicePath(const std::wstring& full) { return full.rfind(L"\\\\.\\", 0) == 0; }

// A short name that fits wherever the final one fits, made unique by the
// system: CREATE_NEW fails rather than open what is there.
HANDLE CreateTemporary(const std::wstring& folder, std::wstring& path, DWORD& error)
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{GetCurrentProcessId()} << 32);
    static const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::wstring suffix;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            suffix += kLetters[(seed >> 33) % 62];
        }
        path = folder + L".quenda-render-" + suffix;
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    path.clear();
    return INVALID_HANDLE_VALUE;
}

}  // namespace

struct OutputFile::Native {
    std::wstring final;  // the regular file to replace; empty for a stream
    std::wstring temp;   // the temporary file while it exists; empty for a stream
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool ownsHandle = false;

    // Also when the constructor fails after opening.
    ~Native()
    {
        if (ownsHandle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        if (!temp.empty()) DeleteFileW(temp.c_str());
    }

    // Opens a device or pipe to write through it, as it is.
    void openThrough(const std::wstring& path, const std::string& name)
    {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) Fail("cannot open", name, GetLastError());
        ownsHandle = true;
    }
};

const char* OutputFile::help()
{
    return "  a file, new or existing: written under a temporary name beside it and moved\n"
           "    onto it only when complete;\n"
           "  -: standard output;\n"
           "  a device (NUL, CON, COM1, \\\\.\\pipe\\NAME...): written through, never replaced.\n";
}

OutputFile::OutputFile(const std::string& output) : name_(output), native_(std::make_unique<Native>())
{
    Native& n = *native_;
    const auto fail = [&output](const std::string& what, DWORD error) { Fail(what, output, error); };
    if (output.empty()) throw WriteError("the output's name is empty");
    if (output == "-") {
        name_ = "standard output";
        const int fd = _fileno(stdout);
        n.handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        if (n.handle == INVALID_HANDLE_VALUE || n.handle == nullptr) {
            throw WriteError("standard output is closed; redirect it or name a file");
        }
        // A WAV file's bytes would only garble a console window. (NUL is a
        // character device too, but has no console mode.)
        DWORD mode = 0;
        if (GetFileType(n.handle) == FILE_TYPE_CHAR && GetConsoleMode(n.handle, &mode)) {
            throw WriteError("standard output is a console; redirect it or name a file");
        }
        // The bytes go out with WriteFile; the C runtime's stream is put in
        // binary mode too, so that nothing it writes is given CR LF line ends.
        std::fflush(stdout);
        _setmode(fd, _O_BINARY);
        return;
    }

    const std::wstring wide = toUtf16(output);
    std::size_t lastPart = std::wstring::npos;
    DWORD error = 0;
    const std::wstring full = FullPath(wide, lastPart, error);
    if (full.empty()) fail("cannot name", error);
    if (IsDevicePath(full)) {
        n.openThrough(full, output);
        return;
    }

    // What is there: opened for no access at all, which any file, folder or
    // device allows, and which follows links as a write would.
    const HANDLE there = CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (there != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const DWORD type = GetFileType(there);
        const bool gotInfo = type == FILE_TYPE_DISK && GetFileInformationByHandle(there, &info) != 0;
        error = GetLastError();
        CloseHandle(there);
        if (type != FILE_TYPE_DISK) {
            n.openThrough(full, output);
            return;
        }
        if (!gotInfo) fail("cannot look at", error);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            fail("cannot write a file over the folder", ERROR_ACCESS_DENIED);
        }
        // Windows keeps a read-only file from being replaced; say so now
        // rather than after the render.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) fail("cannot replace", ERROR_ACCESS_DENIED);
    } else {
        error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) fail("cannot look at", error);
    }

    // A regular file, new or existing: its folder must be there. (A name that
    // ends with a separator names a folder, which is not there.)
    if (lastPart == std::wstring::npos) fail("no folder " + FolderOf(output) + " for", ERROR_PATH_NOT_FOUND);
    const std::wstring folder = full.substr(0, lastPart);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail("no folder " + FolderOf(output) + " for", GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        fail(FolderOf(output) + " is not a folder, for", ERROR_DIRECTORY);
    }

    n.handle = CreateTemporary(folder, n.temp, error);
    if (n.handle == INVALID_HANDLE_VALUE) fail("cannot create a file in " + FolderOf(output) + " for", error);
    n.ownsHandle = true;
    n.final = full;
}

OutputFile::~OutputFile() = default;

bool OutputFile::seekable() const { return !native_->temp.empty(); }

void OutputFile::append(const void* data, std::uint64_t bytes)
{
    if (seekable()) {
        writeAt(appended_, data, bytes);
        appended_ += bytes;
        return;
    }
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        DWORD written = 0;
        if (!WriteFile(native_->handle, p, static_cast<DWORD>(std::min(bytes, kMaxWrite)), &written, nullptr)) {
            Fail("cannot write", name_, GetLastError());
        }
        if (written == 0) Fail("cannot write", name_, ERROR_DISK_FULL);
        p += written;
        bytes -= written;
        appended_ += written;
    }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::uint64_t bytes)
{
    if (!seekable()) Fail("cannot go back in", name_, ERROR_SEEK_ON_DEVICE);
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        // On a handle opened for synchronous use, the offset places the write.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(native_->handle, p, static_cast<DWORD>(std::min(bytes, kMaxWrite)), &written, &at)) {
            Fail("cannot write", name_, GetLastError());
        }
        if (written == 0) Fail("cannot write", name_, ERROR_DISK_FULL);
        p += written;
        offset += written;
        bytes -= written;
    }
}

void OutputFile::commit()
{
    Native& n = *native_;
    if (!seekable()) {
        if (n.ownsHandle) {
            const HANDLE handle = n.handle;
            n.handle = INVALID_HANDLE_VALUE;
            if (!CloseHandle(handle)) Fail("cannot write", name_, GetLastError());
        }
        return;
    }
    if (!FlushFileBuffers(n.handle)) Fail("cannot write", name_, GetLastError());
    const HANDLE handle = n.handle;
    n.handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) Fail("cannot write", name_, GetLastError());
    if (!MoveFileExW(n.temp.c_str(), n.final.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Fail("cannot move the finished file onto", name_, GetLastError());
    }
    n.temp.clear();
}

}  // namespace quenda::render
