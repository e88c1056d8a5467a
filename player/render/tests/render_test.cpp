// quenda-render as a user runs it: over a WAV file, over the same signal
// served by a real Icecast server, and with inputs and outputs it must refuse.
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <spawn.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/sinc_kernel.h"
#include "pipeline_support.h"
#include "station/address_text.h"
#include "station/open_failure.h"
#include "test_support.h"

extern char** environ;

namespace quenda::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFrames = 132300;  // 3 s at 44.1 kHz

using test::IcecastServer;
using test::readFile;
using test::TempDir;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; its exit status (or 128 + signal).
int Shell(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A WAV of 16-bit pink noise, whose decoded frames are the sample values / 32768.
void MakeInput(const std::string& path)
{
    ASSERT_EQ(Shell("ffmpeg -loglevel error -y -f lavfi -i anoisesrc=d=3:c=pink:r=44100:a=0.3:seed=7 -ac 2 "
                    "-ar 44100 -c:a pcm_s16le " + Quote(path)),
              0);
}

struct Render {
    int status;
    std::string errors;
};

Render RunRender(const TempDir& dir, const std::string& args, const std::string& prefix = "")
{
    const std::string err = dir.file("stderr.txt");
    const int status = Shell(prefix + Quote(QUENDA_RENDER) + " " + args + " 2> " + Quote(err));
    return {status, readFile(err)};
}

std::uint32_t U32(const std::string& s, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Checks the header of a rendered file (RIFF; a JUNK chunk that keeps room for
// RF64's sizes; IEEE float stereo at 88.2 kHz; fact; data) and returns its samples.
std::vector<float> ReadRendered(const std::string& path)
{
    constexpr std::size_t kHeader = 94;
    const std::string wav = readFile(path);
    EXPECT_GE(wav.size(), kHeader);
    if (wav.size() < kHeader) return {};
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(U32(wav, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEJUNK");
    EXPECT_EQ(U32(wav, 16), 28u);
    EXPECT_EQ(wav.substr(48, 4), "fmt ");
    EXPECT_EQ(U32(wav, 56) & 0xffff, 3u);  // IEEE float
    EXPECT_EQ(U32(wav, 56) >> 16, 2u);     // stereo
    EXPECT_EQ(U32(wav, 60), 88200u);       // twice the input's rate
    EXPECT_EQ(U32(wav, 68) >> 16, 32u);    // bits
    EXPECT_EQ(wav.substr(74, 4), "fact");
    EXPECT_EQ(U32(wav, 82), (wav.size() - kHeader) / 8);  // frames
    EXPECT_EQ(wav.substr(86, 4), "data");
    EXPECT_EQ(U32(wav, 90), wav.size() - kHeader);
    std::vector<float> frames((wav.size() - kHeader) / 4);
    std::memcpy(frames.data(), wav.data() + kHeader, frames.size() * 4);
    return frames;
}

// Whether the low-pass filter's ringing has died away at output frame i:
// both samples zero or subnormal.
bool Decayed(const std::vector<float>& samples, std::size_t frame)
{
    auto still = [](float x) { return std::fpclassify(x) == FP_ZERO || std::fpclassify(x) == FP_SUBNORMAL; };
    return still(samples[2 * frame]) && still(samples[2 * frame + 1]);
}

// A rendered file against the played block the chain computes: the same up to
// the two frames of the last input frame (`lastFrames` output frames), then
// the ringing that follows them, which goes on up to the block's last frame
// that has not decayed and no further.
void ExpectBlockWithRinging(const std::vector<float>& out, const std::vector<float>& block, std::size_t lastFrames)
{
    ASSERT_GT(out.size() / 2, lastFrames) << "the ringing after the last input frame is missing";
    ASSERT_LE(out.size(), block.size());
    EXPECT_EQ(std::memcmp(out.data(), block.data(), out.size() * 4), 0) << "the file is not the chain's output";
    const std::size_t frames = out.size() / 2;
    EXPECT_FALSE(Decayed(out, frames - 1)) << "the file ends with decayed frames";
    std::size_t sound = 0;
    for (std::size_t f = lastFrames; f < frames; ++f) sound += Decayed(out, f) ? 0 : 1;
    EXPECT_GT(sound, 10u) << "hardly any ringing kept";
    for (std::size_t f = frames; f < block.size() / 2; ++f) {
        if (!Decayed(block, f)) {
            ADD_FAILURE() << "ringing cut at frame " << frames << ": frame " << f << " has not decayed";
            break;
        }
    }
}

// The frames of a 16-bit stereo WAV as the decoder gives them.
std::vector<float> DecodeInput(const std::string& path)
{
    const std::string wav = readFile(path);
    const std::size_t data = wav.find("data") + 8;
    std::vector<float> out((wav.size() - data) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, wav.data() + data + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

// 3 s of input make one block; the file holds its output up to the two frames
// of the last input frame and the ringing after them, exactly as the chain
// computes it with N = 256.
TEST(RenderTest, RendersWavFileThroughTheChain)
{
    TempDir dir;
    MakeInput(dir.file("in.wav"));
    const Render r = RunRender(dir, Quote(dir.file("in.wav")) + " " + Quote(dir.file("out.wav")));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find(": 1 block,"), std::string::npos) << r.errors;

    const std::vector<float> input = DecodeInput(dir.file("in.wav"));
    ASSERT_EQ(static_cast<std::int64_t>(input.size()), 2 * kFrames);
    const std::vector<float> out = ReadRendered(dir.file("out.wav"));
    std::vector<double> kernel(513);
    BuildSincKernel(256, kernel.data());
    ExpectBlockWithRinging(out, ReferenceBlock(input, 0, kernel), 2 * (kOverlapFrames + kFrames));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "in.wav" || name == "out.wav" || name == "stderr.txt") << name << " left behind";
    }
}

// A 16-bit stereo WAV of the given frames, sizes filled in.
std::string PcmWav(const std::vector<std::int16_t>& samples)
{
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string wav = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(44100) +
                      u32(44100 * 4) + u16(4) + u16(16) + "data" + u32(bytes);
    wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
    return wav;
}

// One input frame: the file is the block's silent head, the frame's two output
// frames, and the low-pass filter's ringing after them until it has died away.
TEST(RenderTest, OneFrameEndsWithTheDecayedRinging)
{
    TempDir dir;
    test::writeFile(dir.file("in.wav"), PcmWav({16384, -16384}));
    const Render r = RunRender(dir, Quote(dir.file("in.wav")) + " " + Quote(dir.file("out.wav")));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::vector<float> input = {0.5f, -0.5f};
    std::vector<double> kernel(513);
    BuildSincKernel(256, kernel.data());
    ExpectBlockWithRinging(ReadRendered(dir.file("out.wav")), ReferenceBlock(input, 0, kernel),
                           2 * (kOverlapFrames + 1));
}

std::string Status(int port)
{
    const std::string out = "/tmp/quenda-render-status-" + std::to_string(port);
    Shell("curl -s -m 2 http://127.0.0.1:" + std::to_string(port) + "/status-json.xsl > " + out);
    std::string s = readFile(out);
    std::remove(out.c_str());
    return s;
}

template <class Condition>
bool Within(int seconds, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The same signal, encoded losslessly and served by Icecast, renders to the
// same file as the WAV itself. The server bursts everything it holds to a new
// listener, so the renderer gets the stream from its first frame; it ends
// when the source leaves and the server closes the stream.
TEST(RenderTest, IcecastStreamRendersLikeTheFile)
{
    if (Shell("command -v icecast2 >/dev/null && command -v curl >/dev/null") != 0) {
        GTEST_SKIP() << "icecast2 or curl missing";
    }
    TempDir dir;
    MakeInput(dir.file("in.wav"));
    // The server holds the whole stream for a listener and bursts all of it at once.
    IcecastServer::Options options;
    options.clients = 4;
    options.sources = 2;
    options.queueSize = 8388608;
    options.burstSize = 8388608;
    options.sourceTimeoutSeconds = 30;
    options.password = "pw";
    IcecastServer icecast(options);
    ASSERT_TRUE(icecast.ready()) << "no Icecast: " << icecast.diagnostics();
    const int port = icecast.port();

    // The source: the whole signal as Ogg FLAC, sent at once over a source
    // connection that stays open until the renderer has listened a while, so
    // the server bursts all of it and then closes the stream.
    ASSERT_EQ(Shell("ffmpeg -loglevel error -y -i " + Quote(dir.file("in.wav")) + " -c:a flac -f ogg " +
                    Quote(dir.file("in.ogg"))),
              0);
    const std::string ogg = readFile(dir.file("in.ogg"));
    const int source = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(connect(source, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string put = "PUT /test.ogg HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic c291cmNlOnB3\r\n"
                            "Content-Type: application/ogg\r\nIce-Public: 0\r\n\r\n";
    ASSERT_EQ(send(source, put.data(), put.size(), MSG_NOSIGNAL), static_cast<ssize_t>(put.size()));
    char reply[256] = {};
    ASSERT_GT(recv(source, reply, sizeof reply - 1, 0), 0);
    ASSERT_NE(std::string(reply).find(" 200"), std::string::npos) << reply;
    ASSERT_EQ(send(source, ogg.data(), ogg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ogg.size()));
    ASSERT_TRUE(Within(20, [&] { return Status(port).find("\"listeners\":0") != std::string::npos; }))
        << "no source";

    std::thread closer([&] {
        Within(60, [&] { return Status(port).find("\"listeners\":1") != std::string::npos; });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        close(source);  // the source leaves, and the server ends the stream
    });
    // A live station that drops is reconnected to, so the render ends at the
    // signal's length rather than when the source leaves.
    const std::string mount = icecast.listenUrl("/test.ogg");
    const Render fromStream =
        RunRender(dir, "--duration 3 " + Quote(mount) + " " + Quote(dir.file("stream.wav")));
    closer.join();
    ASSERT_EQ(fromStream.status, 0) << fromStream.errors;
    const Render fromFile = RunRender(dir, Quote(dir.file("in.wav")) + " " + Quote(dir.file("file.wav")));
    ASSERT_EQ(fromFile.status, 0) << fromFile.errors;
    const std::string a = readFile(dir.file("file.wav"));
    EXPECT_GT(a.size(), 94 + 16 * static_cast<std::size_t>(kOverlapFrames + kFrames));
    EXPECT_TRUE(a == readFile(dir.file("stream.wav"))) << "the stream's render differs from the file's";
}

struct RefusalCase {
    const char* name;
    std::string args;    // with IN, OUT and DIR standing for the paths
    std::string prefix;  // shell commands before the renderer
    int status;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal is one line on standard error and a non-zero status, and no
// file is left behind, complete-looking or not.
TEST_P(RefusalTest, FailsClearlyAndLeavesNoFile)
{
    TempDir dir;
    MakeInput(dir.file("in.wav"));
    std::ofstream(dir.file("junk.wav")) << std::string(100000, 'x');
    auto expand = [&](std::string s) {
        for (const auto& [key, value] : {std::pair{std::string("IN"), Quote(dir.file("in.wav"))},
                                         std::pair{std::string("JUNK"), Quote(dir.file("junk.wav"))},
                                         std::pair{std::string("OUT"), Quote(dir.file("out.wav"))},
                                         std::pair{std::string("DIR"), Quote(dir.path())}}) {
            for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
        }
        return s;
    };
    const Render r = RunRender(dir, expand(GetParam().args), expand(GetParam().prefix));
    EXPECT_EQ(r.status, GetParam().status) << r.errors;
    EXPECT_EQ(r.errors.rfind("quenda-render: ", 0), 0u) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "in.wav" || name == "junk.wav" || name == "stderr.txt") << name << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusalTest,
    ::testing::Values(RefusalCase{"MissingInput", "DIR/none.wav OUT", "", 1},
                      RefusalCase{"UndecodableInput", "JUNK OUT", "", 1},
                      RefusalCase{"HalfLengthNotOffered", "--half-length 300 IN OUT", "", 2},
                      RefusalCase{"DurationNotANumber", "--duration 2x IN OUT", "", 2},
                      RefusalCase{"DurationZero", "--duration=0 IN OUT", "", 2},
                      RefusalCase{"UnknownOption", "--loud IN OUT", "", 2},
                      RefusalCase{"OutputMissing", "IN", "", 2},
                      RefusalCase{"OutputFolderMissing", "IN DIR/no/out.wav", "", 1},
                      // A file size limit stands in for a full disk: writes fail with EFBIG.
                      RefusalCase{"DiskFull", "IN OUT", "ulimit -f 200; ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A disk that is full before the header is written: the temporary file goes
// too. With a size limit of 0 no file could take the message, so it and the
// status go through a pipe. SIGXFSZ is ignored before the program starts, as a
// sanitizer's runtime may write before main() ignores it.
TEST(Render, DiskFullAtTheHeaderLeavesNoFile)
{
    TempDir dir;
    MakeInput(dir.file("in.wav"));
    Shell("( ulimit -f 0; trap '' XFSZ; " + Quote(QUENDA_RENDER) + " " + Quote(dir.file("in.wav")) + " " +
          Quote(dir.file("out.wav")) + " 2>&1 >/dev/null; echo \"status $?\" ) | cat > " + Quote(dir.file("log.txt")));
    const std::string log = readFile(dir.file("log.txt"));
    EXPECT_EQ(log.rfind("quenda-render: ", 0), 0u) << log;
    EXPECT_NE(log.find("\nstatus 1\n"), std::string::npos) << log;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "in.wav" || name == "log.txt") << name << " left behind";
    }
}

// --help lists every option and the exit codes; --version prints one line;
// both end at once with status 0, whatever else is given.
TEST(RenderTest, HelpAndVersion)
{
    TempDir dir;
    const std::string out = dir.file("stdout.txt");
    ASSERT_EQ(Shell(Quote(QUENDA_RENDER) + " --help > " + Quote(out)), 0);
    const std::string help = readFile(out);
    for (const char* word : {"--half-length N", "--duration SECONDS", "--version", "--help", "INPUT OUTPUT",
                             "standard output", "RF64", "SIGINT", "0 done, 1 failed, 2 usage"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word << " missing from:\n" << help;
    }
    ASSERT_EQ(Shell(Quote(QUENDA_RENDER) + " --version in.wav > " + Quote(out)), 0);
    const std::string version = readFile(out);
    EXPECT_EQ(version.rfind("quenda-render ", 0), 0u) << version;
    EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1) << version;
}

// --- Where the file goes ---

constexpr std::size_t kHeaderBytes = 94;

// What sox made of a WAV it read: the samples it counted.
std::int64_t SoxSamplesRead(const std::string& report)
{
    const std::size_t at = report.find("Samples read:");
    if (at == std::string::npos) return -1;
    return std::atoll(report.c_str() + at + std::strlen("Samples read:"));
}

struct OutputCase {
    const char* name;
    std::string setup;   // shell commands run in the test's folder first; exit 77 skips
    std::string input;   // INPUT, a name in the folder
    std::string output;  // OUTPUT as given
    // The command around the render, run in the folder; RENDER stands for it
    // (with its standard error caught), and the command's status must be its.
    std::string around;
    int status;
    // Checks the folder afterwards.
    std::function<void(const TempDir& dir, const std::string& errors)> check;
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class OutputTest : public ::testing::TestWithParam<OutputCase> {};

// A plain render of the input into a file, made once, for the streams to compare with.
const std::string& Reference()
{
    static TempDir dir;
    static std::string reference;
    if (reference.empty()) {
        MakeInput(dir.file("in.wav"));
        const Render r = RunRender(dir, Quote(dir.file("in.wav")) + " " + Quote(dir.file("ref.wav")));
        EXPECT_EQ(r.status, 0) << r.errors;
        reference = readFile(dir.file("ref.wav"));
    }
    return reference;
}

// Every kind of OUTPUT gets the same audio, and nothing that is not a regular
// file (or a symlink to one) is replaced: nodes, FIFOs and folders stay what
// they were. No temporary file is ever left.
TEST_P(OutputTest, WritesWhereItIsTold)
{
    const OutputCase& c = GetParam();
    TempDir dir;
    MakeInput(dir.file("in.wav"));
    if (!c.setup.empty()) {
        const int setup = Shell("cd " + Quote(dir.path()) + " && { " + c.setup + "; }");
        if (setup == 77) GTEST_SKIP() << c.name << " needs to make device nodes (root)";
        ASSERT_EQ(setup, 0) << c.setup;
    }
    const std::string render =
        Quote(QUENDA_RENDER) + " " + Quote(c.input) + " " + Quote(c.output) + " 2> " + Quote(dir.file("stderr.txt"));
    std::string command = c.around.empty() ? std::string("RENDER") : c.around;
    command.replace(command.find("RENDER"), 6, render);
    const int status = Shell("cd " + Quote(dir.path()) + " && { " + command + "; }");
    const std::string errors = readFile(dir.file("stderr.txt"));
    EXPECT_EQ(status, c.status) << errors;
    c.check(dir, errors);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".quenda-render", 0), std::string::npos)
            << entry.path() << " left behind";
    }
}

// The reference's audio behind a header whose sizes mark an unknown length,
// as a stream gets it, and sox read all of it.
void ExpectStream(const std::string& wav, const std::string& soxReport)
{
    const std::string& reference = Reference();
    ASSERT_GE(reference.size(), kHeaderBytes);
    ASSERT_GE(wav.size(), kHeaderBytes);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(U32(wav, 4), 0xFFFFFFFFu);
    EXPECT_EQ(wav.substr(86, 4), "data");
    EXPECT_EQ(U32(wav, 90), 0xFFFFFFFFu);
    EXPECT_EQ(wav.substr(12, kHeaderBytes - 12 - 8), reference.substr(12, kHeaderBytes - 12 - 8).replace(70, 4, "\xff\xff\xff\xff"))
        << "the format differs from a file's";
    EXPECT_TRUE(wav.compare(kHeaderBytes, std::string::npos, reference, kHeaderBytes) == 0)
        << "the stream's audio differs from the file's";
    EXPECT_EQ(SoxSamplesRead(soxReport), static_cast<std::int64_t>((reference.size() - kHeaderBytes) / 4))
        << soxReport;
}

// A complete rendered file: its header agrees with its length, which reaches
// past the last input frame.
void ExpectRendered(const std::string& path)
{
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_GT(ReadRendered(path).size(), 4 * static_cast<std::size_t>(kOverlapFrames + kFrames)) << path;
}

void ExpectCharacterDevice(const std::string& path, unsigned major, unsigned minor)
{
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " was replaced";
    EXPECT_EQ(st.st_rdev, makedev(major, minor));
}

const std::string kLongName = std::string(251, 'n') + ".wav";  // 255 bytes, the longest name a folder takes

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputTest,
    ::testing::Values(
        OutputCase{"NewFile", "", "in.wav", "out.wav", "", 0,
                   [](const TempDir& d, const std::string&) {
                       ExpectRendered(d.file("out.wav"));
                   }},
        OutputCase{"ExistingFileKeepsItsMode", "printf old > out.wav && chmod 640 out.wav", "in.wav", "out.wav",
                   "", 0,
                   [](const TempDir& d, const std::string&) {
                       ExpectRendered(d.file("out.wav"));
                       EXPECT_EQ(fs::status(d.file("out.wav")).permissions() & fs::perms::all,
                                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
                   }},
        OutputCase{"SymlinkStaysAndItsTargetIsReplaced", "printf old > target.wav && ln -s target.wav link.wav",
                   "in.wav", "link.wav", "", 0,
                   [](const TempDir& d, const std::string&) {
                       ASSERT_TRUE(fs::is_symlink(d.file("link.wav")));
                       EXPECT_EQ(fs::read_symlink(d.file("link.wav")), "target.wav");
                       ExpectRendered(d.file("target.wav"));
                   }},
        OutputCase{"DanglingSymlinkMakesItsTarget", "mkdir sub && ln -s sub/new.wav link.wav", "in.wav",
                   "link.wav", "", 0,
                   [](const TempDir& d, const std::string&) {
                       ASSERT_TRUE(fs::is_symlink(d.file("link.wav")));
                       ExpectRendered(d.file("sub/new.wav"));
                   }},
        OutputCase{"LongestNameFits", "", "in.wav", kLongName, "", 0,
                   [](const TempDir& d, const std::string&) {
                       ExpectRendered(d.file(kLongName));
                   }},
        // The system's null device, made inside the test's folder.
        OutputCase{"DeviceNodeIsWrittenThrough", "mknod null c 1 3 || exit 77", "in.wav", "null", "", 0,
                   [](const TempDir& d, const std::string&) {
                       ExpectCharacterDevice(d.file("null"), 1, 3);
                   }},
        OutputCase{"FifoFeedsItsReader", "mkfifo fifo", "in.wav", "fifo",
                   "{ tee fromfifo.wav < fifo | sox -t wav - -n stat 2> sox.txt; } & RENDER; s=$?; wait; exit $s", 0,
                   [](const TempDir& d, const std::string&) {
                       EXPECT_TRUE(fs::is_fifo(d.file("fifo")));
                       ExpectStream(readFile(d.file("fromfifo.wav")), readFile(d.file("sox.txt")));
                   }},
        OutputCase{"DashIsStandardOutput", "", "in.wav", "-",
                   "{ RENDER; echo $? > status; } | tee piped.wav | sox -t wav - -n stat 2> sox.txt; "
                   "exit $(cat status)",
                   0,
                   [](const TempDir& d, const std::string&) {
                       EXPECT_FALSE(fs::exists(d.file("-")));
                       ExpectStream(readFile(d.file("piped.wav")), readFile(d.file("sox.txt")));
                   }},
        // The refusals come before any work: the input, which does not exist,
        // is never looked at.
        OutputCase{"FolderIsRefused", "mkdir out.wav", "none.wav", "out.wav", "", 1,
                   [](const TempDir& d, const std::string& errors) {
                       EXPECT_NE(errors.find("folder out.wav"), std::string::npos) << errors;
                       EXPECT_TRUE(fs::is_empty(d.file("out.wav")));
                   }},
        OutputCase{"MissingFolderIsRefused", "", "none.wav", "no/out.wav", "", 1,
                   [](const TempDir& d, const std::string& errors) {
                       EXPECT_NE(errors.find("no folder no for no/out.wav"), std::string::npos) << errors;
                       EXPECT_FALSE(fs::exists(d.file("no")));
                   }},
        // The system's full device: every write fails with ENOSPC.
        OutputCase{"FullDeviceFailsWithTheReason", "mknod full c 1 7 || exit 77", "in.wav", "full", "", 1,
                   [](const TempDir& d, const std::string& errors) {
                       EXPECT_NE(errors.find("cannot write full: No space left on device"), std::string::npos)
                           << errors;
                       EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
                       ExpectCharacterDevice(d.file("full"), 1, 7);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Recording a live station ---

// quenda-render started in the background with its standard error in a file;
// killed at destruction unless it has been waited for.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& errorsPath)
    {
        std::vector<std::string> all = {QUENDA_RENDER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int number) { ::kill(pid_, number); }
    // Its exit status (or 128 + signal).
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// A station that never ends: ffmpeg sends a 440 Hz tone to Icecast at its real pace.
class LiveStationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("icecast2") || !test::haveProgram("curl")) {
            GTEST_SKIP() << "icecast2 or curl missing";
        }
        icecast_ = std::make_unique<IcecastServer>();
        ASSERT_TRUE(icecast_->ready()) << "no Icecast: " << icecast_->diagnostics();
        feeder_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "sine=f=440:r=44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k",
                                     "-content_type", "audio/mpeg", "-f", "mp3", icecast_->sourceUrl("/live.mp3")},
            dir_.file("ffmpeg.log"));
        ASSERT_TRUE(Within(20, [&] { return Status(icecast_->port()).find("\"listeners\":0") != std::string::npos; }))
            << "the station is not on the air: " << readFile(dir_.file("ffmpeg.log"));
    }

    std::string url() const { return icecast_->listenUrl("/live.mp3"); }
    bool listening() const { return Status(icecast_->port()).find("\"listeners\":1") != std::string::npos; }

    TempDir dir_;
    std::unique_ptr<IcecastServer> icecast_;
    std::unique_ptr<test::ChildProcess> feeder_;
};

// The output frames of the rendered tone from past the silent head on, up to
// `frames`, are not silent. (The chain pairs each frame with one from 256
// frames later, so a 440 Hz tone comes out low, about 0.009 RMS, and not as a
// pure tone.)
void ExpectSound(const std::vector<float>& out, std::size_t frames)
{
    const std::size_t head = 2 * static_cast<std::size_t>(kOverlapFrames) + 4096;  // past the start's transient
    ASSERT_GT(frames, head + 8820);
    ASSERT_LE(2 * frames, out.size());
    const std::vector<float> sound(out.begin() + 2 * head, out.begin() + 2 * frames);
    EXPECT_GT(test::rmsLevel(sound, 0), 0.004);
    EXPECT_GT(test::rmsLevel(sound, 1), 0.004);
}

// --duration ends a station that never would: the file holds that much input,
// its last block finished and its ringing kept, as at a real end.
TEST_F(LiveStationTest, DurationEndsTheRecording)
{
    const Render r = RunRender(dir_, "--duration 2 " + Quote(url()) + " " + Quote(dir_.file("out.wav")));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::vector<float> out = ReadRendered(dir_.file("out.wav"));
    const std::size_t lastFrames = 2 * (static_cast<std::size_t>(kOverlapFrames) + 2 * 44100);
    ASSERT_GT(out.size() / 2, lastFrames) << "the ringing after the last input frame is missing";
    EXPECT_LT(out.size() / 2, lastFrames + 4096) << "more than 2 s of input, or ringing that never ends";
    ExpectSound(out, lastFrames);
}

// A station stopped and started again under a recording, on a terminal: the
// drop, each attempt and its outcome and the reconnection are lines of their
// own, the progress line says it is reconnecting, the address in them has its
// password masked, and the recording goes on to its end.
TEST_F(LiveStationTest, ReconnectionsAreToldAsTheyHappen)
{
    if (!test::haveProgram("script")) GTEST_SKIP() << "script (a terminal for the progress line) missing";
    const std::string secret = "wrongPASSWORD";
    std::string address = url();
    address.insert(address.find("://") + 3, "listener:" + secret + "@");
    const std::string typescript = dir_.file("terminal.txt");
    // script gives the renderer a terminal and copies all it writes there.
    auto render = std::async(std::launch::async, [&] {
        const std::string command = Quote(QUENDA_RENDER) + " --duration 12 " + Quote(address) + " " +
                                    Quote(dir_.file("out.wav"));
        return Shell("script -qefc " + Quote(command) + " /dev/null > " + Quote(typescript) + " 2>&1");
    });
    ASSERT_TRUE(Within(30, [&] { return listening(); })) << readFile(typescript);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    feeder_.reset();  // the source goes: Icecast drops its listeners and the mount
    ASSERT_TRUE(Within(30, [&] { return readFile(typescript).find("failed:") != std::string::npos; }))
        << readFile(typescript);
    feeder_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                 "sine=f=440:r=44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k",
                                 "-content_type", "audio/mpeg", "-f", "mp3", icecast_->sourceUrl("/live.mp3")},
        dir_.file("ffmpeg-again.log"));
    ASSERT_EQ(render.get(), 0) << readFile(typescript);
    const std::string said = readFile(typescript);
    SCOPED_TRACE(said);
    const char* const lines[] = {
        "quenda-render: the station dropped at 0:0",
        " of input (the server closed the connection); reconnecting\r\n",
        "quenda-render: reconnecting: attempt 1, 0:01 after the drop\r\n",
        "quenda-render: reconnecting: attempt 1 failed: the server has no stream at this address (404 Not Found) [",
        "quenda-render: reconnected at attempt ",
        "; the recording goes on from there\r\n",
        " recorded, reconnecting (attempt 1)",  // the progress line
    };
    for (const std::string line : lines) {
        EXPECT_NE(said.find(line), std::string::npos) << "missing: " << line;
    }
    EXPECT_EQ(said.find(secret), std::string::npos);
    EXPECT_EQ(said.find("gave up"), std::string::npos);
    const std::vector<float> out = ReadRendered(dir_.file("out.wav"));
    EXPECT_GT(out.size() / 2, 2 * (static_cast<std::size_t>(kOverlapFrames) + 12 * 44100));
}

struct SignalCase {
    const char* name;
    std::vector<int> signals;
    const char* halfLength;
    int status;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalTest : public LiveStationTest, public ::testing::WithParamInterface<SignalCase> {};

// The first signal ends the input where it is and the file is finished and
// valid; a second one, sent once the first has been taken, aborts and leaves
// no file. For the second, the longest kernel makes the last block's
// processing outlast the second signal's coming.
TEST_P(SignalTest, FirstSignalFinishesSecondAborts)
{
    const SignalCase& c = GetParam();
    TempDir out;
    const std::string errorsPath = out.file("stderr.txt");
    Background render({"--half-length", c.halfLength, url(), out.file("out.wav")}, errorsPath);
    ASSERT_TRUE(render.started());
    // The WAV header is written once the station is open, and the decoder has
    // its first audio by then; the pump takes it at once.
    ASSERT_TRUE(Within(60, [&] {
        for (const auto& entry : fs::directory_iterator(out.path())) {
            if (entry.path().filename().string().rfind(".quenda-render-", 0) == 0 && entry.file_size() >= 94) {
                return true;
            }
        }
        return false;
    })) << readFile(errorsPath);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
        render.signal(c.signals[i]);
        if (i + 1 < c.signals.size()) {
            ASSERT_TRUE(Within(30, [&] { return readFile(errorsPath).find("stopping:") != std::string::npos; }))
                << readFile(errorsPath);
        }
    }
    const int status = render.wait();
    const std::string errors = readFile(errorsPath);
    EXPECT_EQ(status, c.status) << errors;
    EXPECT_NE(errors.find("quenda-render: stopping: the input ends at "), std::string::npos) << errors;
    if (c.status == 0) {
        const std::vector<float> wav = ReadRendered(out.file("out.wav"));
        EXPECT_GT(wav.size() / 2, 2 * static_cast<std::size_t>(kOverlapFrames) + 4096 + 8820);
        ExpectSound(wav, wav.size() / 2 - 1000);
    } else {
        EXPECT_NE(errors.find("aborted"), std::string::npos) << errors;
    }
    for (const auto& entry : fs::directory_iterator(out.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "stderr.txt" || (c.status == 0 && name == "out.wav")) << name << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"OneSigintFinishesTheFile", {SIGINT}, "256", 0},
                                           SignalCase{"SecondSignalAborts", {SIGTERM, SIGINT}, "16384", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Stations that fail ---

// Each way a station fails, with a password in its address: one line on
// standard error with the listener's sentence and the address masked, the
// password nowhere in what the program writes, and no file left.
TEST(RenderTest, FailingStationsAreToldWithoutTheirPasswords)
{
    const std::string secret = "wrongPASSWORD";
    test::FailingStations stations;
    struct Run {
        test::FailingStation station;
        int status;
        std::string out;
        std::string errors;
        std::vector<std::string> left;  // files left in the output's folder
    };
    // The ones that fail at the decoder's limits take up to 20 s each: they
    // run beside the others, which run one after the other (each takes the
    // renderer's whole sample memory).
    std::vector<std::future<Run>> runs;
    for (const test::FailingStation& station : stations.all("listener:" + secret + "@")) {
        const bool slow =
            station.kind == station::FailureKind::HeadersThenNothing || station.kind == station::FailureKind::NoAnswer;
        runs.push_back(std::async(slow ? std::launch::async : std::launch::deferred, [station] {
            TempDir dir;
            const int status = Shell(Quote(QUENDA_RENDER) + " " + Quote(station.url) + " " +
                                     Quote(dir.file("out.wav")) + " > " + Quote(dir.file("stdout.txt")) + " 2> " +
                                     Quote(dir.file("stderr.txt")));
            Run run{station, status, readFile(dir.file("stdout.txt")), readFile(dir.file("stderr.txt")), {}};
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                if (name != "stdout.txt" && name != "stderr.txt") run.left.push_back(name);
            }
            return run;
        }));
    }
    for (auto& future : runs) {
        const Run run = future.get();
        SCOPED_TRACE(run.station.name);
        EXPECT_EQ(run.status, 1) << run.errors;
        EXPECT_EQ(run.errors.rfind("quenda-render: cannot open " + station::printableAddress(run.station.url) + ": " +
                                       std::string(station::failureSentence(run.station.kind)) + " [",
                                   0),
                  0u)
            << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_EQ(run.errors.find(secret), std::string::npos) << run.errors;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_TRUE(run.left.empty()) << run.left.front() << " left behind";
    }
}

// --- A download cut short ---

// A server announces a WAV of 10 s and closes after 4 s of it. The render
// fails with the reason and keeps no file: a 4-second file would look complete.
TEST(RenderTest, DownloadCutShortFails)
{
    const std::string header = test::wavHeader(44100, 2).substr(0, 36) + "data";
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::uint32_t announced = 10 * 44100 * 4;
    std::string wav = header.substr(0, 4) + u32(36 + announced) + header.substr(8) + u32(announced);
    test::HttpServer server([&](const test::HttpServer::Request& request) {
        const std::string pcm = test::tonePcm(44100, 2, 440.0, 0.5, 0, 4 * 44100);
        test::HttpServer::send(request.fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                                                         std::to_string(wav.size() + announced) + "\r\n\r\n");
        test::HttpServer::send(request.fd, wav);
        test::HttpServer::send(request.fd, pcm);
    });
    TempDir dir;
    // With a password in the address, which the message does not show.
    const std::string url =
        "http://listener:wrongPASSWORD@127.0.0.1:" + std::to_string(server.port()) + "/ten-seconds.wav";
    const Render r = RunRender(dir, Quote(url) + " " + Quote(dir.file("out.wav")));
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.errors.rfind("quenda-render: http://***@127.0.0.1:" + std::to_string(server.port()) +
                                 "/ten-seconds.wav was cut short: ",
                             0),
              0u)
        << r.errors;
    EXPECT_EQ(r.errors.find("wrongPASSWORD"), std::string::npos) << r.errors;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string(), "stderr.txt") << "left behind";
    }
}

}  // namespace
}  // namespace quenda::test
