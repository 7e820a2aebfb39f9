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
// it back moves no file and restores no database, it only removes the folder. Removals never
// descend into links or junctions: a link is removed itself, whatever it points to.
//
// All operations block. Failure texts are lower-case causes, paths as the system writes them.

#include <expected>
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

// Removes the folder and everything in it; a missing folder is success. Failure:
// folder + ": " + the error.
std::expected<void, std::string> clear_previous_folder(const std::filesystem::path& folder);

// Into the existing `.zephlin-previous`: `moved.json` with the present entries (own metadata
// readable, so a broken link counts), then each entry renamed there. Failures:
// path of moved.json + ": " + error (nothing moved); "could not set <name> aside: " + error (the
// entries moved before it stay in the folder).
std::expected<void, std::string> set_previous_version_aside(const std::filesystem::path& root);

// Puts the moved entries back; false when the folder has no `moved.json` (nothing to put back).
// Per name: listed and saved there: the root entry is removed and the saved one renamed back;
// listed but no longer saved: left alone (put back already); not listed: the root entry is removed
// (the update brought it); with a root entry go the temporary files a cut write of it left there
// (`fs::write_file_atomic`'s, "<name>.tmp"). Running it again after a partial run finishes the
// job. Failures: the read error's text, the parser's text, "could not remove ..." or "could not
// put <name> back: ...".
std::expected<bool, std::string> put_previous_files_back(const std::filesystem::path& root);

// A missing path is success; a real folder goes with everything in it; a file, link or junction
// goes itself. Failure: "could not remove " + path + ": " + error.
std::expected<void, std::string> remove_root_entry(const std::filesystem::path& path);

// Commits a finished update or a complete put-back: `moved.json` removed and the removal synced,
// then the folder removed (a failure there is ignored: without `moved.json` the leftover is only
// ever removed). Fails only when `moved.json` stays: moved.json path + ": " + error.
std::expected<void, std::string> finish_previous_version(const std::filesystem::path& folder);

}  // namespace zephlin::installation
