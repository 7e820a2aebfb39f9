/*
 * Turns probes of the docker and podman clients into a single EngineStatus. `probe_engine_list`
 * holds the whole search; the other probes choose its candidates, while `check_engine_answers`
 * skips the search and asks one known runtime. A responding status carries the address that
 * answered, and `compose_ready_runtime` puts its Compose question to that same address.
 */
#include "engine/detection.h"

#include <fmt/core.h>

#include "engine/command.h"
#include "engine/machine.h"
#include "engine/saved_engine.h"
#include "state/root.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"

namespace zephlin::engine {
namespace {

commands::EngineStatus answering(const ContainerRuntime& runtime, std::string detail) {
    return {.engine = runtime.engine, .address = runtime, .responding = true, .engine_socket = std::nullopt,
            .detail = std::move(detail)};
}

// The machine to fall back on: the running "zephlin", else the first running machine.
std::optional<std::string> running_machine() {
    auto output = run_engine_command(engine_tool_command(Engine::podman, {"machine", "list", "--format", "json"}),
                                     probe_time_limit());
    // All three are ruled out before parsing, because a client that was killed or failed may have
    // printed only part of its JSON.
    if (!output || output->timed_out || !output->status.success()) return std::nullopt;
    auto machines = read_machine_listing(output->out);
    if (!machines) return std::nullopt;
    // The preferred name needs a pass of its own: with "work" listed before "zephlin" and both
    // running, a single pass would return "work".
    for (const auto& machine : *machines)
        if (machine.running && machine.name == machine_name) return machine.name;
    for (const auto& machine : *machines)
        if (machine.running) return machine.name;
    return std::nullopt;
}

}  // namespace

commands::EngineStatus probe_engine_list(std::span<const Engine> candidates) {
    for (auto engine : candidates) {
        const ContainerRuntime runtime{.engine = engine};
        if (engine_answers(runtime)) return answering(runtime, fmt::format("{} is answering.", engine_name(engine)));
    }
    // Keeps a search limited to docker from ending up on a podman machine.
    if (std::find(candidates.begin(), candidates.end(), Engine::podman) != candidates.end()) {
        if (auto machine = running_machine()) {
            // The connection can differ from the machine's name, so it is looked up rather than
            // reused.
            const ContainerRuntime runtime{.engine = Engine::podman, .connection = podman_connection_for_machine(*machine)};
            if (engine_answers(runtime))
                return answering(runtime, fmt::format("podman is answering on {}.", *runtime.connection));
        }
    }
    // Comes after all the probing, so an installed but silent docker cannot hide a podman that
    // answers.
    for (auto engine : candidates) {
        if (find_engine_executable(engine)) {
            return {.engine = engine,
                    .address = std::nullopt,
                    .responding = false,
                    .engine_socket = std::nullopt,
                    .detail = fmt::format("{} is installed but not answering. Start it and try again.", engine_name(engine))};
        }
    }
    return {.detail = "No container engine yet."};
}

commands::EngineStatus probe_engines(std::optional<Engine> engine) {
    if (engine) {
        // The span points into this local array, which outlives the call that reads it.
        const Engine one[] = {*engine};
        return probe_engine_list(one);
    }
    return probe_both_engines();
}

commands::EngineStatus probe_both_engines() {
    const Engine both[] = {Engine::docker, Engine::podman};
    return probe_engine_list(both);
}

commands::EngineStatus check_engine_answers(const ContainerRuntime& runtime) {
    commands::EngineStatus status{.engine = runtime.engine, .address = runtime};
    status.responding = engine_answers(runtime);
    const auto name = engine_name(runtime.engine);
    if (!status.responding) {
        status.detail = fmt::format("The original {} runtime is not answering. Start it and try again.", name);
    } else if (runtime.connection) {
        status.detail = fmt::format("{} is answering on {}.", name, *runtime.connection);
    } else {
        status.detail = fmt::format("{} is answering.", name);
    }
    return status;
}

std::expected<std::optional<ContainerRuntime>, commands::Problem> compose_ready_runtime(
    const commands::EngineStatus& status) {
    // An empty success, not a Problem: without an answering engine, nothing is known about
    // Compose.
    if (!status.address || !status.responding) return std::optional<ContainerRuntime>{};
    if (has_compose_v2(*status.address)) return std::optional<ContainerRuntime>{*status.address};
    return std::unexpected(commands::make_problem(compose_v2_hint(engine_name(status.address->engine))));
}

commands::EngineStatus detect_engine(app::App& app) {
    std::optional<std::filesystem::path> root;
    // A missing shell and a shell without a selected root both leave `root` empty, so both fall
    // back to the default folder.
    if (auto shell = app.state<state::Shell>()) root = shell->selected_root.get();
    const auto saved = read_saved_engine(root.value_or(state::default_root_folder()));
    auto status = probe_engines(saved);
    telemetry::record_engine_detected(status);
    return status;
}

}  // namespace zephlin::engine
