/*
 * Asks the probe whether a root's stack is running, with the runtime the Shell holds for that root
 * taking precedence over the check for a due upgrade.
 */
#include "start/running_stack.h"

#include "engine/held_runtime.h"
#include "installation/release_target.h"

namespace zephlin::start {

std::optional<RunningStack> is_stack_running(state::Shell& shell, const std::filesystem::path& root,
                                             std::uint16_t app_port, std::uint16_t server_port) {
    // A held runtime skips the upgrade check below.
    if (auto runtime = engine::held_runtime_for_root(shell, root))
        return installation::find_running_stack(runtime, root, app_port, server_port);
    if (installation::pending_upgrade(root, installation::target_release())) return std::nullopt;
    return installation::find_running_stack(std::nullopt, root, app_port, server_port);
}

}  // namespace zephlin::start
