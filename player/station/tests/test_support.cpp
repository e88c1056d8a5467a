/*
 * POSIX test fixtures that launch helper programs such as Icecast, openssl, PulseAudio and a D-Bus
 * session bus as child processes on loopback ports or sockets inside a TempDir, send each one's
 * output to a log file and poll until it is up. An in-process HttpServer accepts connections on
 * its own thread and reads each request's head on a worker thread. It then passes the fd, the path
 * and a per-path count to a handler, which FailingStations uses to imitate broken radio stations.
 * Other helpers build stream WAV headers, PCM ramps and tones and a chained Ogg Vorbis file, and
 * measure the frequency and level of the stereo float frames an AudioStream yields.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace quenda::test {

// Binding to port 0 (the zeroed sin_port) lets the kernel pick an unused port, which is read back
// and released so that the caller can bind it itself.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Tries a fresh connection every 50 ms until one succeeds or timeoutMs passes, using a new socket
// each round because a socket whose connect failed is not reused.
bool waitForPort(int port, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The NULL-terminated argv and envp arrays hold pointers into argv and envStore, so both must
// outlive the posix_spawnp call.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath,
                           const std::vector<std::string>& extraEnv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    // The child gets this process's environment, with the extraEnv entries appended after it.
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) envStore.push_back(e);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in the child in this order: stdin from /dev/null, stdout appended to
    // logPath (created with mode 0644 if absent), then stderr made a copy of that stdout, so both
    // streams land in one log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // pid_ is set only when the spawn succeeds, and posix_spawnp searches PATH for args[0].
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

// Checks without blocking. Once the child has exited it is reaped here and pid_ drops to -1, so
// later calls answer false at once.
bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Sends SIGTERM first, then polls 100 times 20 ms apart (about 2 s) to reap the child; a child
// still alive after that is killed by kill9().
void ChildProcess::terminate() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill9();
}

// Blocks in waitpid until the killed child is reaped, so no zombie is left, then marks it gone.
void ChildProcess::kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Looks for an executable file called name in each colon-separated PATH entry, or in /usr/bin and
// /bin when PATH is unset; for example, PATH "/a:/b" tests "/a/name" and then "/b/name".
bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

namespace {
// Whether the server on the loopback port says it is Icecast. Another test's
// server may take a port between its choice and Icecast's start, and then
// answers in Icecast's place.
bool answersAsIcecast(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[1024];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Reads until a blank line ends the reply's header, the peer closes, or 5 s pass, polling
        // 100 ms at a time; whatever has arrived by then is searched for the name.
        while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply.find("Icecast") != std::string::npos;
}
}  // namespace

// Spawns argv with the same stdio redirection as ChildProcess, then waits up to timeoutMs, polling
// every 10 ms. A child still running at that point is killed, reaped and counted as a failure, and
// only a normal exit with status 0 gives true.
bool runProgram(const std::vector<std::string>& argv, const std::string& logPath, int timeoutMs) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestCertificates::TestCertificates(const TempDir& dir) : dir_(dir) {
    // One shell script: openssl needs a handful of steps per certificate.
    const std::string script = R"(set -e
cd "$1"
ca_ext='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign'
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quenda Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout root.key -out root.pem
openssl req -newkey rsa:2048 -nodes -subj "/CN=Quenda Test Intermediate" -keyout inter.key -out inter.csr
printf '%s\n' "$ca_ext" > inter.ext
openssl x509 -req -days 2 -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -extfile inter.ext -out inter.pem
leaf() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -days 2 -in "$1.csr" -CA inter.pem -CAkey inter.key -CAcreateserial -extfile "$1.ext" \
    -out "$1.pem"
}
leaf good localhost "DNS:localhost,IP:127.0.0.1"
leaf wronghost elsewhere.invalid "DNS:elsewhere.invalid"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout self.key -out self.pem
)";
    ok_ = runProgram({"sh", "-c", script, "sh", dir.path()}, dir.file("openssl.log"));
}

// Members are initialised in declaration order, so port_ must be declared before process_, whose
// arguments use it. The shell enters root, shifts root away and execs the rest, so s_server -WWW
// serves files relative to root; for example, url("/a.wav") fetches root/a.wav. Without a
// chainFile, certFile is passed as the chain.
TlsFileServer::TlsFileServer(const std::string& root, const std::string& certFile, const std::string& keyFile,
                             const std::string& chainFile, const std::string& logPath)
    : port_(freeLoopbackPort()),
      process_({"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", root, "openssl", "s_server", "-quiet",
                "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", certFile, "-key", keyFile, "-WWW",
                "-cert_chain", chainFile.empty() ? certFile : chainFile},
               logPath) {
    // ready_ becomes true once the server accepts a loopback connection within 10 s.
    ready_ = waitForPort(port_, 10'000);
}

std::string TlsFileServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

IcecastServer::IcecastServer(Options options) : options_(std::move(options)), port_(0) {
    const std::string log = dir_.file("log");
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly on both folders. When
    // the tests run as root, the @OWNER@ value below makes Icecast change to nobody, and it must
    // still be able to write its logs there.
    mkdir(log.c_str(), 0777);
    chmod(dir_.path().c_str(), 0777);
    chmod(log.c_str(), 0777);
    const bool root = geteuid() == 0;
    const Options& o = options_;
    // The configuration template the local-radio script fills in too.
    const std::string configTemplate = readFile(QUENDA_ICECAST_TEMPLATE);
    // An empty text means the template could not be read, since readFile returns whatever it got
    // and nothing for a file it cannot open.
    if (configTemplate.empty()) throw std::runtime_error("cannot read " + std::string(QUENDA_ICECAST_TEMPLATE));
    // Makes up to five attempts, each with a newly chosen port and a freshly filled configuration;
    // resetting process_ first releases the previous attempt's ChildProcess.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        process_.reset();
        port_ = freeLoopbackPort();
        std::string config = configTemplate;
        const std::pair<std::string, std::string> values[] = {
            {"@CLIENTS@", std::to_string(o.clients)},
            {"@SOURCES@", std::to_string(o.sources)},
            {"@QUEUE_SIZE@", std::to_string(o.queueSize)},
            {"@BURST_SIZE@", std::to_string(o.burstSize)},
            {"@SOURCE_TIMEOUT@", std::to_string(o.sourceTimeoutSeconds)},
            {"@PASSWORD@", o.password},
            {"@PORT@", std::to_string(port_)},
            {"@FILESERVE@", o.fileserve ? "1" : "0"},
            {"@DIR@", dir_.path()},
            {"@OWNER@", root ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : ""},
        };
        // Every occurrence of each placeholder is replaced; for example, each @PORT@ becomes 40123
        // when port_ is 40123.
        for (const auto& [name, value] : values) {
            for (std::size_t at; (at = config.find(name)) != std::string::npos;) config.replace(at, name.size(), value);
        }
        writeFile(dir_.file("icecast.xml"), config);
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"icecast2", "-c", dir_.file("icecast.xml")}, dir_.file("icecast.out"));
        // Both checks must pass within the 20 s wait, and a false result starts the next attempt.
        ready_ = waitForPort(port_, 20'000) && answersAsIcecast(port_);
    }
}

std::string IcecastServer::sourceUrl(const std::string& mount) const {
    return "icecast://source:" + options_.password + "@127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::listenUrl(const std::string& mount) const {
    return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

// Icecast's own output followed by its error log; a file that does not exist yet contributes
// nothing.
std::string IcecastServer::diagnostics() const {
    return readFile(dir_.file("icecast.out")) + readFile(dir_.file("log/error.log"));
}

namespace {

// -n skips the default configuration, so only the modules given with -L load: first each sink
// module, then a native-protocol socket at socketPath(dir) with anonymous access, so clients need
// no cookie. The daemon stays in the foreground, never exits when idle, writes no pid file and
// uses no shared memory.
std::vector<std::string> pulseArguments(const TempDir& dir, const std::vector<std::string>& sinkModules) {
    std::vector<std::string> argv = {"pulseaudio",           "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--disable-shm=yes"};
    for (const std::string& module : sinkModules) {
        argv.push_back("-L");
        argv.push_back(module);
    }
    argv.push_back("-L");
    argv.push_back("module-native-protocol-unix auth-anonymous=1 socket=" + PulseNullSink::socketPath(dir));
    return argv;
}

}  // namespace

// HOME, XDG_RUNTIME_DIR and the Pulse paths all point into dir, so the daemon keeps its runtime
// and state files there.
PulseNullSink::PulseNullSink(const TempDir& dir, const std::vector<std::string>& sinkModules)
    : dir_(dir),
      process_(pulseArguments(dir, sinkModules), dir.file("pulse.log"),
               {"HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path(), "PULSE_RUNTIME_PATH=" + dir.file("pulse-run"),
                "PULSE_STATE_PATH=" + dir.file("pulse-state")}) {}

// Polls every 5 ms for up to 10 s until the socket file exists. The loop also stops if the daemon
// exits, and the answer is whether the daemon is still running.
bool PulseNullSink::waitReady() {
    const std::string socket = socketPath(dir_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(socket.c_str(), F_OK) != 0 && process_.running()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return process_.running();
}

std::string PulseNullSink::log() const { return readFile(dir_.file("pulse.log")); }

// address_ is used in process_'s initializer, so it must be declared before process_. dbus-daemon
// is given its listening address directly and stays in the foreground.
DbusSession::DbusSession(const TempDir& dir)
    : dir_(dir),
      address_("unix:path=" + dir.file("bus.socket")),
      process_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
               dir.file("dbus.log")) {}

namespace {

// Whether something accepts connections on the Unix socket at `path`. The
// file alone says nothing: the bus binds before it listens, and a bus that
// ended before it may have left its file behind in the same folder.
bool acceptsConnections(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Uses the same polling as PulseNullSink::waitReady, but waits for a real connection rather than
// for the file alone.
bool DbusSession::waitReady() {
    const std::string socket = dir_.file("bus.socket");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acceptsConnections(socket) && process_.running()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return process_.running();
}

std::string DbusSession::log() const { return readFile(dir_.file("dbus.log")); }

// Binds to a kernel-chosen loopback port (port 0) with a backlog of 16, then reads back the
// number. The accept thread starts last, after every field it reads is set, and a bind or listen
// failure throws before any thread exists.
HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0) {
        throw std::runtime_error("test HTTP server cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Setting stopping_ makes the accept loop and every reader leave within one 50 ms poll, and
// handlers can watch it through Request. The acceptor is joined first so that no worker is added
// while workers_ is walked.
HttpServer::~HttpServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& w : workers_) w.join();
    close(listenFd_);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Counts are kept per exact path string; a path never requested reads as 0, since operator[]
// inserts it.
int HttpServer::connections(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return counts_[path];
}

// The 50 ms poll timeout is what lets the loop notice stopping_. Each accepted connection gets its
// own worker thread, which is added under mutex_.
void HttpServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Reads until the header's blank line, the peer closing, an error or a stop. The path is the
// second word of the request line, so "GET /noise HTTP/1.0" gives "/noise".
void HttpServer::serve(int fd) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        // A client that speaks TLS to this plain server (its first byte opens
        // a handshake record) gets what plain web servers send: a 400, and
        // the end of the connection.
        if (request[0] == '\x16') {
            send(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                     "<html><body>Bad Request</body></html>\n");
            shutdown(fd, SHUT_WR);
            close(fd);
            return;
        }
    }
    std::string path;
    std::istringstream line(request);
    std::string method;
    line >> method >> path;
    int index = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // index is the number of earlier requests for the same path, 0 for the first, so a handler
        // can answer a repeated request differently.
        index = counts_[path]++;
    }
    // A request with no path is counted under the empty string but gets no handler call.
    if (!path.empty()) handler_(Request{fd, path, index, stopping_, request});
    // Shutting down the write side before close ends the reply with an orderly end of stream after
    // the handler's bytes.
    shutdown(fd, SHUT_WR);
    close(fd);
}

// Loops over partial sends until all size bytes are out. MSG_NOSIGNAL turns a closed peer into a
// false result instead of SIGPIPE, and any error or zero-byte send also gives false.
bool HttpServer::send(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sleeps in 10 ms steps and checks stopping before each one, so a stop cuts the wait short; 25 ms,
// for example, takes three steps (30 ms). Gives false when a stop came and true when the full time
// passed.
bool HttpServer::pause(const std::atomic<bool>& stopping, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (stopping) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping;
}

namespace {
// Writes little-endian, as WAV and the PCM below use: put16(0x1234) appends 0x34 then 0x12, and
// put32 writes its low half first.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}
}  // namespace

namespace {
// A RIFF/WAVE header with sizes that say "unknown" (a live stream).
std::string streamWavHeader(std::uint16_t format, int bits, int rate, int channels)
{
    // The header is 44 bytes long. For 44100 Hz stereo 16-bit audio, the byte rate is 44100·2·2 =
    // 176400 and a frame block is 4 bytes.
    const int bytes = bits / 8;
    std::string h = "RIFF";
    put32(h, 0xffffffffu);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, format);
    put16(h, static_cast<std::uint16_t>(channels));
    put32(h, static_cast<std::uint32_t>(rate));
    put32(h, static_cast<std::uint32_t>(rate * channels * bytes));
    put16(h, static_cast<std::uint16_t>(channels * bytes));
    put16(h, static_cast<std::uint16_t>(bits));
    h += "data";
    put32(h, 0xffffffffu);
    return h;
}
}  // namespace

std::string wavHeader(int rate, int channels) { return streamWavHeader(1, 16, rate, channels); }

std::string floatWavHeader(int rate, int channels) { return streamWavHeader(3, 32, rate, channels); }  // IEEE float

// std::system runs the command through the shell; the result is true only when it reports status
// 0.
bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// Pulls until the stream reports its end with a negative count or limit passes, then reads the
// bytes as interleaved stereo 32-bit floats in native byte order.
std::vector<float> pullToEnd(AudioStream& stream, std::chrono::milliseconds limit, std::size_t pieceBytes)
{
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(pieceBytes);
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        const std::int32_t n = stream.pull(piece.data(), static_cast<std::uint32_t>(piece.size()));
        if (n < 0) break;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
    }
    // Keeps whole 8-byte frames only: 20 bytes, for example, give 2 frames (4 floats), and the
    // last 4 bytes are dropped.
    std::vector<float> frames(bytes.size() / 8 * 2);
    std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
    return frames;
}

namespace {
// The Ogg page checksum: CRC-32 with polynomial 0x04c11db7, no reflection,
// initial value 0, over the page with its checksum field zeroed.
std::uint32_t oggCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte enters the top of the register and is shifted out one bit at a time, most
        // significant first.
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// ffmpeg makes one second of a 440 Hz stereo Vorbis tone at rate, and the serial offset gives the
// two files of a chain different stream serial numbers. An empty string means ffmpeg failed.
std::string vorbisTone(const TempDir& dir, const std::string& name, int rate, int serial) {
    const std::string path = dir.file(name);
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                                std::to_string(rate) + ":duration=1 -ac 2 -c:a libvorbis -serial_offset " +
                                std::to_string(serial) + " " + path;
    return runCommand(command) ? readFile(path) : std::string();
}
}  // namespace

// Joins two Vorbis files into one chained Ogg stream in which the second file's identification
// header claims claimedRate, though its audio was encoded at secondRate. An empty string comes
// back if either file fails or the second does not start with an identification page.
std::string chainedOggVorbis(const TempDir& dir, int firstRate, int secondRate, std::uint32_t claimedRate) {
    const std::string first = vorbisTone(dir, "first.ogg", firstRate, 100);
    std::string second = vorbisTone(dir, "second.ogg", secondRate, 200);
    if (first.empty() || second.size() < 64 || second.compare(0, 4, "OggS") != 0) return {};
    // The first page holds the identification header alone: "\x01vorbis",
    // version (4 bytes), channels (1), then the rate (4, little-endian).
    auto* page = reinterpret_cast<std::uint8_t*>(second.data());
    // A page has a 27-byte fixed header whose last byte is the segment count, then one length byte
    // per segment, then the body. For example, one 30-byte segment puts the packet at byte 28 and
    // ends the page at byte 58.
    const std::size_t segments = page[26];
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    const std::size_t packet = 27 + segments;
    if (second.compare(packet, 7, "\x01vorbis") != 0) return {};
    // The rate field starts 12 bytes into the packet and is written little-endian.
    for (int i = 0; i < 4; ++i) page[packet + 12 + i] = static_cast<std::uint8_t>(claimedRate >> (8 * i));
    // The checksum field at bytes 22–25 must be zero while the new checksum is computed over the
    // whole page; the result is then stored little-endian in its place.
    std::memset(page + 22, 0, 4);
    const std::uint32_t crc = oggCrc(page, packet + body);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return first + second;
}

// On Linux ru_maxrss is in kilobytes, hence the factor 1024.
std::size_t peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The first field of /proc/self/statm is the total program size in pages; a failed read leaves 0.
std::size_t addressSpaceBytes() {
    std::size_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Frame n carries n's low 16 bits on the left, their complement on the right and silence on any
// further channel. For example, n = 70000 gives 4464 and 61071, so a frame's place can be read
// back from either side.
std::string rampPcm(std::int64_t first, std::int64_t count, int channels) {
    std::string s;
    s.reserve(static_cast<std::size_t>(count * channels * 2));
    for (std::int64_t n = first; n < first + count; ++n) {
        const auto v = static_cast<std::uint16_t>(n & 0xffff);
        put16(s, v);
        if (channels >= 2) put16(s, static_cast<std::uint16_t>(~v));
        for (int c = 2; c < channels; ++c) put16(s, 0);
    }
    return s;
}

// Maps a left-channel float back to the ramp index, taking 1/32768 as the scale: -0.5, for
// example, rounds to -16384, which as unsigned is 49152.
int rampIndex(float left) {
    const auto sample = static_cast<std::int16_t>(std::lround(left * 32768.0f));
    return static_cast<std::uint16_t>(sample);
}

// Sample n is amplitude·sin(2π·frequency·n/rate), scaled to 16 bits and repeated on every channel.
// Starting a piece at first = previous first + previous count continues the wave without a phase
// jump.
std::string tonePcm(int rate, int channels, double frequency, double amplitude, std::int64_t first,
                    std::int64_t count) {
    std::string s;
    for (std::int64_t n = first; n < first + count; ++n) {
        const double x = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate);
        const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0));
        for (int c = 0; c < channels; ++c) put16(s, static_cast<std::uint16_t>(v));
    }
    return s;
}

// Counts rising crossings (negative to non-negative) on one channel of interleaved stereo frames
// and divides the cycles between the first and last crossing by the frames they span. For example,
// 11 crossings spanning 1002 frames at 44100 Hz give 10·44100/1002 ≈ 440.1 Hz; fewer than two
// crossings give 0.
double zeroCrossingFrequency(const std::vector<float>& frames, int channel, double rate) {
    const std::size_t count = frames.size() / 2;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (frames[2 * (i - 1) + channel] < 0 && frames[2 * i + channel] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

// Takes the root of the mean square on one channel of stereo frames. No frames gives 0, and a sine
// of amplitude 0.5 gives about 0.354.
double rmsLevel(const std::vector<float>& frames, int channel) {
    const std::size_t count = frames.size() / 2;
    if (count == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(frames[2 * i + channel]) * frames[2 * i + channel];
    return std::sqrt(sum / static_cast<double>(count));
}

namespace {

// The failing stations' server. Paths:
//   /locked         401 whatever the credentials
//   /gone           404
//   /page           a station's web page (text/html)
//   /loop-a, -b     302 to each other
//   /quiet          an audio reply's headers, then nothing
//   /silent         accepts and never answers
//   /noise          noise bytes as audio/mpeg
//   /gone.pls       a station link whose only entry is /gone
//   /tone.wav       2 s of a 440 Hz tone as a live stream (no length)
void serveFailingStation(const HttpServer::Request& r, int port) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    if (r.path == "/locked") {
        HttpServer::send(r.fd, "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"listeners\"\r\n"
                               "Content-Type: text/plain\r\n\r\nwrong password\n");
    } else if (r.path == "/page") {
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                               "<!DOCTYPE html>\n<html><head><title>Radio Test - listen live</title></head>"
                               "<body><h1>Radio Test</h1><p>Press play to listen.</p></body></html>\n");
    } else if (r.path == "/loop-a" || r.path == "/loop-b") {
        // The Location values are relative, so each redirect stays on this server, and the two
        // paths send the client back and forth without end.
        HttpServer::send(r.fd, std::string("HTTP/1.0 302 Found\r\nLocation: ") +
                                   (r.path == "/loop-a" ? "/loop-b" : "/loop-a") + "\r\n\r\n");
    } else if (r.path == "/quiet") {
        // If even the headers cannot be sent, the client is gone and there is nothing to hold
        // open. Otherwise the connection stays open for up to 120 s or until the server stops.
        if (!HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Quiet FM\r\n\r\n")) {
            return;
        }
        HttpServer::pause(r.stopping, 120'000);
    } else if (r.path == "/silent") {
        HttpServer::pause(r.stopping, 120'000);
    } else if (r.path == "/noise") {
        // A fixed seed makes the 256 KiB of noise the same on every run; each byte is the top 8
        // bits of the next generator state.
        std::string noise(256 * 1024, '\0');
        std::uint32_t x = 12345;
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + noise);
    } else if (r.path == "/gone.pls") {
        // The playlist entry is absolute, so it is built from self, this server's own address.
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\n\r\n[playlist]\nNumberOfEntries=1\n"
                               "File1=" + self + "/gone\nTitle1=Gone\nLength1=-1\nVersion=2\n");
    } else if (r.path == "/tone.wav") {
        // 2 × 44100 frames make the 2 s of tone at half amplitude, and the reply has no
        // Content-Length.
        HttpServer::send(r.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n" + wavHeader(44100, 2) +
                                   tonePcm(44100, 2, 440.0, 0.5, 0, 2 * 44100));
    } else {
        HttpServer::send(r.fd, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot here\n");
    }
}

std::string withUserInfo(const std::string& scheme, const std::string& userInfo, const std::string& rest) {
    return scheme + "://" + userInfo + rest;
}

}  // namespace

// The handler asks server_ for its port at request time, after server_ is fully built. deadPort_
// is a port that was free when chosen and that nothing here listens on.
FailingStations::FailingStations()
    : server_([this](const HttpServer::Request& r) { serveFailingStation(r, server_.port()); }),
      deadPort_(freeLoopbackPort()) {}

// Each entry pairs a URL with the FailureKind expected for it. "unknown host" uses the reserved
// .invalid name, which never resolves, and "https to a plain server" meets HttpServer's 400 reply
// to a TLS handshake. slowOnes adds the two cases that fail only after a timeout, since their
// server side just holds the connection.
std::vector<FailingStation> FailingStations::all(const std::string& userInfo, bool slowOnes) const {
    using station::FailureKind;
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    std::vector<FailingStation> stations = {
        {"dead host", withUserInfo("http", userInfo, "127.0.0.1:" + std::to_string(deadPort_) + "/live"),
         FailureKind::ConnectionRefused},
        {"unknown host", withUserInfo("http", userInfo, "radio.invalid/live"), FailureKind::HostNotFound},
        {"wrong password", withUserInfo("http", userInfo, host + "/locked"), FailureKind::AccessRefused},
        {"moved away", withUserInfo("http", userInfo, host + "/gone"), FailureKind::NotFound},
        {"web page", withUserInfo("http", userInfo, host + "/page"), FailureKind::WebPage},
        {"redirect loop", withUserInfo("http", userInfo, host + "/loop-a"), FailureKind::TooManyRedirects},
        {"https to a plain server", withUserInfo("https", userInfo, host + "/live"), FailureKind::NotHttps},
        {"noise", withUserInfo("http", userInfo, host + "/noise"), FailureKind::NotAudio},
        {"link to a dead stream", withUserInfo("http", userInfo, host + "/gone.pls"),
         FailureKind::PlaylistNothingPlays},
    };
    if (slowOnes) {
        stations.push_back({"headers, then nothing", withUserInfo("http", userInfo, host + "/quiet"),
                            FailureKind::HeadersThenNothing});
        stations.push_back({"no answer", withUserInfo("http", userInfo, host + "/silent"), FailureKind::NoAnswer});
    }
    return stations;
}

// A station that plays: the 2 s tone served as a live WAV stream.
std::string FailingStations::playable(const std::string& userInfo) const {
    return withUserInfo("http", userInfo, "127.0.0.1:" + std::to_string(server_.port()) + "/tone.wav");
}

}  // namespace quenda::test
