#pragma once
// Known folders and path rules per system.
//
// Every function takes the `HostSystem` whose rules apply, so the Windows forms (drive letters, `\`,
// `;` search paths) are computed and tested on any build. Paths for a system other than the build's
// are plain text joined with that system's separator; a `std::filesystem::path` made from them is
// only meaningful on that system.
//
// Known folders are read from the environment on every call (through `EnvLookup`, the process
// environment by default) and are absent when the environment does not tell. A variable set to the
// empty text counts as unset. Nothing here creates or checks a folder on disk.
//
//   folder         windows                      linux                            macos
//   home           HOME, else USERPROFILE       HOME, else USERPROFILE           same
//   local data     LOCALAPPDATA, else           XDG_DATA_HOME (absolute), else   ~/Library/Application Support
//                  ~\AppData\Local              ~/.local/share
//   roaming data   APPDATA, else                XDG_CONFIG_HOME (absolute),      ~/Library/Application Support
//                  ~\AppData\Roaming            else ~/.config
//   cache          local data                   XDG_CACHE_HOME (absolute),       ~/Library/Caches
//                                               else ~/.cache
//   temp           TMP, else TEMP               TMPDIR, else /tmp                TMPDIR, else /tmp

#include "platform/fs/host_system.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::fs {

// One environment variable's value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment (UTF-8 on every system).
std::optional<std::string> read_process_env(std::string_view name);

std::optional<std::filesystem::path> home_folder(HostSystem system, const EnvLookup& env = read_process_env);
std::optional<std::filesystem::path> local_app_data_folder(HostSystem system, const EnvLookup& env = read_process_env);
std::optional<std::filesystem::path> roaming_app_data_folder(HostSystem system,
                                                             const EnvLookup& env = read_process_env);
std::optional<std::filesystem::path> cache_folder(HostSystem system, const EnvLookup& env = read_process_env);
std::optional<std::filesystem::path> temp_folder(HostSystem system, const EnvLookup& env = read_process_env);

// `base` and `child` joined by one separator of the system (`\` on Windows, `/` elsewhere); no
// separator is added when `base` is empty or already ends with one.
std::string join_path(HostSystem system, std::string_view base, std::string_view child);

// Whether the text is an absolute path on that system: `/...` on POSIX; `C:\...`, `C:/...` or
// `\\server\...` on Windows (a bare `\x` or `C:x` is relative there).
bool is_absolute_path(HostSystem system, std::string_view path);

// ';' on Windows, ':' elsewhere.
char search_path_separator(HostSystem system);

// The entries of a search path (`PATH`), in order, empty entries dropped. On Windows, double
// quotes group text that holds a ';' and are themselves removed.
std::vector<std::string> split_search_path(HostSystem system, std::string_view value);

// The entries joined by the system's separator. Fails ("folder contains the search path separator")
// when an entry holds the separator, or on Windows a double quote: such a list cannot be read back.
std::expected<std::string, std::string> join_search_path(HostSystem system, std::span<const std::string> entries);

// Whether two paths are the same as paths: equal text, or equal components. Repeated separators, a
// trailing separator and `.` components after the first do not count; `..` is a component like any
// other. On Windows `\` and `/` both separate (except after a `\\?\` prefix), the drive letter is
// compared without regard to case and every other letter exactly. Purely textual: callers that need
// links or relative parts resolved make both paths canonical first, or ask `is_same_file`.
bool is_same_path(HostSystem system, std::string_view a, std::string_view b);
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether both paths exist and name the same file or folder (device and file identity).
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A folder as the user typed it, without white space (Unicode White_Space) at either end.
std::string_view trim_folder_text(std::string_view text);

}  // namespace zephlin::fs
