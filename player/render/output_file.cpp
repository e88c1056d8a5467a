/*
 * Opens the place a render goes and writes to it: standard output, an existing node that is not a
 * regular file (written through as it is), or a regular file built under a hidden temporary name
 * in its final folder. The constructor follows symlinks by hand with lstat and readlink, so a
 * dangling link yields the path to create. It then either opens the node or creates the temporary
 * file and records both names. commit must come last: it flushes, closes and renames the temporary
 * file, and the destructor unlinks that file whenever commit did not clear it.
 */
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quenda::render {

namespace {

// The same limit the kernel puts on resolving one name.
constexpr int kMaxLinks = 40;

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".", so the result can always be passed to
// stat.
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "a/b/" gives an empty string, which the constructor refuses as a folder.
std::string LastPart(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OutputFile::OutputFile(const std::string& output) : name_(output)
{
    if (output.empty()) throw WriteError("the output's name is empty");
    if (output == "-") {
        name_ = "standard output";
        // A WAV file's bytes would only garble a terminal.
        if (::isatty(STDOUT_FILENO) == 1) throw WriteError("standard output is a terminal; redirect it or name a file");
        fd_ = STDOUT_FILENO;
        return;
    }

    // Follow symlinks by hand, so that a dangling one names the file to create.
    std::string path = output;
    struct stat st {};
    bool exists = false;
    // Each pass stops at a missing name or a non-link, or else replaces path with the link's
    // target; hops makes a loop of links fail with ELOOP after kMaxLinks.
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) == 0) {
            exists = true;
        } else if (errno == ENOENT) {
            break;
        } else {
            fail("cannot look at", errno);
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == kMaxLinks) fail("cannot follow", ELOOP);
        // A link's st_size is its target's length; when it is reported as 0, the buffer falls back
        // to PATH_MAX.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0) fail("cannot follow", n < 0 ? errno : ENOENT);
        const std::string to(target.data(), static_cast<std::size_t>(n));
        // A relative target is taken from the link's folder: link "out/a.wav" pointing to "b.wav"
        // gives "out/b.wav".
        path = (to.front() == '/' || path.find('/') == std::string::npos) ? to : FolderOf(path) + "/" + to;
        // Reset so that a dangling target ends the loop as a new file rather than keeping the
        // link's own stat.
        exists = false;
    }

    if (exists && S_ISDIR(st.st_mode)) fail("cannot write a file over the folder", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        openThrough(path);
        return;
    }

    // A regular file, new or existing: its folder must be there and take the name.
    const std::string folder = FolderOf(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) fail("no folder " + folder + " for", errno);
    if (!S_ISDIR(dir.st_mode)) fail(folder + " is not a folder, for", ENOTDIR);
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (LastPart(path).empty()) fail("cannot write a file over the folder", EISDIR);
    // pathconf returns -1 when there is no limit or it is unknown, and the length check is then
    // skipped.
    if (nameMax > 0 && LastPart(path).size() > static_cast<std::size_t>(nameMax)) fail("cannot name", ENAMETOOLONG);

    // A short hidden name that fits wherever the final one fits.
    std::string pattern = folder + "/.quenda-render-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    // The temporary file is in the same folder, so the final rename stays on one file system.
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a file in " + folder + " for", errno);
    ownsFd_ = true;
    temp_ = temp.data();
    final_ = path;
    // The replaced file's mode, or a plain new file's; not mkstemp's private one.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is restored at once; a mask of 022 gives
        // 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

void OutputFile::openThrough(const std::string& path)
{
    // No O_CREAT, no O_TRUNC: the node is used as it is.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    // A signal while a FIFO waits for its reader: nothing has been done yet.
    if (fd_ < 0 && errno == EINTR) fail("interrupted while waiting to open", EINTR);
    if (fd_ < 0 && errno == ENXIO) {
        // A socket cannot be opened; a stream socket can be connected to.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) fail("cannot connect to", ENAMETOOLONG);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("cannot connect to", errno);
        ownsFd_ = true;
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail("cannot connect to", errno);
        }
        return;
    }
    if (fd_ < 0) fail("cannot open", errno);
    ownsFd_ = true;
}

OutputFile::~OutputFile()
{
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::fail(const std::string& what, int error) const
{
    throw WriteError(what + " " + name_ + ": " + std::strerror(error));
}

void OutputFile::append(const void* data, std::uint64_t bytes)
{
    if (seekable()) {
        // A file's end is tracked in appended_ and written with pwrite, so writeAt calls for the
        // header do not move it.
        writeAt(appended_, data, bytes);
        appended_ += bytes;
        return;
    }
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was taken and
        // retries on EINTR; a count of zero is reported as ENOSPC.
        const ssize_t n = ::write(fd_, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        if (n == 0) fail("cannot write", ENOSPC);
        p += n;
        bytes -= static_cast<std::uint64_t>(n);
        appended_ += static_cast<std::uint64_t>(n);
    }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::uint64_t bytes)
{
    if (!seekable()) fail("cannot go back in", ESPIPE);
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd_, p, bytes, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", errno);
        }
        if (n == 0) fail("cannot write", ENOSPC);
        p += n;
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::uint64_t>(n);
    }
}

void OutputFile::commit()
{
    if (!seekable()) {
        if (ownsFd_) {
            const int fd = fd_;
            // fd_ is cleared before close so that the destructor does not close it again if close
            // throws.
            fd_ = -1;
            if (::close(fd) != 0) fail("cannot write", errno);
        }
        return;
    }
    if (::fsync(fd_) != 0) fail("cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot write", errno);
    // temp_ is cleared only after rename succeeds, so if any step throws, the destructor removes
    // the temporary file and the old file keeps its name.
    if (std::rename(temp_.c_str(), final_.c_str()) != 0) fail("cannot rename the finished file onto", errno);
    temp_.clear();
}

}  // namespace quenda::render
