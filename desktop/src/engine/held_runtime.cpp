/*
 * Finds the runtime of the running stack for a root, copying it out before the running-stack lock
 * is released.
 */
#include "engine/held_runtime.h"

#include "state/shell.h"

namespace zephlin::engine {

std::optional<ContainerRuntime> held_runtime_for_root(state::Shell& shell, const std::filesystem::path& root) {
    auto running = shell.running_stack.lock();
    if (!*running || !state::is_same_path((*running)->root, root)) return std::nullopt;
    return (*running)->runtime;
}

}  // namespace zephlin::engine
