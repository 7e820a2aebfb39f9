#pragma once
// What an earlier installation left in the engine (containers and volumes of the product), the
// saved database check, and the removal of confirmed leftovers.
//
// STAND-IN until the previous-data work lands: nothing is ever found, so no database counts as
// saved, there are no leftovers, and a removal finds nothing matching what was confirmed.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "stack/env_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::stack {

struct LeftoverContainer {
    std::string name;
    std::string id;
};

struct PreviousLeftovers {
    std::vector<std::string> volumes;  // byte order
    std::vector<LeftoverContainer> containers;
    std::vector<std::string> running;
    std::optional<std::string> database_volume;
    bool database_volume_exists = false;
};

std::expected<bool, commands::Problem> has_saved_database(const engine::ContainerRuntime& runtime,
                                                          const std::filesystem::path& root,
                                                          const EnvValues& settings);
std::expected<PreviousLeftovers, commands::Problem> find_previous_leftovers(const engine::ContainerRuntime& runtime,
                                                                            const std::filesystem::path& root,
                                                                            const EnvValues& settings);
// "A container from the previous installation is still running: <names>. Stop it in Docker or
// Podman, then try Start again."; none without running containers.
std::optional<std::string> running_leftovers_message(const std::vector<std::string>& running);
std::expected<void, commands::Problem> remove_leftovers(const engine::ContainerRuntime& runtime,
                                                        const std::filesystem::path& root, const EnvValues& settings,
                                                        const std::vector<std::string>& volumes,
                                                        const std::vector<std::string>& containers);

}  // namespace zephlin::stack
