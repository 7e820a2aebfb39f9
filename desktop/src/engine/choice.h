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
// What is fetched and installed (the Compose executable, the Podman installer through msiexec) is
// for Windows only. On any other system nothing is downloaded or run: the Compose check asks the
// engine's own default endpoint, and instead of installing, the choice fails with "Zephlin found no
// container engine it can use. Install Podman, or Docker with Compose v2, then try again." (no
// usable engine) or "<Engine> is installed, but Compose v2 is missing. Install Compose v2 for
// <Engine> (or use Podman or Docker with Compose v2), then try again." (an engine without Compose).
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
#include "platform/fs/host_system.h"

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

// Makes the choice act as on `system` (none: the build's own), so the Windows installs are tested
// on any system.
void set_engine_choice_system_for_testing(std::optional<fs::HostSystem> system);

}  // namespace zephlin::engine
