/*
 * Runs a release update when one is due and an ordinary start when none is, and turns either
 * result into one answer. The coroutine refuses early if an update is running, then holds the busy
 * guard while it checks the roots and waits for the update task on the blocking pool. The guard is
 * dropped before the answer is used. A finished update goes to settle_update, which ends the
 * progress step and builds the outcome, while the ordinary start first repeats the checks that the
 * dropped guard no longer covers.
 */
#include "release_update/upgrade_and_start.h"

#include "installation/previous_version.h"
#include "installation/release_files.h"
#include "platform/runtime/runtime.h"
#include "stack/lifecycle.h"
#include "start/start_stack.h"
#include "state/busy_guard.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"
#include "state/start_ticket.h"
#include "telemetry/telemetry.h"

#include <system_error>
#include <utility>

namespace zephlin::release_update {

namespace {

using commands::Problem;
using commands::UpgradeOutcome;
using Kind = ReleaseUpdateOutcome::Kind;

// Resolves links and relative parts, and fails for a path that does not exist. The error_code form
// returns that failure as a value instead of throwing.
std::expected<std::filesystem::path, Problem> canonical_root(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(commands::make_problem(error.message()));
    return canonical;
}

// Without a registered operation this does nothing, so a missing menu hook never changes the
// command's answer.
void refresh_menus(app::App& app) {
    if (auto refresh = release_update_shell(app).refresh_menus) refresh(app);
}

std::string marker_version(const std::filesystem::path& root) {
    if (auto marker = installation::read_deployment_marker(root)) return std::move(marker->version);
    return {};
}

}  // namespace

std::expected<void, Problem> check_update_installation(state::Shell& shell, const std::filesystem::path& root) {
    auto canonical = canonical_root(root);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // The three locks are kept until the return, so the compared roots belong to the same moment.
    // Other code that holds several of them must take them in this order, or the two can deadlock.
    auto held = shell.held_root.lock();
    auto selected = shell.selected_root.lock();
    auto running = shell.running_stack.lock();
    std::optional<std::filesystem::path> in_use[] = {*held, *selected,
                                                    *running ? std::optional((*running)->root) : std::nullopt};
    for (const auto& other : in_use) {
        // An unset root is no objection; with all three unset, a root that exists is allowed.
        if (!other) continue;
        // A recorded root that no longer resolves, such as a deleted folder, refuses the update
        // with the system's error text.
        auto resolved = canonical_root(*other);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        // Both sides are resolved, so a link to the installation counts as the same place.
        if (!state::is_same_path(*resolved, *canonical))
            return std::unexpected(commands::make_problem(std::string(select_this_installation_sentence)));
    }
    return {};
}

std::expected<UpgradeOutcome, Problem> settle_update(app::App& app, UpdateRan ran) {
    // Done before the switch, so the menus follow every outcome, including the failures.
    refresh_menus(app);
    // Used only for rolled_back_not_started, where it tells a pressed Stop from an old release
    // that failed to start.
    const bool stopped = state::shell_state(app).stopped_during_update.load();
    const std::string& from = ran.from;
    const std::string& to = ran.to;
    auto& outcome = ran.outcome;
    switch (outcome.kind) {
    case Kind::updated:
        state::emit_step_done_owned(app, "release", true, "Zephlin is on " + to + ".");
        telemetry::save_setup_event(telemetry::Activated{});
        return UpgradeOutcome{.from = from, .to = to, .moved = true, .notice = std::nullopt};
    // Answered as a success because the old release is in use again; the failed update travels in
    // the notice. Going from v1 to v2, the window gets from v1, to v2 and moved false.
    case Kind::rolled_back: {
        const std::string s1 = "Zephlin couldn't update to " + to + ", so it's still on " + from + ", with your data as it was.";
        state::emit_step_done_owned(app, "release", false, s1);
        telemetry::save_setup_event(telemetry::Activated{});
        return UpgradeOutcome{.from = from,
                              .to = to,
                              .moved = false,
                              .notice = commands::make_problem_with_detail(s1, problem_text(*outcome.update))};
    }
    case Kind::rolled_back_not_started: {
        if (stopped)
            return std::unexpected(commands::make_problem_with_detail(
                "Zephlin stopped before it finished updating to " + to + ", and " + from + " is back in place.",
                problem_text(*outcome.update)));
        // This kind must carry a second Problem, which is read here without a check; its sentence
        // becomes the end of the shown text.
        const std::string s2 = "Zephlin couldn't update to " + to + " and went back to " + from + ". " + outcome.second->said;
        state::emit_step_done_owned(app, "release", false, s2);
        return std::unexpected(commands::make_problem_with_detail(
            s2, problem_text(*outcome.second) + "\nupdate: " + problem_text(*outcome.update)));
    }
    // Leaves the switch instead of returning, so the code below is also the answer for a value
    // outside the listed kinds.
    case Kind::not_rolled_back:
        break;
    }
    const std::string s3 = "Zephlin couldn't update to " + to + " or put " + from + " back. Choose Retry to try putting it back again.";
    state::emit_step_done_owned(app, "release", false, s3);
    // The update's text comes first here, the reverse of the case above, where the sentence
    // already ends with the second problem.
    return std::unexpected(commands::make_problem_with_detail(
        s3, problem_text(*outcome.update) + "\nputting back: " + problem_text(*outcome.second)));
}

asio::awaitable<std::expected<UpgradeOutcome, Problem>> upgrade_and_start(app::AppHandle app, std::string root,
                                                                         std::string api_url, std::string gateway_ws_url,
                                                                         commands::ChosenModel model,
                                                                         std::optional<commands::HarnessChoice> harness) {
    // The reference is used again after the waits below; the handle is a by-value parameter, so it
    // lives in the coroutine's frame as long as they do.
    auto& shell = state::shell_state(*app);
    start::StartRequest request{.root = state::root_path(root),
                                .api_url = std::move(api_url),
                                .gateway_ws_url = std::move(gateway_ws_url),
                                .model = std::move(model),
                                .harness = std::move(harness)};
    // Asked before the guard, so that a running update gets its own sentence instead of the
    // guard's refusal.
    if (shell.updating.load()) co_return std::unexpected(commands::make_problem(std::string(already_updating_sentence)));

    // Declared outside the block so that the answer outlives the guard.
    std::optional<ReleaseUpdateAnswer> answer;
    {
        // The guard's drop clears the updating flag, also when this task is dropped while it waits.
        auto guard = state::acquire_busy_guard(app);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        if (auto allowed = check_update_installation(shell, request.root); !allowed)
            co_return std::unexpected(std::move(allowed.error()));
        // The request is copied, not moved, because the ordinary start below still needs it when
        // no update was due.
        auto finished = co_await runtime::run_blocking(release_update_task, app, request.root, request);
        // This failure is the blocking pool's and has only a text; a Problem from the task itself
        // sits inside the answer and is handled after the block.
        if (!finished) co_return std::unexpected(commands::make_problem(std::move(finished.error())));
        answer = std::move(*finished);
    }
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    if (auto* ran = std::get_if<UpdateRan>(&**answer)) co_return settle_update(*app, std::move(*ran));

    // Nothing was due: the start command's own sequence.
    const std::string version = marker_version(request.root);
    // The guard is gone by now, so another update may have begun since; the flag is asked again
    // before the start.
    if (shell.updating.load()) co_return std::unexpected(commands::make_problem(std::string(state::updating_sentence)));
    // An unfinished update still has old files waiting to be put back, so an ordinary start is
    // refused here.
    if (installation::has_previous_version(request.root))
        co_return std::unexpected(commands::make_problem(std::string(start::last_update_unfinished_sentence)));
    auto started = co_await runtime::run_blocking(start::start_stack_body, app, std::move(request), state::StartUnder::command);
    refresh_menus(*app);
    // The outer failure means that the start never ran to an answer, so it gets the general start
    // sentence; the start's own Problem is passed on unchanged below.
    if (!started)
        co_return std::unexpected(commands::make_problem_with_detail(std::string(stack::start_failure_sentence),
                                                                     "the start did not run: " + started.error()));
    if (!*started) co_return std::unexpected(std::move(started->error()));
    telemetry::save_setup_event(telemetry::Activated{});
    // No version changes on this path, so one reading of the marker serves for both ends. A notice
    // from a start that worked is handed on.
    co_return UpgradeOutcome{.from = version, .to = version, .moved = false, .notice = std::move(**started)};
}

}  // namespace zephlin::release_update
