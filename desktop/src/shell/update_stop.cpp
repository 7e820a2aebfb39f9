/*
 * Connects the app updater to the shell: it stops the installation in use, hands over the shell's
 * operations as a table of functions and hides the windows before the exit.
 */
#include "shell/update_stop.h"

#include "intelligence/back_end_tool.h"
#include "shell/stop.h"
#include "shell/tray.h"
#include "state/shell.h"

namespace zephlin::shell {

std::expected<void, std::string> stop_stack_for_update(app::App& app, const std::filesystem::path& root) {
    state::Shell& shell = state::shell_state(app);
    const auto root0 = state::resolve_current_root(shell, root);
    state::remember_selected_root(shell, root0);
    // Failures are collected in the part rather than returned at once, so the local evaluation
    // stop below is ended whether or not something failed.
    StopPart part = run_stop_part(shell, root0);
    intelligence::end_local_eval_stop();
    if (auto joined = join_stop_failures(StopOutcome{std::move(part.failures), std::nullopt}))
        return std::unexpected(std::move(*joined));
    return {};
}

release_update::ReleaseUpdateShell release_update_shell_operations() {
    return {.stop_stack_for_update = stop_stack_for_update,
            .stop_owned_containers = stop_owned_containers,
            .forget_stopped_stack = forget_stopped_stack,
            .refresh_menus = refresh_menus};
}

void clean_up_before_update_exit(app::App& app) {
    for (const auto& window : app.windows()) {
        // A window that cannot be hidden is passed over, so the others still get their turn.
        if (window) (void)window->hide();
    }
}

}  // namespace zephlin::shell
