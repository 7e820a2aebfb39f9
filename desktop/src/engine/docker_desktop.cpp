/*
 * Finds Docker Desktop and its data disks by testing a fixed list of paths, asks whether Docker
 * answers, and opens the program and polls when it does not. The survey combines these checks
 * without starting anything, while the start functions return either success or a problem whose
 * text can be shown. The only shared state is the timing, which sits behind a mutex and is copied
 * once per start, after the launch.
 */
#include "engine/docker_desktop.h"

#include <fmt/core.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/command.h"
#include "platform/process/process.h"

namespace zephlin::engine {
namespace {

std::mutex timing_mutex;
DockerDesktopTiming timing;

// Hands out a copy made under the lock, so a wait runs on one consistent pair of values even if
// the timing is replaced meanwhile.
DockerDesktopTiming current_timing() {
    std::lock_guard lock(timing_mutex);
    return timing;
}

std::optional<std::string> desktop_folder_variable(std::string_view name) {
    auto value = fs::read_process_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string under(const std::string& base, std::initializer_list<std::string_view> parts) {
    std::string path = base;
    for (auto part : parts) path = fs::join_path(fs::build_host_system(), path, part);
    return path;
}

// This overload of `exists` reports through the error code instead of throwing, so a path that
// cannot be examined counts as absent.
bool has_entry(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(path), error);
}

}  // namespace

void set_docker_desktop_timing_for_testing(DockerDesktopTiming next) {
    std::lock_guard lock(timing_mutex);
    timing = next;
}

std::optional<std::string> find_docker_desktop() {
    std::vector<std::string> places;
    if (auto local = desktop_folder_variable("LOCALAPPDATA")) places.push_back(under(*local, {"Programs", "DockerDesktop", "Docker Desktop.exe"}));
    if (auto program_files = desktop_folder_variable("ProgramFiles"))
        places.push_back(under(*program_files, {"Docker", "Docker", "Docker Desktop.exe"}));
    for (auto& place : places)
        if (has_entry(place)) return place;
    return std::nullopt;
}

bool docker_desktop_has_data() {
    std::vector<std::string> disks;
    if (auto local = desktop_folder_variable("LOCALAPPDATA")) {
        disks.push_back(under(*local, {"Docker", "wsl", "disk", "docker_data.vhdx"}));
        disks.push_back(under(*local, {"Docker", "wsl", "data", "docker_data.vhdx"}));
        disks.push_back(under(*local, {"Docker", "wsl", "data", "ext4.vhdx"}));
        disks.push_back(under(*local, {"Docker", "vm-data", "DockerDesktop.vhdx"}));
    }
    if (auto data = desktop_folder_variable("ProgramData")) disks.push_back(under(*data, {"DockerDesktop", "vm-data", "DockerDesktop.vhdx"}));
    for (auto& disk : disks)
        if (has_entry(disk)) return true;
    return false;
}

bool docker_answers() { return engine_answers(ContainerRuntime{.engine = Engine::docker}); }

EngineSurvey survey_engines(std::optional<Engine> saved) {
    EngineSurvey survey;
    // An empty `saved` also differs from Podman, so a computer without a choice has both engines
    // examined. With Podman saved, the three Docker fields stay false, which then means "not
    // looked at".
    if (saved != Engine::podman) {
        survey.desktop_installed = find_docker_desktop().has_value();
        survey.docker_answers = docker_answers();
        // Disks left behind by a removed Docker Desktop do not set the flag, because they are
        // looked for only when the program is found.
        if (survey.desktop_installed) survey.desktop_has_data = docker_desktop_has_data();
    }
    survey.podman_installed = find_engine_executable(Engine::podman).has_value();
    return survey;
}

std::expected<std::string, commands::Problem> start_docker_desktop(const ProgressSink& sink) {
    constexpr std::string_view running = "Docker Desktop is running.";
    // Asked before the program is looked up, so a Docker that works without Docker Desktop also
    // ends here, with no progress text and no launch.
    if (docker_answers()) return std::string(running);
    if (sink) sink("Starting Docker Desktop.");
    const auto executable = find_docker_desktop();
    if (!executable) return std::unexpected(commands::make_problem("Zephlin cannot find Docker Desktop. Install it, then try again."));
    if (auto launched = process::launch_detached(*executable); !launched) {
        return std::unexpected(commands::make_problem_with_detail(
            "Zephlin could not open Docker Desktop. Open it yourself, then try again.",
            fmt::format("opening {}: {}", *executable, launched.error())));
    }
    const auto wait = current_timing();
    // Changes to the system time do not move the steady clock, so they cannot shorten or stretch
    // the wait. The limit is tested between probes: with 180 s, a probe begun at 179 s still
    // counts.
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < wait.launch_wait) {
        if (docker_answers()) return std::string(running);
        std::this_thread::sleep_for(wait.probe_interval);
    }
    return std::unexpected(commands::make_problem_with_detail(
        "Docker Desktop didn't start. Open it and finish anything it shows, then try again.",
        fmt::format("Docker did not answer within {}s of opening Docker Desktop", wait.launch_wait.count())));
}

std::expected<void, commands::Problem> start_docker_desktop_if_installed(const ProgressSink& sink) {
    // A missing program is success here, whereas `start_docker_desktop` reports it as a problem
    // unless Docker already answers.
    if (!find_docker_desktop()) return {};
    auto started = start_docker_desktop(sink);
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
}

}  // namespace zephlin::engine
