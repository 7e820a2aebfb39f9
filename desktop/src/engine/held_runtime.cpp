#include "engine/held_runtime.h"

#include "shell/shell.h"

namespace zephlin::engine {

std::optional<ContainerRuntime> held_runtime_for_root(shell::Shell& shell, const std::filesystem::path& root) {
    auto running = shell.running_stack.lock();
    if (!*running || !shell::is_same_path((*running)->root, root)) return std::nullopt;
    return (*running)->runtime;
}

}  // namespace zephlin::engine
