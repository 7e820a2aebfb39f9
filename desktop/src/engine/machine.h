#pragma once
// The program's one Podman machine, "zephlin": create, start (user-mode networking on), pin the
// host alias `host.containers.internal` inside it, pick its connection, and the health gate.
//
// Every machine command runs through `run_podman`: the Podman executable (found, else the bare
// name), no endpoint flags, the engine bin folder first on PATH. The listing and inspection
// queries have the probe time limit (see engine/command.h); creating, starting and the commands
// run inside the machine wait as long as they take (a first start may install WSL and wait for
// the user). Failure texts: "could not run podman: {}" when it cannot start, else
// `describe_failed_command`.
//
// The three steps (`create_podman_machine`, `start_podman_machine`, `engine_health_gate`) never
// fail outward: each answers an `EngineStepOutcome`, whose failure message `machine_step_failure`
// chooses. Nothing here stops, removes or re-creates the machine. No state, no locks; blocking.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/process/process.h"

namespace zephlin::engine {

inline constexpr std::string_view machine_name = "zephlin";

// One engine-machine step's result.
struct EngineStepOutcome {
    std::string message;
    std::optional<std::string> detail;  // kept only when not blank
    bool ok = false;

    bool operator==(const EngineStepOutcome&) const = default;
};

struct MachineState {
    std::string state;
    bool user_mode_networking = false;
    bool rootful = false;  // false when not reported

    bool operator==(const MachineState&) const = default;
};

struct MachineConnectionInfo {
    // "npipe://" and the pipe path (backslashes as "/"), or "unix://" and the socket path.
    std::optional<std::string> address;
    std::optional<bool> rootful;  // none: not reported

    bool operator==(const MachineConnectionInfo&) const = default;
};

// One element of `podman machine list --format json` as detection reads it.
struct MachineListing {
    std::string name;
    bool running = false;
};

// Standard output (invalid UTF-8 replaced, trimmed), or the failure text.
std::expected<std::string, std::string> run_podman(const std::vector<std::string>& arguments);
// "{program} {args...} exited with status {code}[; stdout: {out}][; stderr: {err}]" (cleaned).
std::string describe_failed_command(std::string_view program, const std::vector<std::string>& arguments,
                                    const process::Output& output);

// The listing as detection reads it: every element needs `Name` (text) and `Running` (boolean).
std::expected<std::vector<MachineListing>, std::string> read_machine_listing(std::string_view text);

std::expected<bool, std::string> podman_machine_exists();
EngineStepOutcome create_podman_machine(std::uint32_t cpus, std::uint32_t memory_mib, std::uint32_t disk_gib);
EngineStepOutcome start_podman_machine();

std::expected<MachineState, std::string> read_machine_state(std::string_view inspect_output);
// The address `host.containers.internal` resolves to inside the machine, pinned in its
// `containers.conf.d`; the Podman service there restarts only when the file changed.
std::expected<void, std::string> pin_host_alias(bool rootful);
// The script that puts the two-line alias file in place (one argument of `machine ssh`).
std::string host_alias_script(bool rootful, std::string_view ipv4);
// The first piece of `getent ahostsv4` output that reads as dotted-decimal IPv4.
std::optional<std::string> first_ipv4(std::string_view text);
// Only for a Podman runtime on the connection "zephlin" or "zephlin-root"; others pass at once.
std::expected<void, std::string> ensure_podman_host_alias(const ContainerRuntime& runtime);

std::expected<MachineConnectionInfo, std::string> read_machine_connection(std::string_view inspect_output,
                                                                          std::string_view name);
std::expected<MachineConnectionInfo, std::string> inspect_podman_machine(std::string_view connection);
std::string choose_machine_connection(std::string_view name, bool rootful);
std::string podman_connection_for_machine(std::string_view name);
ContainerRuntime podman_machine_runtime();

EngineStepOutcome engine_health_gate(const ContainerRuntime& runtime);

// The missing-Compose sentence for "docker" or "podman".
std::string compose_v2_hint(std::string_view engine);
EngineStepOutcome machine_step_failure(std::string_view failure);
commands::Problem problem_with_raw_detail(std::string said, std::string_view raw);

}  // namespace zephlin::engine
