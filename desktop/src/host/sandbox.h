#pragma once
// The throw-away container each host operation's file work runs in: the sandbox image with no
// network, a read-only root, every capability dropped, user 1000:1000, the instance's memory, CPU
// and process limits, in-memory /tmp and /workspace, and exactly one host folder, the grant's
// canonical root, mounted at /approved (read-only unless the operation writes).
//
// `run_in_sandbox` holds the instance's effect lock across the image check, the creation and the
// registration in `containers`, so a stop never misses a container being made; a container found
// stopped or revoked at registration is removed at once.
//
// The grant is checked where it is used, after the mount: the engine resolves the /approved source
// only when the container starts, so a folder swapped for a link in between would bring the link's
// target in, and no look at the path beforehand can rule that out. Right before the start a
// one-time check file (`grant_check_prefix` and 16 random hex digits) holding a random token is
// made through the hold on the root (`fs::hold_folder`, no link on the way), so it lies in the
// granted folder whatever its name leads to by then; the container's first step, on a line before
// the command, reads it back (and removes it where the mount is writable) and ends the run before
// any of the command when the content differs; the host removes the file after the run. Such a run
// is refused with "Host path escaped the approved folder." and its container removed. A token and
// not device and inode numbers, since the Podman machine's file sharing on Windows keeps no inode
// numbers. (A read-only command may see the check file while it runs.)
//
// The command runs attached, under `timeout` inside the container and a deadline of the time limit
// + 2 s outside it; both outputs are read by two unnamed threads, each stopping past the output
// limit. Every path after a successful create ends with `rm -f`; a container that cannot be removed
// stays registered for the stop.
//
// Failures are of kind `Sandbox` with a `SandboxFault` telling what went wrong (the texts are
// diagnostics), except the registration check's `Refused` "Host operation was stopped before it
// could start.".

#include "host/host_access.h"
#include "host/host_failure.h"
#include "platform/fs/held_folder.h"
#include "platform/process/process.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::host {

inline constexpr std::string_view stopped_before_start_text = "Host operation was stopped before it could start.";
inline constexpr std::string_view sandbox_timed_out_text = "Host operation timed out and was stopped.";
// The start of the one-time check file's name in the granted folder while a run starts.
inline constexpr std::string_view grant_check_prefix = ".zephlin-grant-check-";

// "zephlin-host-" + the first 32 characters of the run key, each one not an ASCII letter or digit
// as "-", + "-" + `pid`.
std::string sandbox_container_name(std::string_view run_key, std::uint64_t pid);

// The `create` arguments after the engine's own flags, byte for byte per engine.
std::vector<std::string> sandbox_create_arguments(const HostAccess& access, const std::string& name,
                                                  const HostGrant& grant, bool writable, const std::string& command);

// `root` is the hold on the grant's root the operation checked its paths through; without it the
// run holds the root itself (a root that is a link now is refused as escaped).
std::expected<std::string, HostFailure> run_in_sandbox(HostAccess& access, const std::string& run_key,
                                                       const HostGrant& grant, const fs::HeldFolder& root,
                                                       bool writable, const std::string& command,
                                                       const std::string& input);
std::expected<std::string, HostFailure> run_in_sandbox(HostAccess& access, const std::string& run_key,
                                                       const HostGrant& grant, bool writable,
                                                       const std::string& command, const std::string& input);

// `rm -f`; a container the engine does not know counts as removed.
std::expected<void, HostFailure> remove_host_container(const HostAccess& access, const std::string& name);

// One engine command of the instance to its end (the process layer's output), or `Sandbox`
// "Could not run container engine: " + the system's text, or + `engine_stopped_answering_sentence`
// when it and the engine both stayed silent past the probe limit (`run_watched_command`).
std::expected<process::Output, HostFailure> run_engine_command(const HostAccess& access,
                                                               std::vector<std::string> arguments);

// The system's own text in a `run_engine_command` failure, for a message of the caller's wording.
std::string engine_error_cause(const HostFailure& failure);

}  // namespace zephlin::host
