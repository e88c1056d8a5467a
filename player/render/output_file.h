// Where quenda-render writes, decided from OUTPUT before any work is done:
//
//  - a regular file, new or existing: built under a short temporary name in
//    the final file's folder and moved onto it only once complete, so a
//    render that fails leaves the old file, or none, under the name;
//  - "-": standard output, as raw bytes;
//  - a device or another node that exists and is not a file: written through
//    from its start, never replaced or removed.
//
// A folder, or a name whose folder does not exist, is refused at once. Each
// system's form of these rules (symlinks, FIFOs and sockets on Linux; NUL,
// CON and pipes on Windows) is in output_file_posix.cpp and
// output_file_win32.cpp. Names are UTF-8 on every system.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenda::render {

// Output that cannot be opened or written: what failed, the name and the
// system's reason.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    // Resolves OUTPUT and opens it (a temporary file, the node, or standard
    // output). Throws WriteError.
    explicit OutputFile(const std::string& output);
    // Removes the temporary file unless commit() succeeded; closes what it opened.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the output may be written out of order: a file being built,
    // whose header can be completed at the end. Streams are written once, in order.
    bool seekable() const;

    // Writes after everything appended so far. Throws WriteError.
    void append(const void* data, std::uint64_t bytes);
    // Writes at `offset`; only when seekable(). Throws WriteError.
    void writeAt(std::uint64_t offset, const void* data, std::uint64_t bytes);

    // A file: flushes it to disk and moves it onto its final name. A stream:
    // closes it (standard output stays open). Throws WriteError.
    void commit();

    // OUTPUT as the user named it, for messages.
    const std::string& name() const { return name_; }

    // The forms OUTPUT takes on this system, as --help lists them.
    static const char* help();

private:
    // The open output in the system's own terms.
    struct Native;

    std::string name_;
    std::unique_ptr<Native> native_;
    std::uint64_t appended_ = 0;
};

}  // namespace quenda::render
