#pragma once
// Which container engine is there and whether it answers.
//
// `probe_engine_list` (candidates, in order):
// 1. the first candidate whose default endpoint answers (`engine_answers`): "<engine> is answering.";
// 2. with Podman among the candidates and nothing answering, once: the machine listing; the
//    running machine "zephlin", else the first running one; its connection
//    (`podman_connection_for_machine`); when that answers: "podman is answering on <connection>.";
// 3. the first candidate whose executable is found: address null, not responding,
//    "<engine> is installed but not answering. Start it and try again.";
// 4. "No container engine yet.", engine and address null.
// Probing never fails: a client that cannot start, exits non-zero, prints nothing, prints unreadable
// JSON or outlives the probe time limit counts as not answering. Nothing is cached; blocking.
//
// `detect_engine` (the setup window's synchronous command): the selected root (or the default
// root), its saved engine, `probe_engines` with it, then the engine-detected telemetry event.

#include <expected>
#include <optional>
#include <span>

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "platform/app/app.h"

namespace zephlin::engine {

commands::EngineStatus probe_engine_list(std::span<const Engine> candidates);
// One engine, or Docker then Podman for none.
commands::EngineStatus probe_engines(std::optional<Engine> engine);
commands::EngineStatus probe_both_engines();

// A runtime already chosen: its answer, the runtime kept as `address` either way.
commands::EngineStatus check_engine_answers(const ContainerRuntime& runtime);

// None without an answering address; the address when it has Compose v2; else the missing-Compose
// `Problem` for its engine.
std::expected<std::optional<ContainerRuntime>, commands::Problem> compose_ready_runtime(
    const commands::EngineStatus& status);

commands::EngineStatus detect_engine(app::App& app);

}  // namespace zephlin::engine
