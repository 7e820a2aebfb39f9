#pragma once
// Docker Desktop: where it is, whether it was used before, starting it and waiting for Docker, and
// the survey of the computer on which the engine choice decides.
//
// Places (a place whose variable is unset or empty is skipped; the first that exists, file or
// folder, wins): LOCALAPPDATA\Programs\DockerDesktop\Docker Desktop.exe, then
// ProgramFiles\Docker\Docker\Docker Desktop.exe. Data disks under LOCALAPPDATA (Docker\wsl\disk,
// Docker\wsl\data, Docker\vm-data) and ProgramData (DockerDesktop\vm-data).
//
// `start_docker_desktop` opens it when Docker does not answer and waits, probing at once and then
// every 2 s, until Docker answers or 180 s have passed since the launch. It never stops Docker
// Desktop. Blocking (up to three minutes): call it from blocking work.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/engine_runtime.h"
#include "commands/problem.h"

namespace zephlin::engine {

// Receives one progress text; the caller decides what it shows.
using ProgressSink = std::function<void(std::string_view text)>;

struct EngineSurvey {
    bool docker_answers = false;
    bool desktop_installed = false;
    bool desktop_has_data = false;
    bool podman_installed = false;

    bool operator==(const EngineSurvey&) const = default;
};

std::optional<std::string> find_docker_desktop();
bool docker_desktop_has_data();
// `engine_answers` for Docker's default endpoint.
bool docker_answers();
// A saved Podman engine probes nothing Docker-related.
EngineSurvey survey_engines(std::optional<Engine> saved);

std::expected<std::string, commands::Problem> start_docker_desktop(const ProgressSink& sink);
std::expected<void, commands::Problem> start_docker_desktop_if_installed(const ProgressSink& sink);

struct DockerDesktopTiming {
    std::chrono::seconds launch_wait{180};
    std::chrono::milliseconds probe_interval{2000};
};
// Shorter waits for tests; the texts keep naming the configured number of seconds.
void set_docker_desktop_timing_for_testing(DockerDesktopTiming timing);

}  // namespace zephlin::engine
