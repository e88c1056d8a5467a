/*
 * Portable temporary folders and whole-file reads and writes for tests. UTF-8 strings become paths
 * through u8string, so the same bytes name the same file on Windows and on POSIX systems.
 */
#include "test_files.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace quenda::test {

namespace fs = std::filesystem;

// Building the path from a u8string makes its bytes count as UTF-8 rather than as the system's
// narrow encoding.
fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8Of(const fs::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

TempDir::TempDir()
{
#ifdef _WIN32
    // No mkdtemp: a name of our own, which create_directory refuses to reuse.
    const fs::path base = fs::temp_directory_path();
    auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        // Each step of the seed gives a new candidate name, and create_directory answers false for
        // a folder that already exists, so a taken name costs one of the 100 attempts.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const fs::path dir = base / ("quenda-test-" + std::to_string(seed >> 40));
        if (fs::create_directory(dir)) path_ = utf8Of(dir);
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    char pattern[] = "/tmp/quenda-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(pathOf(path_), ignored);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(pathOf(path), std::ios::binary);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(pathOf(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quenda::test
