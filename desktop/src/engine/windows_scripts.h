#pragma once
// The command lines and PowerShell scripts of the Windows readiness probes, fixes and restart, as
// texts: they are built the same on every system, and run by `run_windows_tool`
// (engine/windows_tools.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::engine {

// "-NoProfile", "-NonInteractive", "-Command", <script>: how every probe script is handed over.
std::vector<std::string> powershell_probe_arguments(std::string script);

// The PowerShell scripts of the probes, exactly as they are run.
std::string virtualization_script();
std::string administrator_script();
std::string wsl_service_script();
// The install state of one optional feature; fails unless exactly one feature has a state.
std::string feature_state_script(std::string_view feature);
// The user's default WSL version: 2 when nothing is set.
std::string default_version_script();

// The time Windows last started, UTC, as yyyyMMddHHmmss.
std::string boot_time_script();

struct FixScript {
    std::string script_text;
    bool elevated = false;
    bool restart_needed = false;

    bool operator==(const FixScript&) const = default;
};

// Turns on WSL and the Virtual Machine Platform (dism exit 3010 counts as done), then installs
// WSL without a distribution.
std::string feature_fix_script();
std::string default_version_fix_script();
// `wsl --update --web-download`, then the Store path when that fails.
std::string kernel_update_fix_script();

// The script as PowerShell's -EncodedCommand takes it: UTF-16LE bytes in padded base64.
std::string encode_powershell_command(std::string_view script);
// The text for a single-quoted PowerShell string: every quote PowerShell reads as a single quote
// (', and the typographic ‘ ’ ‚ ‛) doubled.
std::string single_quoted_text(std::string_view text);
// What `run_windows_fix_script` hands to PowerShell before encoding: the fix itself, or for an
// elevated fix the outer script that starts the elevated copy with the encoded inner script.
std::string fix_script_to_run(const FixScript& fix, const std::filesystem::path& error_file);

// `wsl.exe --version`, and the system check `wsl.exe --system --exec true`.
std::vector<std::string> wsl_version_arguments();
std::vector<std::string> wsl_system_check_arguments();

// The `reg.exe` arguments that make `program` start once at the user's next sign-in: value
// "Zephlin" of HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce, the quoted path.
std::vector<std::string> run_once_registry_arguments(const std::filesystem::path& program);
inline constexpr std::string_view run_once_key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce)";
inline constexpr std::string_view run_once_value = "Zephlin";

}  // namespace zephlin::engine
