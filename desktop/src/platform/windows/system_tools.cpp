/*
 * Builds a command that runs a Windows tool from the system folder. The environment lookup gives
 * the Windows folder, tool_folder picks the folder below it, and run_system_tool uses that as both
 * search path and working directory before handing over to process::run. A folder that cannot be
 * found or used ends as an error text, before anything is started.
 */
#include "platform/windows/system_tools.h"

#include <fmt/core.h>

#include "platform/fs/host_system.h"

namespace zephlin::windows {

std::filesystem::path path_from_utf8(std::string_view text) {
    // A char8_t string makes the path constructor read the bytes as UTF-8.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::filesystem::path> system_root(const fs::EnvLookup& env) {
    for (const char* name : {"SystemRoot", "windir"}) {
        // An empty SystemRoot falls through to windir.
        if (auto value = env(name); value && !value->empty()) return path_from_utf8(*value);
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> tool_folder(const fs::EnvLookup& env, std::string_view program) {
    auto root = system_root(env);
    if (!root) return std::unexpected("the Windows folder is unknown: SystemRoot and windir are not set");
    auto folder = *root / "System32";
    // With C:\Windows as the root, powershell gives C:\Windows\System32\WindowsPowerShell\v1.0 and
    // other programs C:\Windows\System32.
    if (program == "powershell" || program == "powershell.exe") folder = folder / "WindowsPowerShell" / "v1.0";
    return folder;
}

ToolRun run_system_tool(const fs::EnvLookup& env, std::string_view program, std::vector<std::string> arguments,
                        std::optional<std::chrono::milliseconds> time_limit) {
    auto folder = tool_folder(env, program);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const std::string search = path_to_utf8(*folder);
    // The one folder is the whole search path; a separator inside it would split it.
    if (search.find(fs::search_path_separator(fs::build_host_system())) != std::string::npos)
        return std::unexpected(fmt::format("the system folder {} cannot be searched", search));
    process::Command command;
    command.argv.reserve(arguments.size() + 1);
    // The program goes in by name, and its folder travels separately as the search path.
    command.argv.emplace_back(program);
    for (auto& argument : arguments) command.argv.push_back(std::move(argument));
    command.search_path = search;
    command.working_directory = *folder;
    command.time_limit = time_limit;
    return process::run(command);
}

}  // namespace zephlin::windows
