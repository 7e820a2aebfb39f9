#pragma once
// The engine preparation: from whatever the computer has to an answering engine with Compose,
// shown as the `setup:progress` steps `engine`, `install-engine`, `create-machine`,
// `start-machine` and `health-gate`.
//
// One run of `prepare_engine_steps` goes: detect (saved engine, or both); keep an answering engine
// (fetching Compose quietly when it lacks one); else choose and install an engine; when the chosen
// engine still does not answer, create, start and check the Podman machine "zephlin" (4 CPUs,
// 6144 MiB, 60 GiB); detect once more. Each success replaces the process-wide container endpoint
// the local back end's tool receives. Nothing done is undone on failure. The engine pieces always
// live under the default installation folder, whichever root is prepared.
//
// The detections and machine steps run on the awaiting task's thread; the engine check and the
// engine choice run on the blocking pool. Nothing serialises two runs. The command takes no busy
// guard or start ticket.

#include <expected>
#include <optional>

#include <asio.hpp>

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "engine/machine.h"
#include "platform/app/app.h"
#include "platform/app/call.h"

namespace zephlin::engine {

asio::awaitable<std::expected<ContainerRuntime, commands::Problem>> prepare_engine_steps(app::AppHandle app,
                                                                                          std::optional<Engine> saved);

// Drives `prepare_engine_steps` to its end on the default task runtime and waits for it; for the
// installation and update flows, which call it from their blocking threads (never from a task).
std::expected<ContainerRuntime, commands::Problem> run_prepare_engine_steps(app::AppHandle app,
                                                                            std::optional<Engine> saved);

// The setup window's command: the selected root's (or the default root's) saved engine, the
// steps, then a fresh detection of the prepared engine.
asio::awaitable<std::expected<commands::EngineStatus, commands::Problem>> prepare_engine(app::AppHandle app);

// The start sequence's engine start: a saved engine that does not answer is brought up (Docker
// Desktop, or an existing Podman machine); a missing or unlistable machine is left alone. Answers
// its first probe when that found the engine answering, so the start need not ask again; none when
// it had to start something or nothing answers.
std::expected<std::optional<commands::EngineStatus>, commands::Problem> start_saved_engine(std::optional<Engine> saved,
                                                                                          app::App& app);

commands::Problem problem_from_failure(const EngineStepOutcome& outcome);

}  // namespace zephlin::engine
