#include "stack/leftovers.h"

namespace zephlin::stack {

std::expected<bool, commands::Problem> has_saved_database(const engine::ContainerRuntime&, const std::filesystem::path&,
                                                          const EnvValues&) {
    return false;
}

std::expected<PreviousLeftovers, commands::Problem> find_previous_leftovers(const engine::ContainerRuntime&,
                                                                            const std::filesystem::path&,
                                                                            const EnvValues&) {
    return PreviousLeftovers{};
}

std::optional<std::string> running_leftovers_message(const std::vector<std::string>& running) {
    if (running.empty()) return std::nullopt;
    std::string names;
    for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
    return "A container from the previous installation is still running: " + names +
           ". Stop it in Docker or Podman, then try Start again.";
}

std::expected<void, commands::Problem> remove_leftovers(const engine::ContainerRuntime&, const std::filesystem::path&,
                                                        const EnvValues&, const std::vector<std::string>&,
                                                        const std::vector<std::string>&) {
    return std::unexpected(commands::make_problem(
        "The leftover data no longer matches the containers and volumes you confirmed, or Zephlin could not verify "
        "that it owns them. Nothing was removed. Try Start again."));
}

}  // namespace zephlin::stack
