#pragma once
// Running the Windows system tools (`cmd`, `powershell`, `wsl.exe`, `reg.exe`, ...) from the system
// folder, and paths to and from UTF-8 text.
//
// Where the tools come from: always the system folder, `SystemRoot` (else `windir`; an empty value
// counts as unset) joined with `System32`; `powershell` from `System32\WindowsPowerShell\v1.0`.
// Never the current folder and never PATH, so a program of the same name elsewhere is not run. The
// child's working folder is the tool's own folder, so a script that names `powershell.exe` by
// itself finds the real one there and nothing from the folder this program started in. Standard
// input is empty, both outputs are captured and no console window opens.
//
// The two variables are read through the lookup given, so tests on any system give it a folder of
// fakes. The logic is Windows logic whatever the build; callers check the system they run on.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/paths.h"
#include "platform/process/process.h"

namespace zephlin::windows {

// `SystemRoot`, else `windir`; none when neither is set.
std::optional<std::filesystem::path> system_root(const fs::EnvLookup& env);

// The folder a tool is taken from: System32, or its WindowsPowerShell\v1.0 for `powershell`.
std::expected<std::filesystem::path, std::string> tool_folder(const fs::EnvLookup& env, std::string_view program);

// Captured output, or the text of a start failure.
using ToolRun = std::expected<process::Output, std::string>;

// Runs `program` from the system folder with `arguments` (each one argument), to its end or to
// the time limit (its process tree is killed there).
ToolRun run_system_tool(const fs::EnvLookup& env, std::string_view program, std::vector<std::string> arguments,
                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Paths to and from UTF-8 text, the program's text on every system (a plain std::string would
// be read in the ANSI code page on Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace zephlin::windows
