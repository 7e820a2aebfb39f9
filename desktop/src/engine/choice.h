#pragma once
// The two decisions of the engine preparation: keep an answering engine (fetching Compose when it
// lacks one), or choose an engine from the saved one and a survey of the computer.
//
// `choose_engine` (first matching row):
//   saved Docker:  Docker answers -> Compose check; Docker Desktop installed -> start it;
//                  otherwise fail ("Zephlin was installed with Docker, and Docker isn't running...")
//   nothing saved: Docker answers -> Compose check; Docker Desktop installed and used before (a
//                  data disk) -> start it; Podman installed -> Compose check; otherwise install Podman
//   saved Podman:  Podman installed -> Compose check; otherwise install Podman
// The Compose check asks the chosen engine (Docker's default endpoint, or the Podman machine) and
// fetches the verified Compose copy only when that engine has none.
// `install_engine_quietly` is the same table without progress texts and without telemetry.
//
// Blocking for as long as downloads, installers and Docker Desktop's start take.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "engine/docker_desktop.h"

namespace zephlin::engine {

struct EngineChoice {
    std::string detail;
    Engine engine = Engine::podman;
};

struct EngineCheckNotNeeded {};
struct EngineCheckReady {
    commands::EngineStatus status;
    std::optional<std::string> installed;  // what was installed on the way
};
struct EngineCheckFailed {
    commands::Problem problem;
};
using EngineCheck = std::variant<EngineCheckNotNeeded, EngineCheckReady, EngineCheckFailed>;

std::expected<EngineChoice, commands::Problem> choose_engine(const std::filesystem::path& folder,
                                                             std::optional<Engine> saved, const ProgressSink& sink);
std::expected<std::string, commands::Problem> install_engine_quietly(const std::filesystem::path& folder,
                                                                     std::optional<Engine> saved);
EngineCheck ensure_engine_answering(const commands::EngineStatus& status, const std::filesystem::path& folder,
                                    std::optional<Engine> saved);

}  // namespace zephlin::engine
