#pragma once
// The previous-version folder `.zephlin-previous` of an installation root: a release update keeps
// the release it moves away from there, with a backup of the stack's database, until it has
// finished, so its presence means an update of the root did not finish.
//
// What the folder holds:
//   moved.json      the names of `moved_entry_names` that were in the root when the update set
//                   them aside, in that order; compact JSON. Written (through a temporary file and
//                   a rename, then the folder synced) before anything moves, so its presence means
//                   the set-aside began and a database backup, when there is one, is complete.
//   database.dump   the database backup, when the installation had saved data.
//   the moved entries, each under its own name.
//
// Commit rule: a finished update removes `moved.json` first and syncs that removal, and only then
// the rest of the folder. A folder without `moved.json` is therefore never restored from: putting
// it back moves no file and restores no database, it only removes the folder.
//
// Here: the folder's layout and its reading, which tells an unfinished update. The release update
// writes it (release_update/set_aside.h). Reads block and never fail.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::installation {

inline constexpr std::string_view previous_version_folder_name = ".zephlin-previous";
inline constexpr std::string_view moved_list_file_name = "moved.json";
inline constexpr std::string_view database_dump_file_name = "database.dump";

// The root entries an update sets aside, in the order they move.
inline constexpr std::string_view moved_entry_names[] = {
    "docker-compose.yml",        "container-images.json", ".zephlin-deployment",
    ".zephlin-prepared.json",    ".zephlin-dependencies.json", ".zephlin-launched.json",
    "agent-computer",            "shared",                "extension"};

inline std::filesystem::path previous_folder(const std::filesystem::path& root) {
    return root / previous_version_folder_name;
}

// True when `.zephlin-previous` in the root is a folder (links followed). A file of that name, or a
// root that cannot be read, counts as none.
bool has_previous_version(const std::filesystem::path& root);

// The `version` of the deployment marker inside `.zephlin-previous`; none when the folder or its
// marker is missing or unreadable.
std::optional<std::string> previous_version(const std::filesystem::path& root);

}  // namespace zephlin::installation
