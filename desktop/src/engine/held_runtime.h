#pragma once
// The runtime of the stack this process holds for a root.

#include "commands/engine_runtime.h"

#include <filesystem>
#include <optional>

namespace zephlin::state {
class Shell;
}

namespace zephlin::engine {

// Under the running-stack lock: a copy of the running stack's runtime when its root names the same
// folder as `root` (component by component, drive letter without case on Windows); none when no
// stack runs or it runs for another root.
std::optional<ContainerRuntime> held_runtime_for_root(state::Shell& shell, const std::filesystem::path& root);

}  // namespace zephlin::engine
