#pragma once
// Test fixtures shared by every suite: a private temporary folder that is removed afterwards, and
// environment variables set for one scope and put back as they were.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zephlin::testing {

// A fresh folder under the system's temporary folder; removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Every folder, regular file and link below `folder` by its path relative to it: a folder's path
// ends with "/" and maps to "", a file maps to its bytes, a link to "-> " and its target (never
// followed).
std::map<std::string, std::string> file_tree(const std::filesystem::path& folder);

}  // namespace zephlin::testing
