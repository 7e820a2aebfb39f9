/*
 * Finds the folder by searching the text alone; the disk is never consulted.
 */
#include "engine/path_text.h"

namespace zephlin::engine {

std::optional<std::string> parent_folder(fs::HostSystem system, std::string_view path) {
    const auto separators = system == fs::HostSystem::windows ? std::string_view("\\/") : std::string_view("/");
    const auto last = path.find_last_of(separators);
    if (last == std::string_view::npos) return std::nullopt;
    // Keep the root itself: "/docker" lies in "/", "C:\docker.exe" in "C:\".
    if (last == 0) return std::string(path.substr(0, 1));
    // For "C:\docker.exe" the separator is at 2, so three characters are kept; "C:" alone would
    // mean the drive's current folder.
    if (system == fs::HostSystem::windows && last == 2 && path[1] == ':') return std::string(path.substr(0, 3));
    return std::string(path.substr(0, last));
}

}  // namespace zephlin::engine
