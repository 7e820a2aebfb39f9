/*
 * Two coroutines that pass blocking work to the pool and turn a lost or failed task into a
 * `Problem`. `prepare_installation` settles an interrupted update first and then ends in
 * `run_local_installation`, as it does directly for a root with nothing to repair. Pool results
 * are nested: the outer `expected` tells whether the task answered at all, the inner one what it
 * answered.
 */
#include "release_update/prepare_installation.h"

#include "installation/local_installation.h"
#include "installation/previous_version.h"
#include "platform/runtime/runtime.h"
#include "release_update/release_update.h"
#include "release_update/upgrade_and_start.h"
#include "state/busy_guard.h"
#include "state/root.h"
#include "state/shell.h"

#include <filesystem>
#include <utility>

namespace zephlin::release_update {

namespace {

using commands::Problem;

}  // namespace

asio::awaitable<std::expected<void, Problem>> run_local_installation(app::AppHandle app, std::string root,
                                                                     std::optional<commands::HarnessChoice> harness) {
    // `prepare_installation` passes its text on untrimmed, so the trimming happens here as well.
    std::filesystem::path trimmed = state::root_path(root);
    // Function and arguments, no lambda: see the g++ 12 note in platform/runtime/runtime.h.
    auto finished = co_await runtime::run_blocking(installation::prepare_local_installation, std::move(app),
                                                   std::move(trimmed), std::move(harness), state::StartUnder::command);
    if (!finished)
        co_return std::unexpected(
            commands::make_problem_with_detail(std::string(installation_lost_sentence), finished.error()));
    co_return std::move(*finished);
}

asio::awaitable<std::expected<void, Problem>> prepare_installation(app::AppHandle app, std::string root,
                                                                   std::optional<commands::HarnessChoice> harness) {
    // An early look only; in the repair branch the guard taken below is what decides.
    if (state::shell_state(*app).updating.load())
        co_return std::unexpected(commands::make_problem(std::string(updating_before_repair_sentence)));
    const std::filesystem::path trimmed = state::root_path(root);
    if (installation::has_previous_version(trimmed)) {
        // The guard lives only for the repair: its drop clears the updating flag on every way out,
        // this task dropped while it waits included.
        auto guard = state::acquire_busy_guard(app);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        // Checked with the guard already held; a refusal here drops it again on return.
        if (auto allowed = check_update_installation(state::shell_state(*app), trimmed); !allowed)
            co_return std::unexpected(std::move(allowed.error()));
        // `app` and `trimmed` are copied, not moved: `app` is still needed for the installation
        // after the repair.
        auto repaired = co_await runtime::run_blocking(repair_interrupted_update, app, trimmed);
        if (!repaired) co_return std::unexpected(commands::make_problem(std::move(repaired.error())));
        if (!*repaired) co_return std::unexpected(std::move(repaired->error()));
    }
    co_return co_await run_local_installation(std::move(app), std::move(root), std::move(harness));
}

}  // namespace zephlin::release_update
