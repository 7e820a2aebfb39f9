#pragma once
// The compose operations that change or report an installation's running stack: bring its
// services up for a start, find services that died during it, read a service's last log lines,
// build the failure report of a start, restart the server and worker, and take the whole stack
// down (the supervisor first, then the Bots' computers it started, then compose "down").
//
// Every operation blocks on one child process after another and takes no lock; the callers hold
// the shell's lifecycle lock where a stop needs it. The changing operations (up, restart, stop,
// down) refuse when the root's compose project cannot be settled rather than act on the default
// project. Failure texts built from a command's standard error are cleaned first.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "stack/env_file.h"

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack {

// "Zephlin could not inspect its Compose services."
inline constexpr std::string_view compose_services_sentence = "Zephlin could not inspect its Compose services.";
inline constexpr std::string_view start_failure_sentence =
    "Zephlin could not finish starting. Try Start again, or share the details below for help.";

// The services a start brings up, in order: postgres, agent-computer, server, worker, and
// agent-harness when the harness runs in the stack.
std::vector<std::string> stack_services(bool with_harness);

// What compose up answers when `cancelled` ended it; the start reports its own cancellation.
inline constexpr std::string_view compose_up_cancelled_text = "compose up was ended by a Stop";

// `environment` is the start's compose process map. Gives the services it started. Compose up runs
// watched (`run_watched_compose`): `cancelled` answering true ends it at once (its tree killed),
// and compose and the engine both staying silent past `compose_silence_limit()` end it with
// `engine_stopped_answering_sentence`. `on_silent` is told of a silence well before that
// (`run_watched_compose`).
std::expected<std::vector<std::string>, commands::Problem> start_stack_services(const engine::ContainerRuntime& runtime,
                                                                               const std::filesystem::path& root,
                                                                               bool with_harness,
                                                                               const EnvValues& environment,
                                                                               const std::function<bool()>& cancelled = {},
                                                                               const std::function<void(std::chrono::seconds)>& on_silent = {});

struct UnusableService {
    std::string service;
    std::string reason;  // one line of its log, or "no reason in its log"
    bool operator==(const UnusableService&) const = default;
};

// Services listed as exited (any case), `migrate` never, only those of `only` when it is given.
std::expected<std::vector<UnusableService>, commands::Problem> unusable_services(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
    const std::optional<std::set<std::string>>& only);

// Standard output then standard error of "logs --tail <lines> <service>", as `clean_command_output`
// leaves them for the user (no terminal escapes, no engine banner about its compose provider,
// trimmed); empty when compose cannot be run. Never fails.
std::string compose_logs(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                         std::string_view service, std::uint16_t lines);

// The start's failure report: the cause as one text with every secret value of `environment`
// replaced by "<NAME>" (longest values first), the cause's database reset kept.
commands::Problem start_failure_problem(const commands::Problem& cause, const EnvValues& environment);

std::expected<void, std::string> restart_server_and_worker(const engine::ContainerRuntime& runtime,
                                                           const std::filesystem::path& root);

// Nothing to do (success without compose) when no deployment is installed in the root. Every command
// of the stop (the namespace lookup, the supervisor, the Bots' computers, the down) runs watched, so
// an engine that stopped answering fails it with `engine_stopped_answering_sentence` instead of
// holding the stop for ever. `environment` is set on every compose command: the release's image
// variables, without which a compose file that names its images through them cannot be read when
// the root's `.env` lacks them (a root no start has written yet).
std::expected<void, std::string> compose_down(const engine::ContainerRuntime& runtime, const std::filesystem::path& root,
                                              const EnvValues& environment = {});

// True: a deployment was there and its supervisor and Bots' computers were stopped; false: no
// deployment is installed.
std::expected<bool, std::string> stop_supervisor(const engine::ContainerRuntime& runtime,
                                                 const std::filesystem::path& root, const EnvValues& environment = {});

// The supervisor's COMPUTER_NAMESPACE in the deployment's compose configuration; none when nothing
// is installed.
std::expected<std::optional<std::string>, std::string> resolve_computer_namespace(
    const engine::ContainerRuntime& runtime, const std::filesystem::path& root, const EnvValues& environment = {});

// Trimmed; empty means `zephlin`; valid when at most 64 ASCII letters, digits, `-` and `_`,
// beginning with a letter or digit.
std::optional<std::string> valid_computer_namespace(std::string_view text);

}  // namespace zephlin::stack
