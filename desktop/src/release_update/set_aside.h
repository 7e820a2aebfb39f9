#pragma once
// The release update's writes of the previous-version folder `.zephlin-previous`
// (installation/previous_version.h has what it holds and the commit rule): setting the release it
// moves away from aside, putting it back, and committing a finished update. Removals never descend
// into links or junctions: a link is removed itself, whatever it points to.
//
// All operations block. Failure texts are lower-case causes, paths as the system writes them.

#include <expected>
#include <filesystem>
#include <string>

namespace zephlin::release_update {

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

}  // namespace zephlin::release_update
