/*
 * Runs the PowerShell script that clears a Windows readiness blocker and keeps track of the
 * restart that some scripts call for. `windows_fix` picks the script, runs it and, when a restart
 * is needed, stores the time Windows last started; `windows_restart_pending` later compares that
 * stored text with the current answer, and equal texts mean Windows has not started again. The
 * restart record and the script's error file share the app's local data folder, so both commands
 * must see the same folder.
 */
#include "engine/windows_fixes.h"

#include <cstdint>
#include <system_error>

#include <fmt/core.h>

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace zephlin::engine {
namespace {

using commands::Blocker;
using commands::Problem;
using commands::WindowsFixOutcome;

constexpr std::string_view could_not_set_up = "Zephlin could not set up Windows Subsystem for Linux.";
constexpr std::string_view could_not_set_up_try_again =
    "Zephlin could not set up Windows Subsystem for Linux. Try again, or run the commands yourself.";
constexpr std::string_view cannot_change = "Zephlin cannot change this setting. Follow the steps on this screen.";
constexpr std::string_view permission_declined =
    "Windows did not get permission to make the change. Choose Set up Windows again and approve the prompt, or run the "
    "commands yourself.";
constexpr std::string_view could_not_restart = "Zephlin could not restart Windows. Restart it from the Start menu.";
constexpr std::string_view not_windows = "this computer does not run Windows";

// The system's code for an operation the user cancelled (the declined elevation prompt).
constexpr std::uint32_t cancelled_by_user = 1223;
// Restart records are a few dozen bytes; anything this large is not one.
constexpr std::uint64_t record_read_limit = 64 * 1024;

struct AwaitingRestart {
    // Kept as the text the probe returned and compared as text, never parsed as a time, so the
    // probe's format must stay the same between writing and checking.
    std::string boot;
};

void write_json(json::JsonWriter& writer, const AwaitingRestart& record) {
    writer.begin_object();
    writer.field("boot", record.boot);
    writer.end_object();
}

std::expected<AwaitingRestart, std::string> read_restart_record(std::string_view text) {
    static const auto shape =
        json::record_shape<AwaitingRestart>("AwaitingRestart", json::UnknownKeys::skip, json::required("boot", &AwaitingRestart::boot));
    return shape.read_text(text);
}

// For files whose absence is the goal: a missing file is no error, and a failed removal is dropped
// because no caller could act on it.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The error record the elevated script wrote: none when there is no file or nothing readable.
std::optional<std::string> read_fix_error(const std::filesystem::path& path) {
    auto bytes = fs::read_file(path, record_read_limit);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    // Windows PowerShell writes UTF8 with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text::to_valid_utf8(text);
}

// The cast shows large unsigned codes as the negative numbers they stand for: 4294967295 becomes
// `exit -1: ...`. A run that ended without a code gets the description of its status in that
// place.
std::string exit_detail(const process::Output& output) {
    const std::string code = output.status.code
                                 ? std::to_string(static_cast<std::int32_t>(*output.status.code))
                                 : process::describe_exit_status(output.status);
    return fmt::format("exit {}: {}", code, lossy_trimmed(output.err));
}

}  // namespace

// Three blockers share the feature script. The feature and kernel scripts carry both flags and so
// lead to a restart record; the default-version script carries neither and ends as done. There is
// no default case, so a compiler that warns about unhandled enum values can point out a blocker
// added later.
std::optional<FixScript> fix_script_for(Blocker blocker) {
    switch (blocker) {
    case Blocker::wsl_absent:
    case Blocker::virtual_machine_platform_disabled:
    case Blocker::not_administrator: return FixScript{feature_fix_script(), true, true};
    case Blocker::wsl_one: return FixScript{default_version_fix_script(), false, false};
    case Blocker::wsl_no_kernel: return FixScript{kernel_update_fix_script(), true, true};
    case Blocker::virtualization_disabled:
    case Blocker::nested_virtualization_unavailable: break;
    }
    return std::nullopt;
}

std::expected<WindowsFixOutcome, Problem> run_windows_fix_script(const WindowsHost& host, const FixScript& fix,
                                                                 const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up), ec.message()));
    const auto error_file = folder / fix_error_file_name;
    // The script writes this file only when it throws, so a leftover from an earlier run would be
    // reported as the error of this one.
    remove_quietly(error_file);

    const std::string encoded = encode_powershell_command(fix_script_to_run(fix, error_file));
    const auto run = run_windows_tool(host, "powershell",
                                      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", encoded});
    // This branch means the tool gave no finished run at all; a script that ran and failed arrives
    // as an exit code and is judged below.
    if (!run) return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up), run.error()));

    return fix_run_outcome(fix, *run, read_fix_error(error_file));
}

std::expected<WindowsFixOutcome, Problem> fix_run_outcome(const FixScript& fix, const process::Output& run,
                                                          const std::optional<std::string>& error_record) {
    // Success is decided by the exit status alone, before the error record is looked at.
    if (run.status.success()) return fix.restart_needed ? WindowsFixOutcome::restart_needed : WindowsFixOutcome::done;
    // A status without a code compares unequal here and goes on to the general failure.
    if (run.status.code == cancelled_by_user) return std::unexpected(commands::make_problem(std::string(permission_declined)));
    // The elevated copy's own error text says more than the outer exit code, so it comes first.
    // With no record or a blank one, code 1 and the error output `denied` give `exit 1: denied`.
    const std::string detail = error_record && !commands::is_blank(*error_record) ? *error_record : exit_detail(run);
    return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up_try_again), detail));
}

std::expected<std::string, Problem> last_boot_time(const WindowsHost& host) {
    // This probe is bounded by the host's time limit, unlike the fix run, which may be waiting for
    // a person to answer the prompt.
    return probe_text(boot_time_label, run_windows_tool(host, "powershell", powershell_probe_arguments(boot_time_script()),
                                                        host.probe_time_limit));
}

std::string restart_record_text(std::string_view boot) { return json::to_json_text(AwaitingRestart{std::string(boot)}); }

std::expected<void, std::string> write_restart_record(const std::filesystem::path& folder, std::string_view boot) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return fs::write_file_atomic(folder / restart_record_file_name, restart_record_text(boot));
}

// Checking also cleans up. With `{"boot":"A"}` on disk, asking with `A` answers true and keeps the
// file, so asking again gives the same answer; asking with `B` removes it and answers false. A
// file that cannot be read or parsed takes the second path too.
bool restart_record_pending(const std::filesystem::path& folder, std::string_view boot) {
    const auto path = folder / restart_record_file_name;
    if (auto bytes = fs::read_file(path, record_read_limit)) {
        auto record = read_restart_record(*bytes);
        if (record && record->boot == boot) return true;
    }
    // Windows has started since the fix, or the record is no use: either way it is done with.
    remove_quietly(path);
    return false;
}

std::expected<void, Problem> restart_windows(const WindowsHost& host) {
    if (host.system != fs::HostSystem::windows)
        return std::unexpected(commands::make_problem_with_detail(std::string(could_not_restart), not_windows));
    // A host may supply its own program path; otherwise the path of the running program is used.
    // Failing to find one ends the call before the registry or the shutdown is touched.
    auto program = host.program_path ? host.program_path() : fs::running_program_path();
    if (!program) return std::unexpected(commands::make_problem_with_detail(std::string(could_not_restart), program.error()));
    // Best effort: without the value the user starts the program again by hand.
    (void)run_windows_tool(host, "reg.exe", run_once_registry_arguments(*program));
    // The registry value has to be written before this, because a delay of 0 leaves no time for
    // further work once the shutdown is accepted.
    const auto shutdown = run_windows_tool(host, "shutdown.exe", {"/r", "/t", "0"});
    if (!shutdown) return std::unexpected(commands::make_problem_with_detail(std::string(could_not_restart), shutdown.error()));
    // The tool can start and still refuse, so its exit status is checked apart from the failure to
    // run it.
    if (!shutdown->status.success())
        return std::unexpected(commands::make_problem_with_detail(std::string(could_not_restart), lossy_trimmed(shutdown->err)));
    return {};
}

std::expected<WindowsFixOutcome, Problem> windows_fix(app::App& app, Blocker blocker, const WindowsHost& host) {
    if (host.system != fs::HostSystem::windows)
        return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up), not_windows));
    const auto fix = fix_script_for(blocker);
    if (!fix) return std::unexpected(commands::make_problem(std::string(cannot_change)));
    // Resolved before the script runs: the folder holds both the error file and the restart
    // record, and without it the call ends while nothing has been changed.
    auto folder = app.app_local_data_dir();
    if (!folder) return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up_try_again), folder.error()));
    auto outcome = run_windows_fix_script(host, *fix, *folder);
    // Failures and plain `done` leave here without a record, so only an outcome that needs a
    // restart goes on.
    if (!outcome || *outcome == WindowsFixOutcome::done) return outcome;
    // The change is made; without the record a later start cannot tell that Windows still owes a restart.
    auto boot = last_boot_time(host);
    if (!boot) return std::unexpected(std::move(boot.error()));
    if (auto written = write_restart_record(*folder, *boot); !written)
        return std::unexpected(commands::make_problem_with_detail(std::string(could_not_set_up_try_again), written.error()));
    return WindowsFixOutcome::restart_needed;
}

std::expected<bool, Problem> windows_restart_pending(app::App& app, const WindowsHost& host) {
    if (host.system != fs::HostSystem::windows) return false;
    auto folder = app.app_local_data_dir();
    // Without a data folder there is no record to consult, so the answer is no restart instead of
    // a problem.
    if (!folder) return false;
    // Most starts have no record: they need not wait for PowerShell to learn the boot time.
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present. Only a
    // definite not-found ends here; when the status cannot be determined, the full check runs.
    if (std::filesystem::symlink_status(*folder / restart_record_file_name, ec).type() == std::filesystem::file_type::not_found)
        return false;
    auto boot = last_boot_time(host);
    // A failed probe leaves the record in place, so a later call can still decide.
    if (!boot) return std::unexpected(std::move(boot.error()));
    return restart_record_pending(*folder, *boot);
}

}  // namespace zephlin::engine
