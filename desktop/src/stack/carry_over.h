#pragma once
// The Bots' computers of an earlier run carried over into this run's volumes.
//
// STAND-IN until the carry-over lands: nothing is found to carry over.

#include "commands/engine_runtime.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::stack {

struct CarriedComputer {
    std::string person;
    std::optional<std::string> workspace;
    std::optional<std::string> profiles;
};

// `image` is the `agent-computer` image, which also runs the copy. A plain failure text.
std::expected<std::vector<CarriedComputer>, std::string> carry_over_bot_computers(const engine::ContainerRuntime& runtime,
                                                                                 const std::filesystem::path& root,
                                                                                 const std::string& image);

}  // namespace zephlin::stack
