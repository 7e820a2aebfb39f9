/*
 * Registers and looks up the shared `Shell` and holds the small operations that touch several of
 * its slots or must change one as a unit. Root marks are set, tested and cleared here by comparing
 * folders as paths, not as text.
 */
#include "state/shell.h"

#include "platform/fs/paths.h"

#include <cstdio>
#include <cstdlib>

namespace zephlin::state {

Shell::Shell() = default;
Shell::~Shell() = default;

bool register_shell(app::App& app) { return app.manage(std::make_shared<Shell>()); }

Shell& shell_state(app::App& app) {
    auto shell = app.state<Shell>();
    if (!shell) {
        std::fputs("[shell] the Zephlin state was looked up before start-up registered it\n", stderr);
        std::abort();
    }
    // The application keeps its managed state until it is destroyed, so the reference stays good
    // for as long as the caller holds the application.
    return *shell;
}

// The held-root lock stays taken throughout, so that root cannot change during the search. The
// other two locks are each released before the next step.
std::filesystem::path resolve_current_root(Shell& shell, const std::filesystem::path& fallback) {
    auto held = shell.held_root.lock();
    if (*held) return **held;
    {
        auto running = shell.running_stack.lock();
        if (*running) return (*running)->root;
    }
    {
        auto selected = shell.selected_root.lock();
        if (*selected) return **selected;
    }
    return fallback;
}

void remember_selected_root(Shell& shell, const std::filesystem::path& root) { shell.selected_root.set(root); }

// A mark made at Stop count 3 holds with the counter at 3 or 5; one made at 6 does not hold at 5.
bool has_root_mark(Shell& shell, const std::filesystem::path& root) {
    auto mark = shell.root_mark.lock();
    return *mark && is_same_path((*mark)->root, root) && (*mark)->stop_count <= shell.stop_counter.load();
}

void set_root_mark(Shell& shell, const std::filesystem::path& root, std::uint64_t stop_count) {
    shell.root_mark.set(RootMark{root, stop_count, std::nullopt});
}

// The failure is cleared with the mark still locked, so no new mark can be set between the two
// steps.
void clear_root_mark(Shell& shell, const std::filesystem::path& root) {
    auto mark = shell.root_mark.lock();
    if (!*mark || !is_same_path((*mark)->root, root)) return;
    mark->reset();
    shell.kept_failure.set(std::nullopt);
}

// One lock covers both fields, so no reader sees state 2 with the old exit code.
void mark_update_restarting(QuitRecord& quit) {
    auto state = quit.state.lock();
    state->state = 2;
    state->exit_code = update_restart_exit_code;
}

void restart_after_update(app::App& app) {
    mark_update_restarting(*shell_state(app).quit);
    app.restart();
}

bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return fs::is_same_path(a, b); }

}  // namespace zephlin::state
