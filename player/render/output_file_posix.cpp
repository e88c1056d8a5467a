// Linux and other POSIX systems: regular files are found by following
// symlinks by hand (a dangling one names the file to create), replaced with
// rename(), and keep their mode; device nodes, FIFOs and sockets are written
// through.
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

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string LastPart(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void Fail(const std::string& what, const std::string& name, int error)
{
    throw WriteError(what + " " + name + ": " + std::strerror(error));
}

}  // namespace

struct OutputFile::Native {
    std::string final;  // the regular file to replace; empty for a stream
    std::string temp;   // the temporary file while it exists; empty for a stream
    int fd = -1;
    bool ownsFd = false;

    // Also when the constructor fails after opening.
    ~Native()
    {
        if (ownsFd && fd >= 0) ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
    }

    // Opens an existing node that is not a regular file, to write through it.
    void openThrough(const std::string& path, const std::string& name);
};

void OutputFile::Native::openThrough(const std::string& path, const std::string& name)
{
    const auto fail = [&name](const std::string& what, int error) { Fail(what, name, error); };
    // No O_CREAT, no O_TRUNC: the node is used as it is.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    // A signal while a FIFO waits for its reader: nothing has been done yet.
    if (fd < 0 && errno == EINTR) fail("interrupted while waiting to open", EINTR);
    if (fd < 0 && errno == ENXIO) {
        // A socket cannot be opened; a stream socket can be connected to.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) fail("cannot connect to", ENAMETOOLONG);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("cannot connect to", errno);
        ownsFd = true;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail("cannot connect to", errno);
        }
        return;
    }
    if (fd < 0) fail("cannot open", errno);
    ownsFd = true;
}

const char* OutputFile::help()
{
    return "  a file, new or existing, or a symlink to one: written under a temporary name\n"
           "    beside it and renamed onto it only when complete (a symlink stays in place);\n"
           "  -: standard output;\n"
           "  an existing device, FIFO or socket: written through, never replaced.\n";
}

OutputFile::OutputFile(const std::string& output) : name_(output), native_(std::make_unique<Native>())
{
    Native& n = *native_;
    const auto fail = [&output](const std::string& what, int error) { Fail(what, output, error); };
    if (output.empty()) throw WriteError("the output's name is empty");
    if (output == "-") {
        name_ = "standard output";
        // A WAV file's bytes would only garble a terminal.
        if (::isatty(STDOUT_FILENO) == 1) throw WriteError("standard output is a terminal; redirect it or name a file");
        n.fd = STDOUT_FILENO;
        return;
    }

    // Follow symlinks by hand, so that a dangling one names the file to create.
    std::string path = output;
    struct stat st {};
    bool exists = false;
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
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0) fail("cannot follow", n < 0 ? errno : ENOENT);
        const std::string to(target.data(), static_cast<std::size_t>(n));
        path = (to.front() == '/' || path.find('/') == std::string::npos) ? to : FolderOf(path) + "/" + to;
        exists = false;
    }

    if (exists && S_ISDIR(st.st_mode)) fail("cannot write a file over the folder", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        n.openThrough(path, output);
        return;
    }

    // A regular file, new or existing: its folder must be there and take the name.
    const std::string folder = FolderOf(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) fail("no folder " + folder + " for", errno);
    if (!S_ISDIR(dir.st_mode)) fail(folder + " is not a folder, for", ENOTDIR);
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (LastPart(path).empty()) fail("cannot write a file over the folder", EISDIR);
    if (nameMax > 0 && LastPart(path).size() > static_cast<std::size_t>(nameMax)) fail("cannot name", ENAMETOOLONG);

    // A short hidden name that fits wherever the final one fits.
    std::string pattern = folder + "/.quenda-render-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    n.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (n.fd < 0) fail("cannot create a file in " + folder + " for", errno);
    n.ownsFd = true;
    n.temp = temp.data();
    n.final = path;
    // The replaced file's mode, or a plain new file's; not mkstemp's private one.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(n.fd, mode);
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
        const ssize_t n = ::write(native_->fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write", name_, errno);
        }
        if (n == 0) Fail("cannot write", name_, ENOSPC);
        p += n;
        bytes -= static_cast<std::uint64_t>(n);
        appended_ += static_cast<std::uint64_t>(n);
    }
}

void OutputFile::writeAt(std::uint64_t offset, const void* data, std::uint64_t bytes)
{
    if (!seekable()) Fail("cannot go back in", name_, ESPIPE);
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(native_->fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write", name_, errno);
        }
        if (n == 0) Fail("cannot write", name_, ENOSPC);
        p += n;
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::uint64_t>(n);
    }
}

void OutputFile::commit()
{
    Native& n = *native_;
    if (!seekable()) {
        if (n.ownsFd) {
            const int fd = n.fd;
            n.fd = -1;
            if (::close(fd) != 0) Fail("cannot write", name_, errno);
        }
        return;
    }
    if (::fsync(n.fd) != 0) Fail("cannot write", name_, errno);
    const int fd = n.fd;
    n.fd = -1;
    if (::close(fd) != 0) Fail("cannot write", name_, errno);
    if (std::rename(n.temp.c_str(), n.final.c_str()) != 0) {
        Fail("cannot rename the finished file onto", name_, errno);
    }
    n.temp.clear();
}

}  // namespace quenda::render
