#pragma once
// The installation root the program last launched, kept in the roaming application-data folder
// as `last-launched-root.json`: one JSON string naming a folder.

#include <filesystem>
#include <optional>

namespace zephlin::installation {

// The recorded root when the file holds a JSON string and the folder it names still exists; none
// for a missing, unreadable or malformed file, or a folder that is gone.
std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder);

}  // namespace zephlin::installation
