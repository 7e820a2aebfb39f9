/*
 * Moves an installation to a newer release and back, with stopping, starting, downloading and
 * database work reached through a replaceable set of steps. `release_update_task` readies the
 * engine, settles an interrupted update and then runs `run_release_update` if an upgrade is due;
 * `repair_interrupted_update` does only the readying and settling. The previous-version folder is
 * the record they share: it is filled before the download and committed after success or a full
 * put-back, so one left behind is taken up by the next run. A failure before files are set aside
 * just restarts the old version; a later one puts it back first.
 */
#include "release_update/release_update.h"

#include "engine/endpoint.h"
#include "engine/prepare.h"
#include "engine/saved_engine.h"
#include "installation/previous_version.h"
#include "installation/release_files.h"
#include "installation/release_target.h"
#include "release_update/set_aside.h"
#include "start/start_stack.h"
#include "state/progress.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace zephlin::release_update {

namespace {

using commands::Problem;
using Kind = ReleaseUpdateOutcome::Kind;

// Guards `steps_for_testing`. Readers take a copy under the lock, so a task keeps the same steps
// even if a test changes them meanwhile.
std::mutex steps_mutex;
std::optional<UpdateSteps> steps_for_testing;

Problem with_detail(std::string_view said, std::string_view detail) {
    return commands::make_problem_with_detail(std::string(said), detail);
}

// Keeps both problems: why the update failed, and why the way back failed too.
ReleaseUpdateOutcome not_rolled_back(Problem update, Problem put_back) {
    return {.kind = Kind::not_rolled_back, .update = std::move(update), .second = std::move(put_back)};
}

// The root's engine prepared and its endpoint resolved: steps 1 to 3 of both tasks.
std::expected<engine::ContainerRuntime, Problem> prepared_endpoint(const app::AppHandle& app,
                                                                   const std::filesystem::path& root) {
    // The saved engine choice feeds the preparation, and only a prepared engine has its endpoint
    // resolved. The second step's error is plain text and is wrapped here.
    const auto saved = engine::read_saved_engine(root);
    auto prepared = engine::run_prepare_engine_steps(app, saved);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto resolved = engine::resolve_engine_endpoint(*prepared);
    if (!resolved) return std::unexpected(commands::make_problem(std::move(resolved.error())));
    return std::move(*resolved);
}

}  // namespace

std::string update_notice(std::string_view from, std::string_view to) {
    return "Updating Zephlin from " + std::string(from) + " to " + std::string(to) +
           ". Your Bots, sign-ins and data stay as they are.";
}

std::string rollback_notice(const std::filesystem::path& root) {
    // Reads the marker from disk, so call it after the files are back: a marker with v0.3.1 gives
    // "Zephlin is back on v0.3.1."
    if (auto marker = installation::read_deployment_marker(root)) return "Zephlin is back on " + marker->version + ".";
    return "Zephlin is back on the version it was updating from.";
}

// Flattens a problem so that it can be the detail of another: said "A" with detail "B" becomes
// "A", a line break, "B".
std::string problem_text(const Problem& problem) {
    if (!problem.detail) return problem.said;
    return problem.said + "\n" + *problem.detail;
}

// Expects the old files to be in place already. The update's problem is kept in either outcome; a
// failing start only adds a second one.
ReleaseUpdateOutcome restart_previous_version(const UpdateContext& context, const UpdateSteps& steps, Problem update) {
    steps.step_announce(context, UpdateStep::start);
    auto started = steps.step_start(context);
    if (started) return {.kind = Kind::rolled_back, .update = std::move(update)};
    return {.kind = Kind::rolled_back_not_started, .update = std::move(update), .second = std::move(started.error())};
}

ReleaseUpdateOutcome run_release_update(const std::filesystem::path& root, const UpdateContext& context,
                                        const UpdateSteps& steps) {
    const auto folder = installation::previous_folder(root);

    steps.step_announce(context, UpdateStep::stop);
    // A stop that failed may still have taken part of the stack down, so the old version is
    // started again here too.
    if (auto stopped = steps.step_stop(context); !stopped)
        return restart_previous_version(context, steps, std::move(stopped.error()));

    // Emptied first so that nothing left in the folder can mix with the files and the dump of this
    // update.
    if (auto cleared = clear_previous_folder(folder); !cleared)
        return restart_previous_version(context, steps, with_detail(set_aside_failed_sentence, cleared.error()));
    {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return restart_previous_version(context, steps,
                                            with_detail(set_aside_failed_sentence, folder.string() + ": " + error.message()));
    }

    // Asked and dumped while the old files are still in place. If either fails, the folder is
    // removed again, because its mere presence would pass for an interrupted update at the next
    // run.
    auto saved = steps.step_saved_database(context);
    if (!saved) {
        (void)clear_previous_folder(folder);
        return restart_previous_version(context, steps, std::move(saved.error()));
    }
    if (*saved) {
        steps.step_announce(context, UpdateStep::back_up);
        // The dump goes into the folder under the name `put_previous_version_back` looks for.
        if (auto backed_up = steps.step_back_up(context, folder / installation::database_dump_file_name); !backed_up) {
            (void)clear_previous_folder(folder);
            return restart_previous_version(context, steps, std::move(backed_up.error()));
        }
    }

    // From here on the old files may be partly moved, so a failure has to bring them back before a
    // restart. The folder is cleared only after that worked; otherwise it stays, as it may hold
    // the only copy of them.
    if (auto aside = set_previous_version_aside(root); !aside) {
        Problem update = with_detail(set_aside_failed_sentence, aside.error());
        if (auto back = put_previous_files_back(root); !back)
            return not_rolled_back(std::move(update), commands::make_problem(std::move(back.error())));
        (void)clear_previous_folder(folder);
        return restart_previous_version(context, steps, std::move(update));
    }

    // Stops at the first failure and gives the three steps one result, hence one way back. A new
    // release that installs but does not start is rolled back as well.
    std::expected<void, Problem> moved = [&]() -> std::expected<void, Problem> {
        steps.step_announce(context, UpdateStep::download);
        if (auto done = steps.step_download(context); !done) return done;
        steps.step_announce(context, UpdateStep::install);
        if (auto done = steps.step_install(context); !done) return done;
        steps.step_announce(context, UpdateStep::start);
        return steps.step_start(context);
    }();
    if (moved) {
        // `Updated` only once the commit is on disk: a folder whose list stays would put the old
        // release and its database back over the new one at the next start.
        if (auto committed = finish_previous_version(folder); !committed)
            return not_rolled_back(with_detail(update_not_committed_sentence, committed.error()),
                                   commands::make_problem(std::move(committed.error())));
        return {.kind = Kind::updated};
    }

    // Needed even if only the download failed, since the old files are already aside. The old
    // version is started only once they are back.
    if (auto back = put_previous_version_back(root, context, steps); !back)
        return not_rolled_back(std::move(moved.error()), std::move(back.error()));
    return restart_previous_version(context, steps, std::move(moved.error()));
}

std::expected<void, Problem> put_previous_version_back(const std::filesystem::path& root, const UpdateContext& context,
                                                       const UpdateSteps& steps) {
    const auto folder = installation::previous_folder(root);
    steps.step_announce(context, UpdateStep::stop);
    // Comes before the files are touched, because a failed update may have left the new stack
    // partly running.
    if (auto stopped = steps.step_stop(context); !stopped) return stopped;

    auto listed = put_previous_files_back(root);
    if (!listed) return std::unexpected(with_detail(files_not_put_back_sentence, listed.error()));

    std::error_code error;
    const auto dump = folder / installation::database_dump_file_name;
    // Without a list the update never got as far as replacing files, so a dump found there,
    // perhaps a half-written one, is not loaded over the untouched database. `symlink_status` does
    // not follow links, so only a real file counts, and a missing one simply yields false.
    if (*listed && std::filesystem::is_regular_file(std::filesystem::symlink_status(dump, error))) {
        steps.step_announce(context, UpdateStep::restore);
        if (auto restored = steps.step_put_database_back(context, dump); !restored) return restored;
    }
    // A list that stays would restore the database again at the next put-back.
    if (auto committed = finish_previous_version(folder); !committed)
        return std::unexpected(with_detail(files_not_put_back_sentence, committed.error()));
    return {};
}

RestoreResult restore_previous_version(const std::filesystem::path& root, const UpdateContext& context,
                                       const UpdateSteps& steps) {
    // `existed` separates "nothing to do" from "put back"; the result is a success in both.
    if (!installation::has_previous_version(root)) return {.existed = false, .result = {}};
    return {.existed = true, .result = put_previous_version_back(root, context, steps)};
}

UpdateSteps update_steps_in_use() {
    std::lock_guard lock(steps_mutex);
    return steps_for_testing.value_or(release_update_steps());
}

void set_update_steps_for_testing(std::optional<UpdateSteps> steps) {
    std::lock_guard lock(steps_mutex);
    steps_for_testing = std::move(steps);
}

ReleaseUpdateAnswer release_update_task(app::AppHandle app, std::filesystem::path root, start::StartRequest request) {
    auto runtime = prepared_endpoint(app, root);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // Built once and used for both the put-back and the update. The texts are moved out of
    // `request`, which is not read again afterwards.
    const UpdateContext context{.app = app,
                                .runtime = std::move(*runtime),
                                .root = root,
                                .harness = request.harness,
                                .start = StartValues{.api_url = std::move(request.api_url),
                                                     .gateway_ws_url = std::move(request.gateway_ws_url),
                                                     .model = std::move(request.model)}};
    const UpdateSteps steps = update_steps_in_use();

    bool put_back = false;
    if (installation::has_previous_version(root)) {
        state::emit_step_running(*app, "release", putting_back_text);
        auto restored = restore_previous_version(root, context, steps);
        // Ends the task before any new upgrade, which would otherwise clear the folder that still
        // holds the previous version.
        if (!restored.result)
            return std::unexpected(with_detail(start::last_update_unfinished_sentence, problem_text(restored.result.error())));
        put_back = restored.existed;
    }

    // Asked after the put-back, so it sees the restored version: an update from v0.3.1 to v0.3.2
    // that was interrupted is put back and then tried again in the same run.
    if (auto due = installation::pending_upgrade(root, installation::target_release())) {
        state::emit_step_running_owned(*app, "release", update_notice(due->from, due->to));
        auto outcome = run_release_update(root, context, steps);
        // A failed update is also returned as `UpdateRan`, with the failure in `outcome`; the
        // error side is for trouble before the update began.
        return UpdateRan{.from = std::move(due->from), .to = std::move(due->to), .outcome = std::move(outcome)};
    }
    // Said only when no upgrade follows, since the restored version is otherwise about to be
    // replaced.
    if (put_back) state::emit_step_done_owned(*app, "release", true, rollback_notice(root));
    return NothingDue{};
}

std::expected<void, Problem> repair_interrupted_update(app::AppHandle app, std::filesystem::path root) {
    auto runtime = prepared_endpoint(app, root);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    // Harness and start values stay empty: putting back stops the stack and restores files and
    // database, but never runs the start step.
    const UpdateContext context{.app = app, .runtime = std::move(*runtime), .root = root};
    auto restored = restore_previous_version(root, context, update_steps_in_use());
    if (!restored.result)
        return std::unexpected(with_detail(retry_repair_sentence, problem_text(restored.result.error())));
    // Expects a root with a previous version, which `prepare_installation` makes sure of before
    // calling.
    state::emit_step_done_owned(*app, "release", true, rollback_notice(root));
    return {};
}

}  // namespace zephlin::release_update
