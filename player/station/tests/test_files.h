// Temporary folders and whole files for tests, on every system the project
// builds for. Paths are UTF-8 on every system, so a test can name a file in
// any script.
#pragma once

#include <filesystem>
#include <string>

namespace quenda::test {

// A folder of the test's own under the system's temporary folder (/tmp on
// Linux), removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);

// A UTF-8 name as a path (wide on Windows, the same bytes elsewhere), and back.
std::filesystem::path pathOf(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& path);

}  // namespace quenda::test
