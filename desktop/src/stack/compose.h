#pragma once
// The compose command of an installation root, its override files, and the images a deployment uses.
//
// Every compose invocation of a root is: the engine's executable, its endpoint flags, "compose",
// then the operation's own arguments; it runs with the root as working folder (unless said) and with
// the caller's environment map, then COMPOSE_PROJECT_NAME set to the root's project (overriding the
// map), then COMPUTER_NAMESPACE when the root assigns its project's Bots one (`zephlin-desktop` for
// the default project, the recorded one for a project of the root's own; see stack/project.h). No
// compose file is named here: operations that need one name it, the start names those of
// `compose_command_with_overrides`, all others leave the lookup to compose.
//
// Two ways to settle the project:
// - `compose_command` (read-only questions: ps, logs, config) falls back to `zephlin-desktop` when
//   the project cannot be chosen;
// - `compose_command_for_change` (up, restart, stop, down) refuses with the choice's Problem
//   instead, so a failed lookup can never make a change land on another installation's project.
//
// The harness port override: when `.env` gives a host port for the harness that differs from its
// container port, `.zephlin-harness-port.yml` is written into the root (only when its bytes
// differ) and every compose file of the project is named with "-f": those compose reports in
// COMPOSE_FILE (empty pieces dropped), or else the main and override files found in the root, then
// the port override file. Building runs the engine (project choice, "config --environment").
// Blocking; no lock.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/process/process.h"
#include "stack/env_file.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack {

inline constexpr std::string_view compose_file_name = "docker-compose.yml";
inline constexpr std::string_view harness_port_override_file_name = ".zephlin-harness-port.yml";
inline constexpr std::array<std::string_view, 4> main_compose_candidates = {
    "compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"};
inline constexpr std::array<std::string_view, 4> override_compose_candidates = {
    "compose.override.yml", "compose.override.yaml", "docker-compose.override.yml", "docker-compose.override.yaml"};

// "<root> does not exist yet. ..." or "<root> is not an Zephlin deployment: it has no
// docker-compose.yml."; only existence is tested.
std::expected<void, std::string> check_deployment_root(const std::filesystem::path& root);

process::Command compose_command(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                 const EnvValues& environment = {});
// Appends `arguments` to a built command line.
void append_arguments(process::Command& command, std::initializer_list<std::string_view> arguments);
std::expected<process::Command, commands::Problem> compose_command_for_change(const engine::ContainerRuntime& runtime,
                                                                              const std::filesystem::path& root,
                                                                              const EnvValues& environment = {});

// The first candidate that exists in the folder (a file or a folder of that name).
std::optional<std::string> first_existing_file(const std::filesystem::path& folder,
                                               std::span<const std::string_view> candidates);

// Digits only after an optional "+", 1 to 65535; else "The Bot's local port setting is invalid.
// Try Start again.".
std::expected<std::uint16_t, commands::Problem> parse_harness_port(std::string_view text);

// The five lines of the override that publishes host port H to container port C on both loopback
// addresses.
std::string harness_port_override_text(std::uint16_t host_port, std::uint16_t container_port);

// The compose files of the project from "config --environment" output: COMPOSE_FILE split at
// COMPOSE_PATH_SEPARATOR (";" when absent or empty), empty pieces dropped; none without COMPOSE_FILE.
std::optional<std::vector<std::string>> compose_files_from_environment(std::string_view output);

// The start's compose command: `compose_command_for_change` plus, when the harness ports differ,
// every compose file and the port override file.
std::expected<process::Command, commands::Problem> compose_command_with_overrides(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const EnvValues& environment = {});

// The image references of the deployment's services, sorted, without duplicates. When
// `project_folder` is not the root, compose runs there (with the root's `.env` given by
// "--env-file" when it is a regular file).
std::expected<std::vector<std::string>, commands::Problem> deployment_images(const engine::ContainerRuntime& runtime,
                                                                             const std::filesystem::path& root,
                                                                             const std::filesystem::path& project_folder,
                                                                             bool with_harness,
                                                                             const EnvValues& environment = {});

}  // namespace zephlin::stack
