#pragma once
// The previous-version folder `.zephlin-previous` of an installation root: a release update keeps
// the release it moves away from there until it has finished, so its presence means an update of
// the root did not finish. Read-only here; blocking; never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::installation {

inline constexpr std::string_view previous_version_folder_name = ".zephlin-previous";

// True when `.zephlin-previous` in the root is a folder (links followed). A file of that name, or a
// root that cannot be read, counts as none.
bool has_previous_version(const std::filesystem::path& root);

// The `version` of the deployment marker inside `.zephlin-previous`; none when the folder or its
// marker is missing or unreadable.
std::optional<std::string> previous_version(const std::filesystem::path& root);

}  // namespace zephlin::installation
