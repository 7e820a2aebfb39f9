/*
 * Prepares a local installation through a blocking call that the coroutine awaits, once two signs
 * of an update have been ruled out. prepare_installation looks first at the shared updating flag,
 * then for the root's previous-version folder, and then hands over to run_local_installation,
 * which makes neither check itself. Failures travel back as Problem values.
 */
#include "installation/prepare_installation.h"

#include "installation/local_installation.h"
#include "installation/previous_version.h"
#include "platform/runtime/runtime.h"
#include "stack/root.h"
#include "state/busy_guard.h"
#include "state/shell.h"

#include <filesystem>
#include <utility>

namespace zephlin::installation {

namespace {

using commands::Problem;

// The guard is taken and dropped here, inside one call, so no path leaves the updating flag set.
std::expected<void, Problem> refuse_unfinished_update(app::AppHandle app) {
    // Both outcomes are errors: a guard that is refused passes on its own problem, and one that is
    // granted leads to the unfinished-update sentence.
    auto guard = state::acquire_busy_guard(std::move(app));
    if (!guard) return std::unexpected(std::move(guard.error()));
    return std::unexpected(commands::make_problem(std::string(unfinished_update_sentence)));
}

}  // namespace

asio::awaitable<std::expected<void, Problem>> run_local_installation(app::AppHandle app, std::string root,
                                                                     std::optional<commands::HarnessChoice> harness) {
    std::filesystem::path trimmed = stack::root_path(root);
    // Function and arguments, no lambda: see the g++ 12 note in platform/runtime/runtime.h.
    auto finished = co_await runtime::run_blocking(installation::prepare_local_installation, std::move(app),
                                                   std::move(trimmed), std::move(harness));
    // Two results are nested here: the outer one tells whether the blocking call delivered an
    // answer, the inner one is the preparation's own success or Problem, passed on unchanged.
    if (!finished)
        co_return std::unexpected(
            commands::make_problem_with_detail(std::string(installation_lost_sentence), finished.error()));
    co_return std::move(*finished);
}

asio::awaitable<std::expected<void, Problem>> prepare_installation(app::AppHandle app, std::string root,
                                                                   std::optional<commands::HarnessChoice> harness) {
    if (state::shell_state(*app).updating.load())
        co_return std::unexpected(commands::make_problem(std::string(updating_before_repair_sentence)));
    const std::filesystem::path trimmed = stack::root_path(root);
    if (has_previous_version(trimmed)) co_return refuse_unfinished_update(std::move(app));
    co_return co_await run_local_installation(std::move(app), std::move(root), std::move(harness));
}

}  // namespace zephlin::installation
