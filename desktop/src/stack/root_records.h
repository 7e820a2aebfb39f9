#pragma once
// What the stack reads of the installation's records (installation/records.h writes them): their
// names in a root, whether a root holds one, and the installation root the program last launched,
// kept in the roaming application-data folder as `last-launched-root.json`: one JSON string naming
// a folder (the canonical path the writer, `save_last_launched_root`, made of it).

#include "platform/fs/host_system.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zephlin::stack {

inline constexpr std::string_view prepared_record_file_name = ".zephlin-prepared.json";
inline constexpr std::string_view launched_record_file_name = ".zephlin-launched.json";
inline constexpr std::string_view last_launched_root_file_name = "last-launched-root.json";

// True when `.zephlin-prepared.json`, else `.zephlin-launched.json`, is a regular file (links
// followed); anything unreadable counts as absent.
bool has_installation_record(const std::filesystem::path& root);

// The recorded root when the file holds one JSON string that is an absolute path of `system` (on
// Windows with a drive and a root, or the `\\?\` or `\\server\` form); none for a missing,
// unreadable or malformed file, another JSON value, or a relative path. Whether the folder still
// exists is not looked at: callers that use the root meet its absence themselves.
std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder,
                                                             fs::HostSystem system = fs::build_host_system());

}  // namespace zephlin::stack
