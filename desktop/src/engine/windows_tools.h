#pragma once
// Running the Windows system tools that the readiness check and its fixes use (`powershell`,
// `wsl.exe`, `dism.exe`, `reg.exe`, `shutdown.exe`) for one computer, and turning a probe's output
// into text.
//
// The tools come from the system folder, never from the current folder or PATH
// (platform/windows/system_tools.h has the rule). The system folder is read through
// `WindowsHost::env`, so tests on any system give it a folder of fakes. The logic is Windows logic
// whatever the build; callers check `WindowsHost::system`.
//
// Time limits: the readiness probes run with `WindowsHost::probe_time_limit` and a hung probe's
// tree is killed; the fix scripts and the restart have none, since they wait for the user's answer
// to the elevation prompt and for downloads.
//
// Output decoding (`decode_probe_output`): UTF-16 little-endian when the bytes begin with FF FE or
// hold a zero byte (a leading FF FE is dropped; an odd count fails "Truncated UTF-16 probe output",
// a lone surrogate "invalid utf-16: lone surrogate found"), otherwise strict UTF-8 ("invalid utf-8
// sequence of N bytes from index I", "incomplete utf-8 byte sequence from index I").

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/problem.h"
#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"
#include "platform/process/process.h"
#include "platform/windows/system_tools.h"

namespace zephlin::engine {

inline constexpr std::chrono::milliseconds default_windows_probe_time_limit{std::chrono::seconds(90)};

// The computer the Windows readiness work runs on.
struct WindowsHost {
    fs::HostSystem system = fs::build_host_system();
    // SystemRoot, windir (and nothing else) are read through it.
    fs::EnvLookup env = fs::read_process_env;
    std::chrono::milliseconds probe_time_limit = default_windows_probe_time_limit;
    // The running program's full path (for the run-once value); empty: `fs::running_program_path`.
    std::function<std::expected<std::filesystem::path, std::string>()> program_path;
    // Whether Docker answers on its default endpoint; empty: the docker client is asked.
    std::function<bool()> docker_answers;

    // This process: the build's system, its environment, the real program path and Docker.
    static WindowsHost current() { return {}; }
};

// The folder a tool is taken from: System32, or its WindowsPowerShell\v1.0 for `powershell`.
std::expected<std::filesystem::path, std::string> windows_tool_folder(const WindowsHost& host, std::string_view program);

// Captured output, or the text of a start failure.
using ToolRun = windows::ToolRun;

// Runs `program` from the system folder with `arguments` (each one argument), to its end or to
// the time limit.
ToolRun run_windows_tool(const WindowsHost& host, std::string_view program, std::vector<std::string> arguments,
                         std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

std::expected<std::string, std::string> decode_probe_output(std::string_view bytes);

// "Zephlin could not check {label}. Close and reopen Zephlin to try again."
std::string probe_said(std::string_view label);
commands::Problem probe_problem(std::string_view label, std::string_view detail);

// The probe's standard output trimmed of white space, or its `Problem` (said: `probe_said`):
// "Could not start probe: …"; "Probe did not finish in time and was stopped.…" (the mended hang);
// "Probe exited with …\nstdout:\n…\nstderr:\n…" (an undecodable stream as its error text, ": "
// and its bytes as a decimal list "[1, 2]"); "Could not decode probe stdout: …" / "… stderr: …";
// "Probe returned empty output.\nstderr:\n…".
std::expected<std::string, commands::Problem> probe_text(std::string_view label, const ToolRun& run);

// Standard error for a failure detail: UTF-8 with invalid sequences replaced, trimmed.
std::string lossy_trimmed(std::string_view bytes);

using windows::path_from_utf8;
using windows::path_to_utf8;

}  // namespace zephlin::engine
