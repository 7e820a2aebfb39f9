/*
 * Turns the saved engine and a fresh survey of the computer into one EngineChoice, or a Problem
 * worded for the user. choose_engine and install_engine_quietly both run decide, which takes the
 * first branch that fits and ends in a Compose check, a Docker Desktop start or a Podman install.
 * A problem from one of those steps is handed up unchanged. ensure_engine_answering sits on top:
 * it starts from a status probed earlier, installs only when that engine lacks Compose, and then
 * probes again. The only state kept here is the test override of the system.
 */
#include "engine/choice.h"

#include <fmt/core.h>

#include <mutex>

#include "engine/command.h"
#include "engine/detection.h"
#include "engine/downloads.h"
#include "engine/engine_settings.h"
#include "engine/machine.h"
#include "telemetry/telemetry.h"

namespace zephlin::engine {
namespace {

std::mutex system_mutex;
std::optional<fs::HostSystem> system_for_testing;

fs::HostSystem choice_system() {
    // Held for this read only, so the setter is not blocked while a download or an installer runs.
    std::lock_guard lock(system_mutex);
    return system_for_testing.value_or(fs::build_host_system());
}

// The pieces this program fetches (the Compose executable, the Podman installer run by msiexec)
// are Windows programs: anywhere else the user installs the engine and Compose.
commands::Problem missing_engine_problem() {
    return commands::make_problem_with_detail(
        "Zephlin found no container engine it can use. Install Podman, or Docker with Compose v2, then try again.",
        fmt::format("docker: {}; podman: {}; Zephlin installs an engine itself only on Windows",
                    find_engine_executable(Engine::docker) ? "installed, not answering" : "not installed",
                    find_engine_executable(Engine::podman) ? "installed, not answering" : "not installed"));
}

commands::Problem missing_compose_problem(Engine engine) {
    const std::string name = engine == Engine::docker ? "Docker" : "Podman";
    return commands::make_problem_with_detail(
        fmt::format("{} is installed, but Compose v2 is missing. Install Compose v2 for {} (or use Podman or Docker "
                    "with Compose v2), then try again.",
                    name, name),
        fmt::format("`{} compose version` did not succeed; Zephlin installs Compose itself only on Windows",
                    engine_name(engine)));
}

// Expects an engine that the survey already found. Off Windows a missing Compose ends the choice;
// on Windows ensure_compose deals with it, and its success text becomes the detail.
std::expected<EngineChoice, commands::Problem> with_compose(const std::filesystem::path& engine_folder, Engine engine) {
    if (choice_system() != fs::HostSystem::windows) {
        // The engine's own default endpoint: there is no engine machine to ask here.
        if (!has_compose_v2(ContainerRuntime{engine})) return std::unexpected(missing_compose_problem(engine));
        return EngineChoice{"Compose is already here.", engine};
    }
    auto compose = ensure_compose(engine_folder, compose_check_runtime(engine));
    if (!compose) return std::unexpected(std::move(compose.error()));
    return EngineChoice{std::move(*compose), engine};
}

std::expected<EngineChoice, commands::Problem> with_docker_desktop(const ProgressSink& sink) {
    auto started = start_docker_desktop(sink);
    if (!started) return std::unexpected(std::move(started.error()));
    return EngineChoice{std::move(*started), Engine::docker};
}

// The order matters: install, record the outcome, find the executable, then Compose. A failure
// after the install leaves Podman in place, as nothing here removes it.
std::expected<EngineChoice, commands::Problem> with_new_podman(const std::filesystem::path& engine_folder,
                                                               const ProgressSink& sink, bool quiet) {
    if (!quiet && sink) sink("Installing Podman.");
    auto installed = install_podman(engine_folder);
    if (!quiet) {
        // Saved before the failure return below, so both outcomes are recorded. It reports the
        // installer alone: a later failure to find podman or to get Compose still counts as
        // Success here.
        telemetry::save_setup_event(telemetry::EngineInstalled{
            telemetry::Engine::Podman,
            installed ? telemetry::EngineInstallOutcome::Success : telemetry::EngineInstallOutcome::Failure});
    }
    if (!installed) return std::unexpected(std::move(installed.error()));
    // An installer's success does not prove that podman can be found. This process keeps the PATH
    // it started with, so a fresh install is usually found through the known install folders that
    // find_engine_executable tries after PATH.
    if (!find_engine_executable(Engine::podman)) {
        return std::unexpected(commands::make_problem_with_detail(
            "Zephlin installed the container engine, but cannot find it afterwards. Install Podman Desktop and start "
            "Zephlin again.",
            fmt::format("the {} installer reported success; podman is on neither PATH nor any install location this "
                        "platform uses",
                        podman_version)));
    }
    auto compose = ensure_compose(engine_folder, compose_check_runtime(Engine::podman));
    if (!compose) return std::unexpected(std::move(compose.error()));
    return EngineChoice{fmt::format("Podman {} and Compose {} installed.", podman_version, compose_version), Engine::podman};
}

std::expected<EngineChoice, commands::Problem> decide(const std::filesystem::path& folder, std::optional<Engine> saved,
                                                      const ProgressSink& sink, bool quiet) {
    const auto survey = survey_engines(saved);
    const auto engine_folder = engine_dir(folder);
    // With Docker saved, each path in this block returns, so Podman is never chosen or installed
    // in its place.
    if (saved == Engine::docker) {
        if (survey.docker_answers) return with_compose(engine_folder, Engine::docker);
        if (survey.desktop_installed) return with_docker_desktop(sink);
        return std::unexpected(commands::make_problem_with_detail(
            "Zephlin was installed with Docker, and Docker isn't running. Start Docker, then try again.",
            "this installation saved Docker as its engine; docker does not answer and there is no Docker Desktop to open"));
    }
    // A Docker Desktop without data does not count here. Example: Desktop installed but never
    // used, Docker silent and no Podman on Windows falls through to with_new_podman.
    if (!saved) {
        if (survey.docker_answers) return with_compose(engine_folder, Engine::docker);
        if (survey.desktop_installed && survey.desktop_has_data) return with_docker_desktop(sink);
    }
    // Reached with Podman saved, or with nothing saved and no usable Docker. Being installed is
    // enough; whether Podman answers is not asked here.
    if (survey.podman_installed) return with_compose(engine_folder, Engine::podman);
    // Must stay ahead of with_new_podman, whose installer runs only on Windows.
    if (choice_system() != fs::HostSystem::windows) return std::unexpected(missing_engine_problem());
    return with_new_podman(engine_folder, sink, quiet);
}

}  // namespace

void set_engine_choice_system_for_testing(std::optional<fs::HostSystem> system) {
    std::lock_guard lock(system_mutex);
    system_for_testing = system;
}

std::expected<EngineChoice, commands::Problem> choose_engine(const std::filesystem::path& folder,
                                                             std::optional<Engine> saved, const ProgressSink& sink) {
    return decide(folder, saved, sink, false);
}

std::expected<std::string, commands::Problem> install_engine_quietly(const std::filesystem::path& folder,
                                                                     std::optional<Engine> saved) {
    const ProgressSink discard = [](std::string_view) {};
    auto choice = decide(folder, saved, discard, true);
    if (!choice) return std::unexpected(std::move(choice.error()));
    // Only the text is returned. The engine that was chosen is dropped, so a caller that needs it
    // has to probe again.
    return std::move(choice->detail);
}

EngineCheck ensure_engine_answering(const commands::EngineStatus& status, const std::filesystem::path& folder,
                                    std::optional<Engine> saved) {
    if (!status.address || !status.responding) return EngineCheckNotNeeded{};
    if (has_compose_v2(*status.address)) return EngineCheckReady{status, std::nullopt};

    auto installed = install_engine_quietly(folder, saved);
    if (!installed) return EngineCheckFailed{std::move(installed.error())};
    // The quiet install may have settled on another engine than the one in `status`, so the old
    // address can't be reused.
    auto again = probe_engines(saved);
    if (!again.address || !again.responding) {
        return EngineCheckFailed{commands::make_problem_with_detail(
            "Zephlin installed Compose, but the container engine is not answering. Try again.", *installed)};
    }
    // Compose is asked for once more at the new address, since a successful install alone does not
    // show that this engine can use it. The fresh status goes out with the install text.
    if (has_compose_v2(*again.address)) return EngineCheckReady{std::move(again), std::move(*installed)};
    return EngineCheckFailed{commands::make_problem(compose_v2_hint(engine_name(again.address->engine)))};
}

}  // namespace zephlin::engine
