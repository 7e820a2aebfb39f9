#pragma once
// Clearing a Windows readiness blocker, remembering that Windows must restart, and restarting it.
//
// `windows_fix` runs the PowerShell fix script of a blocker, always as `-EncodedCommand` (UTF-16
// little-endian, base64). The feature and kernel scripts need administrator rights: they run
// inside a second, elevated PowerShell started through `Start-Process -Verb RunAs`, which writes
// its error record to `windows-fix-error.txt` when the script throws; the first PowerShell waits
// and exits with the elevated one's code, or with 1223 when the user declines the prompt. The
// default-version script runs as the user. Firmware and nested virtualization cannot be fixed
// from here.
//
// A fix that needs a restart writes the restart record `windows-restart.json`, {"boot":"…"} with
// the time Windows last started (UTC, yyyyMMddHHmmss, as PowerShell printed it), replaced
// atomically. `windows_restart_pending` answers true while that time is still the last boot;
// once Windows has started again, or the record is unreadable, it deletes the record and answers
// false. Both files live in the program's local data folder, which is created when missing.
//
// `windows_restart` puts the program into the user's RunOnce key (value "Zephlin", the quoted
// program path) so it starts once after the next sign-in, then runs `shutdown.exe /r /t 0`.
//
// On other systems nothing runs: `windows_restart_pending` is false and the others fail.
// Blocking; the fix waits as long as the elevation prompt and the script take (no time limit);
// the boot-time probe has the host's probe time limit. No lock guards the two files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "engine/windows_scripts.h"
#include "engine/windows_tools.h"
#include "platform/app/app.h"

namespace zephlin::engine {

inline constexpr std::string_view restart_record_file_name = "windows-restart.json";
inline constexpr std::string_view fix_error_file_name = "windows-fix-error.txt";
inline constexpr std::string_view boot_time_label = "when Windows last started (powershell)";

// None for `virtualization-disabled` and `nested-virtualization-unavailable`.
std::optional<FixScript> fix_script_for(commands::Blocker blocker);

std::expected<commands::WindowsFixOutcome, commands::Problem> run_windows_fix_script(const WindowsHost& host,
                                                                                      const FixScript& fix,
                                                                                      const std::filesystem::path& folder);

// What a finished fix run means: 0 is done (or restart-needed), 1223 the declined prompt, any
// other code a failure whose detail is the elevated copy's error record when it has text, else
// "exit CODE: STDERR" (the code as a signed 32-bit number).
std::expected<commands::WindowsFixOutcome, commands::Problem> fix_run_outcome(const FixScript& fix,
                                                                               const process::Output& run,
                                                                               const std::optional<std::string>& error_record);

std::expected<std::string, commands::Problem> last_boot_time(const WindowsHost& host);

// {"boot":"…"}, compact, no line break at the end.
std::string restart_record_text(std::string_view boot);
std::expected<void, std::string> write_restart_record(const std::filesystem::path& folder, std::string_view boot);
bool restart_record_pending(const std::filesystem::path& folder, std::string_view boot);

// The command `windows_restart`.
std::expected<void, commands::Problem> restart_windows(const WindowsHost& host = WindowsHost::current());

// The commands. `windows_fix` and `windows_restart_pending` block; the dispatcher runs them on the
// blocking pool.
std::expected<commands::WindowsFixOutcome, commands::Problem> windows_fix(
    app::App& app, commands::Blocker blocker, const WindowsHost& host = WindowsHost::current());
std::expected<bool, commands::Problem> windows_restart_pending(app::App& app,
                                                               const WindowsHost& host = WindowsHost::current());

}  // namespace zephlin::engine
