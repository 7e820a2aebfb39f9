#pragma once
// Path text of a given system, for the engine code's own use (paths of Windows built on any system).

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/host_system.h"

namespace zephlin::engine {

// The folder part of a path: the text before its last separator (`\` or `/` on Windows, `/`
// elsewhere), keeping a root ("/", "C:\"); none for a bare name.
std::optional<std::string> parent_folder(fs::HostSystem system, std::string_view path);

}  // namespace zephlin::engine
