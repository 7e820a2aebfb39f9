/*
 * Brings the computer to one container runtime that answers, reporting progress stage by stage.
 * The core is prepare_engine_steps: it returns at the first stage that yields a runtime, so the
 * machine stages run only when the chosen engine still gives none. Its successes leave through one
 * helper that records the endpoint, and its failures carry a Problem. One wrapper drives it for
 * blocking callers, another feeds it the saved engine and answers with a fresh status.
 * start_saved_engine stands apart: it wakes an engine without going through the choice.
 */
#include "engine/prepare.h"

#include <future>

#include "engine/choice.h"
#include "engine/detection.h"
#include "engine/docker_desktop.h"
#include "engine/remembered_endpoint.h"
#include "engine/saved_engine.h"
#include "platform/runtime/runtime.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"

// g++ 12 takes asio's coroutine frame allocation for a mismatched new/delete pair once it inlines
// both ends (a false alarm: asio allocates and frees frames with its own matching operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zephlin::engine {
namespace {

// Passed to create_podman_machine in this order. Memory is counted in MiB and disk in GiB, so 6144
// here means 6 GiB.
constexpr std::uint32_t machine_cpus = 4;
constexpr std::uint32_t machine_memory_mib = 6144;
constexpr std::uint32_t machine_disk_gib = 60;

// Ends a machine stage as its outcome says; a failed one ends the run.
std::optional<commands::Problem> end_machine_step(app::App& app, std::string_view step, const EngineStepOutcome& outcome) {
    // The step is closed before the outcome is examined, so a failed stage shows its message too.
    // An empty result tells the caller to carry on.
    state::emit_step_done(app, step, outcome.ok, outcome.message);
    if (!outcome.ok) return problem_from_failure(outcome);
    return std::nullopt;
}

// Common exit of the successful paths. The endpoint is recorded first, so it is already in place
// when the "engine" step shows as done.
std::expected<ContainerRuntime, commands::Problem> succeed(app::App& app, const ContainerRuntime& runtime,
                                                           std::string_view engine_text) {
    engine::remember_container_endpoint(runtime);
    state::emit_step_done(app, "engine", true, engine_text);
    return runtime;
}

// Falls back to the default root's record both when the app holds no shell state and when no root
// is selected.
std::optional<Engine> saved_engine_of_selected_root(app::App& app) {
    std::optional<std::filesystem::path> root;
    if (auto shell = app.state<state::Shell>()) root = shell->selected_root.get();
    return read_saved_engine(root.value_or(state::default_root_folder()));
}

}  // namespace

commands::Problem problem_from_failure(const EngineStepOutcome& outcome) {
    commands::Problem problem;
    problem.said = outcome.message;
    problem.detail = outcome.detail;
    return problem;
}

// The handle is taken by value so that the coroutine frame keeps its own copy across suspensions;
// a reference could dangle by the time the task resumes.
asio::awaitable<std::expected<ContainerRuntime, commands::Problem>> prepare_engine_steps(app::AppHandle app,
                                                                                          std::optional<Engine> saved) {
    state::emit_step_running(*app, "engine", "Checking the software Zephlin needs.");
    const auto detected = probe_engines(saved);
    telemetry::record_engine_detected(detected);
    const auto folder = state::default_root_folder();

    auto check = co_await runtime::run_blocking(ensure_engine_answering, detected, folder, saved);
    // Failure has two layers: this one means the blocking task did not run, while the variant
    // inside tells what the check found.
    if (!check) {
        co_return std::unexpected(commands::make_problem_with_detail(
            "Zephlin could not check the software it runs on. Try again.", "the engine check did not run: " + check.error()));
    }
    if (auto* failed = std::get_if<EngineCheckFailed>(&*check)) {
        state::emit_step_done(*app, "install-engine", false, failed->problem.said);
        co_return std::unexpected(std::move(failed->problem));
    }
    // An answer that is neither failed nor ready passes both tests and leads on to the engine
    // choice below.
    if (auto* ready = std::get_if<EngineCheckReady>(&*check)) {
        if (ready->installed) state::emit_step_done(*app, "install-engine", true, *ready->installed);
        co_return succeed(*app, *ready->status.address, ready->status.detail);
    }

    state::emit_step_running(*app, "install-engine", "Looking for the software Zephlin runs on.");
    // The sink runs on the blocking thread; the emitters may be called from any thread.
    const ProgressSink sink = [app](std::string_view text) { state::emit_step_running(*app, "install-engine", text); };
    auto choice = co_await runtime::run_blocking(choose_engine, folder, saved, sink);
    if (!choice) {
        co_return std::unexpected(commands::make_problem_with_detail(
            "Zephlin could not install the software it needs. Try again.", "the install task did not run: " + choice.error()));
    }
    // The task ran, so the inner result counts now: an engine choice, or a Problem whose short
    // text also closes the step.
    if (!*choice) {
        state::emit_step_done(*app, "install-engine", false, choice->error().said);
        co_return std::unexpected(std::move(choice->error()));
    }
    state::emit_step_done(*app, "install-engine", true, (*choice)->detail);
    const Engine chosen = (*choice)->engine;

    // Probes the engine just chosen rather than the saved one, since the choice may differ from
    // it.
    const auto chosen_status = probe_engines(chosen);
    // Three results are possible: an error ends the run, a runtime finishes it, and an empty value
    // means the machine stages must follow.
    auto ready = compose_ready_runtime(chosen_status);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (*ready) {
        telemetry::record_engine_detected(chosen_status);
        co_return succeed(*app, **ready, chosen_status.detail);
    }

    state::emit_step_running(
        *app, "create-machine",
        "Preparing the engine machine. If Windows Subsystem for Linux is missing, Podman offers to install it. Windows "
        "then asks for administrator approval and a restart.");
    // Create, start and health check depend on this order. Each returns early on failure, so a
    // machine that could not be created is never started.
    if (auto failed = end_machine_step(*app, "create-machine",
                                       create_podman_machine(machine_cpus, machine_memory_mib, machine_disk_gib)))
        co_return std::unexpected(std::move(*failed));

    state::emit_step_running(*app, "start-machine", "Starting the engine machine.");
    if (auto failed = end_machine_step(*app, "start-machine", start_podman_machine())) co_return std::unexpected(std::move(*failed));

    state::emit_step_running(*app, "health-gate", "Waiting for the engine to answer.");
    if (auto failed = end_machine_step(*app, "health-gate", engine_health_gate(podman_machine_runtime())))
        co_return std::unexpected(std::move(*failed));

    // A passed health gate is not enough: the address handed back comes from this probe, which
    // must also find the engine responding.
    const auto last = probe_engines(chosen);
    telemetry::record_engine_detected(last);
    if (!last.address || !last.responding) {
        co_return std::unexpected(commands::make_problem_with_detail(
            "Zephlin set up the software it runs on, but it is still not answering. Try again.", last.detail));
    }
    // Closes the "engine" step, which has been open since the start of the run.
    co_return succeed(*app, *last.address, "The container engine is answering.");
}

std::expected<ContainerRuntime, commands::Problem> run_prepare_engine_steps(app::AppHandle app,
                                                                            std::optional<Engine> saved) {
    // Blocks the calling thread. An error here means the coroutine itself did not complete;
    // otherwise the steps' own result, success or Problem, is moved out unchanged.
    auto answer = runtime::block_on(prepare_engine_steps(std::move(app), saved));
    if (!answer)
        return std::unexpected(commands::make_problem_with_detail("Zephlin could not check the software it runs on. Try again.",
                                                                  "the engine check did not run: " + answer.error()));
    return std::move(*answer);
}

asio::awaitable<std::expected<commands::EngineStatus, commands::Problem>> prepare_engine(app::AppHandle app) {
    const auto saved = saved_engine_of_selected_root(*app);
    auto prepared = co_await prepare_engine_steps(app, saved);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The steps yield only a runtime, while the command answers with a full status, so the
    // prepared engine is probed once more.
    co_return probe_engines(prepared->engine);
}

// A success with an empty value does not prove that the engine answers, because no second probe
// follows a start. Callers that need certainty have to ask again.
std::expected<std::optional<commands::EngineStatus>, commands::Problem> start_saved_engine(std::optional<Engine> saved,
                                                                                          app::App& app) {
    const std::optional<commands::EngineStatus> none;
    if (auto status = probe_engines(saved); status.responding) return status;
    if (saved == Engine::docker) {
        const ProgressSink sink = [&app](std::string_view text) { state::emit_step_running(app, "engine", text); };
        if (auto started = start_docker_desktop_if_installed(sink); !started) return std::unexpected(started.error());
        return none;
    }
    // Having no saved engine leads here too, since only docker branches off above. With nothing
    // saved and nothing answering, an existing Podman machine is therefore started.
    auto exists = podman_machine_exists();
    if (!exists || !*exists) return none;
    state::emit_step_running(app, "start-machine", "Starting the engine machine.");
    const auto outcome = start_podman_machine();
    state::emit_step_done(app, "start-machine", outcome.ok, outcome.message);
    if (!outcome.ok) return std::unexpected(problem_from_failure(outcome));
    return none;
}

}  // namespace zephlin::engine
