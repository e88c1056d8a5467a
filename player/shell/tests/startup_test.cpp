// Start-up through a stand-in output layer and face: every probe result and
// error code, the sample memory, the window and the favourites; and the About text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/block_buffers.h"
#include "shell/exits.h"
#include "shell/startup.h"
#include "stand_ins.h"

namespace quenda::shell {
namespace {

using testing::FakeOutput;
using testing::Log;
using testing::RecordingFace;

const std::filesystem::path Fixtures = QUENDA_SHELL_FIXTURES;

// Each test gets its own log, output, face and Exits. The output and face write into the same log,
// so its entries show calls from both in the order they happened. exits_ is declared after face_,
// which it is built from, so the face already exists when Exits is constructed.
class StartupTest : public ::testing::Test {
protected:
    // Sets the format and error code that the probe will report, then runs startUp. When
    // allocationFails is set, the sample-memory step logs "allocate" and then throws
    // AllocationError, so a log shows whether start-up got as far as asking for memory.
    std::optional<StartedShell> run(int format, int error, std::filesystem::path dir = Fixtures,
                                    bool allocationFails = false)
    {
        output_.format = format;
        output_.error = error;
        return startUp(StartupParts{
            .output = output_,
            .face = face_,
            .exits = exits_,
            .allocateSampleMemory =
                [this, allocationFails] {
                    log_.push_back("allocate");
                    if (allocationFails) throw AllocationError("no memory");
                },
            .favoritesPlaces = {std::move(dir)},
        });
    }

    Log log_;
    FakeOutput output_{log_};
    RecordingFace face_{log_};
    Exits exits_{face_};
};

// Every start-up begins with these two output calls: notification off, then a probe at 88200 Hz
// with two channels. Tests compare the whole log against this head plus the calls that follow it.
const Log ProbeCalls = {"output.setNotify off", "output.checkFormat 88200 2"};

// Takes head by value, so ProbeCalls itself is never changed when a tail is appended.
Log with(Log head, const Log& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F(StartupTest, EachFormatCodeNamesTheFormatAndStartsQuietly)
{
    // A clean probe of codes 0 to 4 names the format and shows no box: allocation follows the
    // probe directly, and the picker opens.
    const std::pair<int, const char*> formats[] = {
        {0, "WASAPI FP32"}, {1, "WASAPI INT8"}, {2, "WASAPI INT16"}, {3, "WASAPI INT24"}, {4, "WASAPI INT32"},
    };
    for (const auto& [code, name] : formats) {
        // The fixture lives across loop passes, so the log is emptied each time and every pass
        // compares only its own calls.
        log_.clear();
        auto shell = run(code, output::ErrorNone);
        ASSERT_TRUE(shell.has_value()) << code;
        EXPECT_EQ(shell->formatName, name);
        EXPECT_EQ(log_, with(ProbeCalls, {"allocate"}));
        EXPECT_TRUE(face_.pickerOpen);
    }
}

TEST_F(StartupTest, FailedProbeWithoutAFatalCodeWarnsAndGoesOn)
{
    // Format codes outside 0 to 4, paired with error codes that are not fatal, show the power-on
    // box and still go on to allocation. The format name is empty and no final box appears.
    for (const int format : {-1, 5, 99}) {
        // 46: a card that another program holds and would not let go.
        for (const int error : {0, 1, 8, 37, 46}) {
            log_.clear();
            auto shell = run(format, error);
            ASSERT_TRUE(shell.has_value());
            EXPECT_EQ(shell->formatName, "");
            EXPECT_EQ(log_, with(ProbeCalls, {"box Power on USB-DAC", "allocate"})) << format << " " << error;
            EXPECT_TRUE(face_.finalTexts.empty());
        }
    }
}

// Why the probe failed reaches standard error in one line and the box's
// details, whatever the code; the box's own text stays fixed.
TEST_F(StartupTest, FailedProbeSaysWhy)
{
    const std::string busy = "card 1 (the sound server's default output): held by \"pw-reserve\", which would "
                             "not let go: RequestRelease org.freedesktop.ReserveDevice1.Audio1: refused";
    const std::pair<int, std::string> cases[] = {
        {46, busy},
        {3, "card 0 (ALSA's default card): snd_pcm_open hw:0: Permission denied"},
        {-7, ""},  // an output that does not say why: the rate still says what was asked
    };
    for (const auto& [error, text] : cases) {
        log_.clear();
        face_.powerOnReasons.clear();
        output_.errorText = text;
        ::testing::internal::CaptureStderr();
        run(-1, error);
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        // With error -7 and no error text, the reason falls back to naming the rate: "no sound
        // card format at 88200 Hz".
        const std::string reason = text.empty() ? "no sound card format at 88200 Hz" : text;
        ASSERT_EQ(face_.powerOnReasons.size(), 1u) << error;
        EXPECT_EQ(face_.powerOnReasons[0], reason);
        // Only the first line of stderr is compared. If no newline was written, find gives npos,
        // npos + 1 wraps to 0, the substring is empty and the check fails.
        EXPECT_EQ(stderrText.substr(0, stderrText.find('\n') + 1),
                  "quenda: the output probe failed: " + reason + "\n");
    }
    output_.errorText.clear();
}

TEST_F(StartupTest, FatalCodesEndBeforeMemoryAndWindow)
{
    // For each fatal code, the final box holds the code's message followed by the About text. In
    // the log, start-up ends before "allocate".
    const std::pair<int, const char*> codes[] = {
        {5000, "WASAPI is Not available.\r\n\r\n"},
        {23, "device is invalid.\r\n\r\n"},
        {3, " The driver could Not be initialized.\r\n\r\n"},
        {6, "The specified format is Not supported by the device.\r\n\r\n"},
    };
    for (const auto& [code, message] : codes) {
        log_.clear();
        face_.finalTexts.clear();
        EXPECT_FALSE(run(-1, code).has_value());
        EXPECT_EQ(log_, with(ProbeCalls, {"box Power on USB-DAC", "box ERROR", "end"})) << code;
        ASSERT_EQ(face_.finalTexts.size(), 1u);
        EXPECT_EQ(face_.finalTexts[0], message + aboutText());
        EXPECT_FALSE(face_.pickerShownAtFinalBox);
    }
    // The code decides even when the probe named a format.
    log_.clear();
    // Format 3 is a named format, so no power-on box appears, yet error 6 still ends start-up.
    EXPECT_FALSE(run(3, 6).has_value());
    EXPECT_EQ(log_, with(ProbeCalls, {"box ERROR", "end"}));
}

TEST_F(StartupTest, MemoryThatCannotBeHadEndsWithAMessage)
{
    // Format 0 with error 0 passes the probe. The allocation throws after logging, so the error
    // box follows "allocate" and the picker never opens.
    EXPECT_FALSE(run(0, 0, Fixtures, true).has_value());
    EXPECT_EQ(log_, with(ProbeCalls, {"allocate", "box ERROR", "end"}));
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0], "I can't allocate sample memory.\r\n\r\n" + aboutText());
    EXPECT_FALSE(face_.pickerShownAtFinalBox);
}

TEST_F(StartupTest, MissingFavoritesEndWithTheWindowShown)
{
    // An existing directory holding no playlist, so the favourites search finds nothing.
    const auto empty = std::filesystem::temp_directory_path() / "quenda-no-favorites";
    std::filesystem::create_directories(empty);
    EXPECT_FALSE(run(0, 0, empty).has_value());
    EXPECT_EQ(log_, with(ProbeCalls, {"allocate", "box ERROR", "end"}));
    ASSERT_EQ(face_.finalTexts.size(), 1u);
    EXPECT_EQ(face_.finalTexts[0], "I can't find favorites playlist.\r\n\r\n" + aboutText());
    // Unlike the memory failure, the picker was already open when the favourites were looked for,
    // so the final box appears over the window.
    EXPECT_TRUE(face_.pickerShownAtFinalBox);
}

TEST_F(StartupTest, TreeShowsTheStationsInFileOrder)
{
    auto shell = run(0, 0);
    ASSERT_TRUE(shell.has_value());
    ASSERT_EQ(shell->stations.size(), 3u);
    // Each station gives a level-0 title and a level-1 label of host, " - " and path. The first
    // URL's user, port and query do not reach the label. Duplicate titles are both kept, and an
    // empty path leaves the label ending in " - ".
    const std::vector<std::pair<std::string, int>> expected = {
        {"One", 0}, {"a.example - live/one.mp3", 1},
        {"Two", 0}, {"b.example - two.aac", 1},
        {"One", 0}, {"c.example - ", 1},
    };
    std::vector<std::pair<std::string, int>> items;
    for (const auto& item : face_.items) items.emplace_back(item.text, item.level);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(shell->stations[0].url, "http://user:pw@a.example:8000/live/one.mp3?sid=1");
}

// Titles and labels reach the tree as the window shows them: valid UTF-8,
// a stray byte shown as U+FFFD.
TEST_F(StartupTest, TreeTextsAreValidUtf8)
{
    // The random seed is put in the directory name, so runs with different seeds do not share
    // files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quenda-tree-text-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    // Binary mode writes the bytes as given. The playlist holds lone \xE9 bytes, which are not
    // valid UTF-8, beside one well-formed multi-byte sequence.
    std::ofstream(dir / OwnFavoritesName, std::ios::binary)
        << "[playlist]\nNumberOfEntries=1\nFile1=http://b.example/\xE9t\xE9\nTitle1=Caf\xE9 \xE2\x82\xAC\nLength1=-1\n";
    ASSERT_TRUE(run(0, 0, dir).has_value());
    ASSERT_EQ(face_.items.size(), 2u);
    // Each lone byte becomes the three-byte replacement sequence, and the valid sequence passes
    // through unchanged.
    EXPECT_EQ(face_.items[0].text, "Caf\xEF\xBF\xBD \xE2\x82\xAC");
    EXPECT_EQ(face_.items[1].text, "b.example - \xEF\xBF\xBDt\xEF\xBF\xBD");
    std::filesystem::remove_all(dir);
}

TEST_F(StartupTest, WindowThatCannotBeCreatedEndsQuietly)
{
    face_.pickerOpens = false;
    EXPECT_FALSE(run(0, 0).has_value());
    // A window that cannot open ends start-up after allocation with no final box, and the tree is
    // never filled.
    EXPECT_EQ(log_, with(ProbeCalls, {"allocate", "end"}));
    EXPECT_TRUE(face_.finalTexts.empty());
    EXPECT_TRUE(face_.items.empty());
}

TEST(AboutText, NamesTheProgramTheFilesAndTheCredits)
{
    const std::string& about = aboutText();
    EXPECT_TRUE(about.starts_with("Halvane Ostrel Vantle Quenda\r\n"
                                  "Low pass filter 9801Hz slow accurated pi 31 digit.\r\n"
                                  "Required stations.example - Favorites.pls or My radio - Favorites.pls\r\n"));
    // The About text ends in exactly one blank line: two CR LF pairs, not three.
    EXPECT_TRUE(about.ends_with("\r\n\r\n"));
    EXPECT_FALSE(about.ends_with("\r\n\r\n\r\n"));
#ifdef _WIN32
    const char* const credits[] = {"FFmpeg", "WASAPI", "Win32", "GCC"};
#else
    const char* const credits[] = {"FFmpeg", "ALSA", "Qt", "GCC"};
#endif
    for (const char* name : credits) EXPECT_NE(about.find(name), std::string::npos) << name;
    // Lines end in CR LF only.
    for (std::size_t i = 0; i < about.size(); ++i) {
        // Every LF must follow a CR, and every CR must precede an LF, so no bare line end of
        // either kind can appear.
        const bool lf = about[i] == '\n', cr = about[i] == '\r';
        EXPECT_TRUE(!lf || (i > 0 && about[i - 1] == '\r')) << i;
        EXPECT_TRUE(!cr || (i + 1 < about.size() && about[i + 1] == '\n')) << i;
    }
}

}  // namespace
}  // namespace quenda::shell
