#pragma once
// The throw-away container each host operation's file work runs in: the sandbox image with no
// network, a read-only root, every capability dropped, user 1000:1000, the instance's memory, CPU
// and process limits, in-memory /tmp and /workspace, and exactly one host folder, the grant's
// canonical root, mounted at /approved (read-only unless the operation writes).
//
// `run_in_sandbox` holds the instance's effect lock across the image check, the creation and the
// registration in `containers`, so a stop never misses a container being made; a container found
// stopped or revoked at registration is removed at once. Right before `create` the grant's root is
// made canonical again and must still be the recorded root, and after it the /approved source as
// the engine reports it must still lead there; otherwise the run is refused with "Host path escaped
// the approved folder." (a created container is removed without being started), so a granted
// folder replaced by a link never brings the link's target in. (Limit: Podman resolves the source
// only when the container starts, so a link swapped in between the second check and the start is
// not seen.) The command runs attached, under
// `timeout` inside the container and a deadline of the time limit + 2 s outside it; both outputs are
// read by two unnamed threads, each stopping past the output limit. Every path after a successful
// create ends with `rm -f`; a container that cannot be removed stays registered for the stop.
//
// Failures are of kind `Sandbox` with a `SandboxFault` telling what went wrong (the texts are
// diagnostics), except the registration check's `Refused` "Host operation was stopped before it
// could start.".

#include "host/host_access.h"
#include "host/host_failure.h"
#include "platform/process/process.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::host {

inline constexpr std::string_view stopped_before_start_text = "Host operation was stopped before it could start.";
inline constexpr std::string_view sandbox_timed_out_text = "Host operation timed out and was stopped.";

// "zephlin-host-" + the first 32 characters of the run key, each one not an ASCII letter or digit
// as "-", + "-" + `pid`.
std::string sandbox_container_name(std::string_view run_key, std::uint64_t pid);

// The `create` arguments after the engine's own flags, byte for byte per engine.
std::vector<std::string> sandbox_create_arguments(const HostAccess& access, const std::string& name,
                                                  const HostGrant& grant, bool writable, const std::string& command);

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
