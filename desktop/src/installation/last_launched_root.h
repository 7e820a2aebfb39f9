#pragma once
// The installation root the program last launched, kept in the roaming application-data folder
// as `last-launched-root.json`: one JSON string naming a folder (the canonical path the writer,
// `save_last_launched_root` in records.h, made of it).

#include "platform/fs/host_system.h"

#include <filesystem>
#include <optional>

namespace zephlin::installation {

// The recorded root when the file holds one JSON string that is an absolute path of `system` (on
// Windows with a drive and a root, or the `\\?\` or `\\server\` form); none for a missing,
// unreadable or malformed file, another JSON value, or a relative path. Whether the folder still
// exists is not looked at: callers that use the root meet its absence themselves.
std::optional<std::filesystem::path> read_last_launched_root(const std::filesystem::path& roaming_folder,
                                                             fs::HostSystem system = fs::build_host_system());

}  // namespace zephlin::installation
