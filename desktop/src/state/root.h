#pragma once
// Where installations live by default, and a command's `root` text as a path.
//
// `default_root_folder`: `HOME` when it is set and valid UTF-8 (an empty value counts as set and
// gives the relative folder "Zephlin"), else `USERPROFILE` under the same rule, else "."; joined
// with "Zephlin" by the system's separator. Read from the environment on every call; no file
// access, never fails.
//
// `root_path`: the text with white space (Unicode White_Space) trimmed at both ends; white space
// inside is kept. Every command that takes a `root` argument passes it through this first.

#include <filesystem>
#include <string_view>

#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"

namespace zephlin::state {

std::filesystem::path default_root_folder();
// The same rule for any system and environment (tests build the Windows form on any system).
std::string default_root_folder_text(fs::HostSystem system, const fs::EnvLookup& env);

std::filesystem::path root_path(std::string_view text);

}  // namespace zephlin::state
