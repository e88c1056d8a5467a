// Where quenda-render writes, decided from OUTPUT before any work is done:
//
//  - a regular file, new or existing, or a symlink to one (even a dangling
//    one): built under a short temporary name in the final file's folder and
//    renamed onto it only once complete, so a symlink stays in place and a
//    render that fails leaves the old file, or none, under the name;
//  - "-": standard output;
//  - anything else that exists (a device node, a FIFO, a socket): written
//    through from its start, never replaced or removed.
//
// A folder, or a name whose folder does not exist, is refused at once.
#pragma once

#include <cstdint>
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
    // output). Opening a FIFO waits for its reader. Throws WriteError.
    explicit OutputFile(const std::string& output);
    // Removes the temporary file unless commit() succeeded; closes what it opened.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the output may be written out of order: a file being built,
    // whose header can be completed at the end. Streams are written once, in order.
    bool seekable() const { return !temp_.empty(); }

    // Writes after everything appended so far. Throws WriteError.
    void append(const void* data, std::uint64_t bytes);
    // Writes at `offset`; only when seekable(). Throws WriteError.
    void writeAt(std::uint64_t offset, const void* data, std::uint64_t bytes);

    // A file: flushes it to disk and renames it onto its final name. A stream:
    // closes it (standard output stays open). Throws WriteError.
    void commit();

    // OUTPUT as the user named it, for messages.
    const std::string& name() const { return name_; }

private:
    [[noreturn]] void fail(const std::string& what, int error) const;
    void openThrough(const std::string& path);

    std::string name_;
    std::string final_;  // the regular file to replace; empty for a stream
    std::string temp_;   // the temporary file while it exists; empty for a stream
    int fd_ = -1;
    bool ownsFd_ = false;
    std::uint64_t appended_ = 0;
};

}  // namespace quenda::render
