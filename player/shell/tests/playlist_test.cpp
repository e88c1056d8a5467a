// The favourites reader: line values, the count, labels, line ends, the
// faults it mends (queries cut at "=", a byte-order mark, huge counts), and the
// places the favourites are looked for in.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "shell/playlist.h"

namespace quenda::shell {

// Found by GoogleTest through the type's namespace.
void PrintTo(const Station& s, std::ostream* os)
{
    *os << "{title \"" << s.title << "\", url \"" << s.url << "\", label \"" << s.label << "\"}";
}

namespace {

TEST(LineValue, IsEverythingAfterTheFirstEquals)
{
    EXPECT_EQ(lineValue("File1=http://a/b"), "http://a/b");
    EXPECT_EQ(lineValue("Title1= A = B"), " A = B");
    EXPECT_EQ(lineValue("no equals here"), "");
    EXPECT_EQ(lineValue("Key="), "");
    EXPECT_EQ(lineValue("=x=y="), "x=y=");
}

TEST(ReadInteger, FollowsTheCountRules)
{
    struct Case {
        const char* text;
        std::int64_t value;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"3", 3},
        {"  \t 12", 12},
        {"+7", 7},
        {"-4", -4},
        {"$1F", 31},
        {"$ff", 255},
        {"-$10", -16},
        {"%101", 5},
        {"%102", 2},
        {"12abc", 12},
        {"3 entries", 3},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"$", 0},
        {"\n3", 0},
        {"  0", 0},
        {"007", 7},
        {"2000000000", 2000000000},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"99999999999999999999999", max},
        {"-9223372036854775808", min},
        {"-99999999999999999999999", min},
        {"$FFFFFFFFFFFFFFFFFF", max},
    };
    for (const auto& c : cases) EXPECT_EQ(readInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(StationLabel, IsHostThenPath)
{
    struct Case {
        const char* url;
        const char* label;
    };
    const Case cases[] = {
        {"http://user:secret@radio.example.org:8000/live/stream.mp3?key=1#x", "radio.example.org - live/stream.mp3"},
        {"http://radio.example.org:8000/stream", "radio.example.org - stream"},
        {"https://radio.example.org/a/b/c", "radio.example.org - a/b/c"},
        {"http://radio.example.org", "radio.example.org - "},
        {"http://radio.example.org/", "radio.example.org - "},
        {"http://radio.example.org:8000", "radio.example.org - "},
        {"http://user@radio.example.org", "radio.example.org - "},
        {"http://radio.example.org/path@odd", "radio.example.org - path@odd"},
        {"http://radio.example.org/p#frag?q", "radio.example.org - p#frag"},
        {"http://radio.example.org/?q=1", "radio.example.org - "},
        {"radio.example.org/stream", " - "},
        {"", " - "},
        {"://", " - "},
    };
    for (const auto& c : cases) EXPECT_EQ(stationLabel(c.url), c.label) << c.url;
}

Station station(const char* title, const char* url)
{
    return {title, url, stationLabel(url)};
}

TEST(ReadPlaylist, ReadsEntriesByPosition)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<Station> stations;
    };
    const std::string twoEntries =
        "NumberOfEntries=2\nFile1=http://a.example/one\nTitle1=One\nLength1=-1\n"
        "File2=https://b.example:443/two.aac\nTitle2=Two\nLength2=-1\nVersion=2\n";
    const std::vector<Station> two = {station("One", "http://a.example/one"),
                                      station("Two", "https://b.example:443/two.aac")};
    const Case cases[] = {
        {"plain", "[playlist]\n" + twoEntries, two},
        {"header in other case", "[Playlist]\n" + twoEntries, {}},
        {"header with trailing blank", "[playlist] \n" + twoEntries, {}},
        {"header with leading blank", " [playlist]\n" + twoEntries, {}},
        {"empty file", "", {}},
        {"only the header", "[playlist]", {}},
        {"count 0", "[playlist]\nNumberOfEntries=0\nFile1=http://a.example/\nTitle1=A\n", {}},
        {"negative count", "[playlist]\nNumberOfEntries=-3\nFile1=http://a.example/\nTitle1=A\n", {}},
        {"unreadable count", "[playlist]\nNumberOfEntries=two\nFile1=http://a.example/\nTitle1=A\n", {}},
        {"count line without equals", "[playlist]\n2\nFile1=http://a.example/\nTitle1=A\n", {}},
        {"hexadecimal count", "[playlist]\nNumberOfEntries=$1\n" + twoEntries.substr(18), {two[0]}},
        {"count smaller than the entries", "[playlist]\nNumberOfEntries=1\n" + twoEntries.substr(18), {two[0]}},
        {"keys are never read", "[playlist]\nX=1\nTitle9=http://a.example/one\nFile9=One\nZ\n", {two[0]}},
        {"title before address swaps them", "[playlist]\nN=1\nTitle1=One\nFile1=http://a.example/one\nLength1=-1\n",
         {station("http://a.example/one", "One")}},
        {"line without equals is empty", "[playlist]\nN=1\nFile1\nTitle1\nL\n", {station("", "")}},
        {"address query and title keep every equals",
         "[playlist]\nN=1\nFile1=http://a.example/s?listen=abc&fmt=aac\nTitle1= Rock = Roll\n",
         {{" Rock = Roll", "http://a.example/s?listen=abc&fmt=aac", "a.example - s"}}},
        {"non-ASCII title", "[playlist]\nN=1\nFile1=http://a.example/one\nTitle1=Radio \xC3\xA9t\xC3\xA9\n",
         {station("Radio \xC3\xA9t\xC3\xA9", "http://a.example/one")}},
    };
    for (const auto& c : cases) EXPECT_EQ(readPlaylist(c.text), c.stations) << c.name;
}

TEST(ReadPlaylist, AnyLineEndReadsTheSame)
{
    const std::vector<std::string> lines = {"[playlist]", "NumberOfEntries=2", "File1=http://a.example/one",
                                            "Title1=One", "Length1=-1", "",
                                            "Title2=", "Length2=-1", "Version=2"};
    auto joined = [&](const std::string& end) {
        std::string text;
        for (const auto& l : lines) text += l + end;
        return text;
    };
    const auto expected = readPlaylist(joined("\n"));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[1], station("", ""));
    EXPECT_EQ(readPlaylist(joined("\r")), expected);
    EXPECT_EQ(readPlaylist(joined("\r\n")), expected);
    // Mixed, and no end after the last line.
    std::string mixed;
    const char* ends[] = {"\r\n", "\n", "\r", "\n", "\n", "\r", "\r\n", "\r", ""};
    for (std::size_t i = 0; i < lines.size(); ++i) mixed += lines[i] + ends[i];
    EXPECT_EQ(readPlaylist(mixed), expected);
    // CR CR is two line ends, and so is LF CR: the title line is the empty one.
    EXPECT_EQ(readPlaylist("[playlist]\rN=1\rF=u\r\rT=x\n"), std::vector<Station>{station("", "u")});
    EXPECT_EQ(readPlaylist("[playlist]\nN=1\nF=u\n\rT=x\n"), std::vector<Station>{station("", "u")});
}

TEST(ReadPlaylist, SkipsAByteOrderMark)
{
    const std::string body = "[playlist]\nNumberOfEntries=1\nFile1=http://a.example/one\nTitle1=One\n";
    EXPECT_EQ(readPlaylist("\xEF\xBB\xBF" + body), std::vector<Station>{station("One", "http://a.example/one")});
    // Only at the very start, and only the whole mark.
    EXPECT_TRUE(readPlaylist("\xEF\xBB" + body).empty());
    EXPECT_TRUE(readPlaylist("\xEF\xBB\xBF\xEF\xBB\xBF" + body).empty());
}

TEST(ReadPlaylist, CountBeyondTheFileKeepsEntriesWithRealLinesOnly)
{
    // Two real entries and a version line, count 4: the version line starts a
    // third entry (its title and length past the end), no fourth is made.
    const std::string text =
        "[playlist]\nNumberOfEntries=4\nFile1=http://a.example/one\nTitle1=One\nLength1=-1\n"
        "File2=http://b.example/two\nTitle2=Two\nLength2=-1\nVersion=2\n";
    const auto stations = readPlaylist(text);
    ASSERT_EQ(stations.size(), 3u);
    EXPECT_EQ(stations[2], (Station{"", "2", " - "}));

    // The same without the final line end.
    EXPECT_EQ(readPlaylist(text.substr(0, text.size() - 1)), stations);

    // An empty line that is really in the file makes an entry; the end does not.
    EXPECT_EQ(readPlaylist("[playlist]\nN=5\n\n"), std::vector<Station>{station("", "")});

    // A count of two billion, or the largest count, ends with the file.
    EXPECT_EQ(readPlaylist("[playlist]\nNumberOfEntries=2000000000\nFile1=http://a.example/one\nTitle1=One\n"),
              std::vector<Station>{station("One", "http://a.example/one")});
    EXPECT_TRUE(readPlaylist("[playlist]\nNumberOfEntries=99999999999999999999\n").empty());
}

TEST(ReadPlaylist, TakesVeryLongLines)
{
    const std::string url = "http://a.example/" + std::string(1 << 20, 'x');
    const auto stations = readPlaylist("[playlist]\nN=1\nFile1=" + url + "\nTitle1=T\n");
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].url, url);
}

class FavoritesFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("quenda-favorites-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(std::string_view name, const std::string& text)
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    std::filesystem::path dir_;
};

TEST_F(FavoritesFiles, ServiceFileComesFirstAndOwnFileIsTheFallback)
{
    EXPECT_FALSE(loadFavorites(dir_).has_value());

    write(OwnFavoritesName, "[playlist]\nN=1\nFile1=http://own.example/\nTitle1=Own\n");
    auto stations = loadFavorites(dir_);
    ASSERT_TRUE(stations.has_value());
    EXPECT_EQ(*stations, std::vector<Station>{station("Own", "http://own.example/")});

    // Once the service's file opens the own file is never read, even when
    // the service's file holds nothing usable.
    write(ServiceFavoritesName, "not a playlist\n");
    stations = loadFavorites(dir_);
    ASSERT_TRUE(stations.has_value());
    EXPECT_TRUE(stations->empty());
}

TEST_F(FavoritesFiles, ADirectoryInPlaceOfTheFileIsPassedOver)
{
    std::filesystem::create_directory(dir_ / ServiceFavoritesName);
    EXPECT_FALSE(loadFavorites(dir_).has_value());
    write(OwnFavoritesName, "[playlist]\nN=1\nFile1=http://own.example/\nTitle1=Own\n");
    EXPECT_EQ(loadFavorites(dir_)->size(), 1u);
}

// Linux: the XDG configuration folder and an install's share folder.
TEST(FavoritesPlaces, ProgramThenConfigurationThenShippedCopy)
{
#ifdef _WIN32
    GTEST_SKIP() << "the places of a Linux install";
#endif
    struct Case {
        const char* program;
        const char* xdgConfigHome;  // null: unset
        const char* home;
        std::vector<std::filesystem::path> places;
    };
    const Case cases[] = {
        {"/opt/q/bin", "/cfg", "/home/u", {"/opt/q/bin", "/cfg/quenda", "/opt/q/share/quenda"}},
        {"/usr/bin", nullptr, "/home/u", {"/usr/bin", "/home/u/.config/quenda", "/usr/share/quenda"}},
        // Empty or relative configuration folders are ignored.
        {"/usr/bin", "", "/home/u", {"/usr/bin", "/home/u/.config/quenda", "/usr/share/quenda"}},
        {"/usr/bin", "cfg", "/home/u", {"/usr/bin", "/home/u/.config/quenda", "/usr/share/quenda"}},
        // No usable home: no configuration folder at all, rather than one
        // relative to wherever the player was started.
        {"/usr/bin", nullptr, nullptr, {"/usr/bin", "/usr/share/quenda"}},
        {"/usr/bin", nullptr, "home", {"/usr/bin", "/usr/share/quenda"}},
        {"/usr/bin", "/cfg", nullptr, {"/usr/bin", "/cfg/quenda", "/usr/share/quenda"}},
        {"/opt/q/bin/", nullptr, "/h", {"/opt/q/bin/", "/h/.config/quenda", "/opt/q/share/quenda"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(favoritesPlaces(c.program, c.xdgConfigHome, c.home), c.places)
            << c.program << " " << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)") << " "
            << (c.home ? c.home : "(unset)");
}

// Windows: the program's own folder, then the user's application data, then
// the installed copy.
TEST(FavoritesPlaces, OnWindowsProgramThenApplicationDataThenInstalled)
{
#ifdef _WIN32
    const std::filesystem::path program = "C:\\Program Files\\quenda", appData = "C:\\Users\\u\\AppData\\Roaming";
    const std::filesystem::path relative = "AppData\\Roaming";
#else
    const std::filesystem::path program = "/opt/quenda", appData = "/home/u/appdata", relative = "appdata";
#endif
    EXPECT_EQ(windowsFavoritesPlaces(program, appData),
              (std::vector<std::filesystem::path>{program, appData / "quenda", program / "favorites"}));
    // Unset (empty) or relative: no application data folder.
    for (const auto& unusable : {std::filesystem::path(), relative})
        EXPECT_EQ(windowsFavoritesPlaces(program, unusable),
                  (std::vector<std::filesystem::path>{program, program / "favorites"}));
}

// Runs `check` as an ordinary user, for whom a file without read permission
// cannot be opened: when the tests run as root (as in CI), in a child process
// that has given root up for "nobody". Returns what `check` reports.
std::string asOrdinaryUser(const std::function<std::string()>& check)
{
#ifdef _WIN32
    // Windows has no root to give up; the cases that need permissions are
    // left out there.
    return check();
#else
    if (::geteuid() != 0) return check();
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(out[0]);
        const passwd* nobody = ::getpwnam("nobody");
        std::string report = "cannot become nobody";
        if (nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0)
            report = ::geteuid() == 0 ? "still root" : check();
        for (std::size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(out[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child as nobody ended abnormally";
    return report;
#endif
}

// Three places, each with the service's file and the player's own: missing
// (.), present (p), present without read permission (u) or a folder (d); a
// place marked "0" cannot even be entered. A present file's one station is
// titled after where it lies.
TEST(FavoritesPlaces, TheFirstFileThatOpensIsRead)
{
    struct Case {
        std::array<const char*, 3> places;  // program, configuration, shipped copy
        const char* read;                   // title of the station read; empty: none opens
    };
    const Case cases[] = {
        {{"..", "..", ".."}, ""},
        {{"..", "..", ".p"}, "share/own"},
        {{"..", "..", "pp"}, "share/service"},
        {{".p", "pp", "pp"}, "program/own"},  // the program's own folder first, whatever the names
        {{"pp", "pp", "pp"}, "program/service"},
        {{"uu", "p.", "pp"}, "config/service"},
        {{"d.", ".p", "pp"}, "config/own"},
        {{"..", "up", "pp"}, "config/own"},
        {{"u.", "uu", "up"}, "share/own"},
        {{"..", "pp0", ".p"}, "share/own"},  // a configuration folder that cannot be entered
        {{"uu", "uu", "uu"}, ""},
        {{"dd", "..", "dd"}, ""},
    };
    const char* const placeNames[] = {"program", "config", "share"};
    const std::string_view fileNames[] = {ServiceFavoritesName, OwnFavoritesName};
    const char* const fileTitles[] = {"service", "own"};

    const std::string report = asOrdinaryUser([&] {
        std::string report;
        const auto base = std::filesystem::temp_directory_path() / ("quenda-places-" + std::to_string(::getpid()));
        for (const auto& c : cases) {
#ifdef _WIN32
            // No permission bits to take away on Windows.
            const std::string all = std::string(c.places[0]) + c.places[1] + c.places[2];
            if (all.find_first_of("u0") != std::string::npos) continue;
#endif
            std::filesystem::remove_all(base);
            std::vector<std::filesystem::path> places;
            for (int p = 0; p < 3; ++p) {
                const auto place = base / placeNames[p] / FavoritesFolderName;
                std::filesystem::create_directories(place);
                for (int f = 0; f < 2; ++f) {
                    const auto file = place / fileNames[f];
                    switch (c.places[p][f]) {
                    case 'p':
                    case 'u':
                        std::ofstream(file, std::ios::binary) << "[playlist]\nNumberOfEntries=1\nFile1=http://x.example/\n"
                                                              << "Title1=" << placeNames[p] << '/' << fileTitles[f] << '\n';
                        if (c.places[p][f] == 'u') std::filesystem::permissions(file, std::filesystem::perms::none);
                        break;
                    case 'd': std::filesystem::create_directory(file); break;
                    }
                }
                if (c.places[p][2] == '0') std::filesystem::permissions(place, std::filesystem::perms::none);
                places.push_back(place);
            }

            const auto stations = loadFavorites(places);
            const std::string read = !stations ? "" : stations->size() == 1 ? (*stations)[0].title : "(not one station)";
            if (read != c.read)
                report += std::string(c.places[0]) + " " + c.places[1] + " " + c.places[2] + ": read \"" + read +
                          "\", expected \"" + c.read + "\"\n";

            for (const auto& place : places)
                std::filesystem::permissions(place, std::filesystem::perms::owner_all);
        }
        std::filesystem::remove_all(base);
        return report;
    });
    EXPECT_EQ(report, "");
}

TEST(ProgramDirectory, HoldsThisProgram)
{
#ifdef _WIN32
    EXPECT_TRUE(std::filesystem::exists(programDirectory() / "quenda_playlist_test.exe"));
#else
    EXPECT_TRUE(std::filesystem::exists(programDirectory() / "quenda_playlist_test"));
#endif
}

}  // namespace
}  // namespace quenda::shell
