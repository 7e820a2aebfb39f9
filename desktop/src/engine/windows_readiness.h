#pragma once
// Whether anything on a Windows computer stops WSL 2, and with it the container engine, from
// running: the blockers, their probes and the instruction shown for each.
//
// `probe_windows_readiness` runs read-only probes one after another and stops at the first answer
// or failure: virtualization support (hypervisor present or firmware flag set), administrator
// rights, the WSL feature (and, when it is off, the WslService of WSL installed as a package), the
// Virtual Machine Platform feature, the default WSL version in the user's registry, the WSL kernel
// file, and only without that file `wsl.exe --version`. Which blocker it names follows from the
// administrator answer: a missing feature is `not-administrator` for a user who cannot switch it on.
//
// `windows_blocker`: on Windows the probes, then, when nothing blocks and Docker does not answer,
// the WSL system check (`wsl.exe --system --exec true` failing with HCS_E_HYPERV_NOT_INSTALLED or
// 0x80370102 means nested virtualization is missing); it records one `windows_stage` telemetry
// event per run. On other systems nothing blocks, nothing runs and nothing is recorded.
//
// Every probe runs with the host's probe time limit; a hung probe is killed and fails the check.
// Blocking: up to nine child processes in a row.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.h"
#include "commands/problem.h"
#include "engine/windows_scripts.h"
#include "engine/windows_tools.h"

namespace zephlin::engine {

using commands::Blocker;

// The probe labels, as failure sentences name them.
namespace probe_label {
inline constexpr std::string_view virtualization = "Windows virtualization support (powershell)";
inline constexpr std::string_view administrator = "Windows administrator rights (powershell)";
inline constexpr std::string_view wsl_feature = "the WSL feature state (powershell)";
inline constexpr std::string_view wsl_service = "the WSL service (powershell)";
inline constexpr std::string_view vm_platform = "the Virtual Machine Platform feature state (powershell)";
inline constexpr std::string_view default_version = "the default WSL version (registry)";
inline constexpr std::string_view kernel_file = "the WSL kernel file";
inline constexpr std::string_view wsl_version = "the WSL version (wsl.exe --version)";
}  // namespace probe_label

// The instruction shown for a blocker, commands between back-quotes.
std::string_view blocker_instruction(Blocker blocker);

// Whether the output of `wsl.exe --version` (labels translated to the display language) names a
// kernel: a "Kernel version" line, or, for translated output, a first line labelled with the
// word WSL and a second line without it, both holding dotted versions.
bool wsl_version_names_kernel(std::string_view text);

enum class KernelFile { present, absent };
// `SystemRoot`\System32\lxss\tools\kernel, links followed.
std::expected<KernelFile, commands::Problem> check_wsl_kernel_file(const WindowsHost& host);

std::expected<std::optional<Blocker>, commands::Problem> probe_windows_readiness(const WindowsHost& host);
// Never fails: a check that cannot run blocks nothing.
std::optional<Blocker> check_wsl_system(const WindowsHost& host);

// The command `windows_blocker`.
std::expected<std::optional<Blocker>, commands::Problem> windows_blocker(const WindowsHost& host = WindowsHost::current());
// The command `windows_blocker_instruction`.
std::string windows_blocker_instruction(Blocker blocker);

}  // namespace zephlin::engine
