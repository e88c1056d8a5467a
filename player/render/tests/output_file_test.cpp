// Where the renderer's output goes, seen while it is being written and after:
// a file is built under a temporary name beside its final one and moved onto
// it only when complete; a device is written through; a folder, or a name
// whose folder is missing, is refused before anything is made. The same rules
// on Linux and on Windows, each in the system's own terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "output_file.h"
#include "test_files.h"

namespace quenda::render {
namespace {

namespace fs = std::filesystem;

using test::pathOf;
using test::readFile;
using test::TempDir;
using test::utf8Of;
using test::writeFile;

constexpr const char* kTempPrefix = ".quenda-render-";
// What each test writes: two appends, then the start written again.
const std::string kWritten("headfive\n\r\n\x1a\0end", 16);

// The names in a folder, as UTF-8.
std::set<std::string> Entries(const TempDir& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(pathOf(dir.path()))) names.insert(utf8Of(entry.path().filename()));
    return names;
}

struct FileCase {
    const char* label;
    std::string name;  // in the test's folder
    const char* old;   // the file already there; none when null
    bool complete;     // committed, or dropped as a failed render drops it
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.label; }

class OutputFileTest : public ::testing::TestWithParam<FileCase> {};

// While the file is written the name holds the old file or nothing, and the
// bytes go to one temporary file in the same folder; afterwards the name holds
// the new bytes if the output was committed, the old file (or nothing) if not,
// and no temporary file is left.
TEST_P(OutputFileTest, NameChangesOnlyWhenComplete)
{
    const FileCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.name);
    if (c.old != nullptr) writeFile(path, c.old);
    const std::set<std::string> before = Entries(dir);
    {
        OutputFile out(path);
        EXPECT_TRUE(out.seekable());
        out.append("----five", 8);
        out.append("\n\r\n\x1a\0end", 8);  // bytes a text-mode stream would change
        out.writeAt(0, "head", 4);

        std::set<std::string> during = Entries(dir);
        const auto temp = std::find_if(during.begin(), during.end(),
                                       [](const std::string& n) { return n.rfind(kTempPrefix, 0) == 0; });
        ASSERT_NE(temp, during.end()) << "no temporary file beside " << c.name;
        EXPECT_EQ(readFile(dir.file(*temp)), kWritten);
        during.erase(temp);
        EXPECT_EQ(during, before) << "the name changed before the file was complete";
        if (c.old != nullptr) {
            EXPECT_EQ(readFile(path), c.old);
        }

        if (c.complete) out.commit();
    }
    if (c.complete) {
        EXPECT_EQ(Entries(dir), std::set<std::string>{c.name});
        EXPECT_EQ(readFile(path), kWritten);
    } else {
        EXPECT_EQ(Entries(dir), before) << "an unfinished file left something behind";
        if (c.old != nullptr) {
            EXPECT_EQ(readFile(path), c.old);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutputFileTest,
    ::testing::Values(FileCase{"NewFile", "out.wav", nullptr, true},
                      FileCase{"ExistingFileIsReplaced", "out.wav", "old", true},
                      FileCase{"NameInAnyScript", "Überton – ラジオ.wav", nullptr, true},
                      FileCase{"NameInAnyScriptIsReplaced", "Überton – ラジオ.wav", "old", true},
                      FileCase{"UnfinishedNewFileLeavesNothing", "out.wav", nullptr, false},
                      FileCase{"UnfinishedFileLeavesTheOldOne", "Überton – ラジオ.wav", "old", false}),
    [](const auto& info) { return std::string(info.param.label); });

struct RefusalCase {
    const char* label;
    std::function<void(const TempDir&)> setup;
    std::string name;     // in the test's folder
    std::string message;  // a part of the error, with NAME for the name as given
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class OutputRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A name that cannot become the finished file is refused at once, with the
// name in the message, and nothing is made.
TEST_P(OutputRefusalTest, RefusedBeforeAnythingIsMade)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    if (c.setup) c.setup(dir);
    const std::set<std::string> before = Entries(dir);
    const std::string name = dir.file(c.name);
    std::string message = c.message;
    message.replace(message.find("NAME"), 4, name);
    try {
        OutputFile out(name);
        ADD_FAILURE() << name << " was taken";
    } catch (const WriteError& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(Entries(dir), before);
    if (fs::is_directory(pathOf(dir.file("out.wav")))) {
        EXPECT_TRUE(fs::is_empty(pathOf(dir.file("out.wav"))));
    }
    // Writable again, so that the folder can be removed.
    for (const std::string& entry : before) {
        fs::permissions(pathOf(dir.file(entry)), fs::perms::owner_write, fs::perm_options::add);
    }
}

std::vector<RefusalCase> RefusalCases()
{
    std::vector<RefusalCase> cases = {
        {"Folder", [](const TempDir& d) { fs::create_directory(pathOf(d.file("out.wav"))); }, "out.wav",
         "cannot write a file over the folder NAME: "},
        {"MissingFolder", nullptr, "no/out.wav", " for NAME: "},
        {"NameOfAMissingFolder", nullptr, "no/", " for NAME: "},
        {"FolderThatIsAFile", [](const TempDir& d) { writeFile(d.file("file"), "x"); }, "file/out.wav", "NAME: "},
    };
#ifdef _WIN32
    // Windows will not move a file onto a read-only one: say so before the render.
    cases.push_back({"ReadOnlyFile",
                     [](const TempDir& d) {
                         writeFile(d.file("out.wav"), "old");
                         fs::permissions(pathOf(d.file("out.wav")), fs::perms::all, fs::perm_options::remove);
                     },
                     "out.wav", "cannot replace NAME: "});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Names, OutputRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The system's null device, by the names the system gives it, is written
// through as a stream, and nothing is made where it is named.
TEST(OutputDeviceTest, NullDeviceIsWrittenThrough)
{
#ifdef _WIN32
    // Reserved names are devices in every folder, in any case.
    const std::vector<std::string> names = {"NUL", "nul", "\\\\.\\NUL", "%DIR%/NUL"};
#else
    const std::vector<std::string> names = {"/dev/null"};
#endif
    for (std::string name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        if (name.rfind("%DIR%", 0) == 0) name.replace(0, 5, dir.path());
        const fs::path home = fs::current_path();
        fs::current_path(pathOf(dir.path()));
        {
            OutputFile out(name);
            EXPECT_FALSE(out.seekable());
            out.append("RIFF", 4);
            EXPECT_THROW(out.writeAt(0, "RIFF", 4), WriteError);
            out.commit();
        }
        fs::current_path(home);
        EXPECT_TRUE(Entries(dir).empty()) << "a file was made for the device";
    }
}

}  // namespace
}  // namespace quenda::render
