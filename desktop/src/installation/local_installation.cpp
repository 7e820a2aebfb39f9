/*
 * Takes one root from engine to prepared record in a single pass, where the first failing step
 * returns its `Problem` at once. The start ticket spans the whole pass, while the lifecycle lock
 * is held for two stretches: the check on running stack and held root, then everything from the
 * verification on. The engine and the release are set up in the gap between them, so a Stop can
 * get in there and the ticket has to be tested again. The runtime resolved in that gap serves the
 * engine work that follows.
 */
#include "installation/local_installation.h"

#include "engine/endpoint.h"
#include "engine/prepare.h"
#include "engine/saved_engine.h"
#include "installation/harness.h"
#include "installation/pull_metrics.h"
#include "installation/pull_scheduler.h"
#include "installation/records.h"
#include "installation/release_target.h"
#include "stack/compose.h"
#include "stack/project.h"
#include "state/progress.h"
#include "state/shell.h"
#include "state/start_ticket.h"

#include <fmt/core.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zephlin::installation {

namespace {

using commands::Problem;

// The roaming application-data folder gets the last launched root, so the next launch opens it.
std::expected<void, Problem> remember_last_launched(app::App& app, const std::filesystem::path& root) {
    // The folder lookup fails with a plain text, wrapped here so that both failures reach the
    // caller as a `Problem`.
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(commands::make_problem(std::move(folder.error())));
    return save_last_launched_root(*folder, root);
}

}  // namespace

std::expected<void, Problem> prepare_local_installation(app::AppHandle app, std::filesystem::path root,
                                                        std::optional<commands::HarnessChoice> harness,
                                                        state::StartUnder under) {
    auto& shell = state::shell_state(*app);

    // Destroyed in reverse: the lifecycle guard first, then the runtime, then the ticket, which
    // clears the starting flag last.
    auto held = state::begin_startup(shell, under);
    if (!held) return std::unexpected(std::move(held.error()));
    const state::StartTicket ticket = held->ticket();
    std::optional<engine::ContainerRuntime> runtime;
    std::unique_lock<std::mutex> lifecycle;

    {
        // The guard lives to the end of this block only; held through the engine preparation, it
        // would make a Stop wait for that too.
        auto guard = state::lock_start_ticket(ticket);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // One slot at a time, running stack before held root.
        const bool running = shell.running_stack.get().has_value();
        const bool held_root = shell.held_root.get().has_value();
        if (running || held_root) return std::unexpected(commands::make_problem(std::string(stop_before_changing_sentence)));
        state::remember_selected_root(shell, root);
    }

    // Read before the preparation and used twice: it steers the engine steps, and its absence
    // decides below whether the resolved engine is recorded.
    const auto saved = engine::read_saved_engine(root);
    auto prepared = engine::run_prepare_engine_steps(app, saved);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto resolved = engine::resolve_engine_endpoint(*prepared);
    if (!resolved) return std::unexpected(commands::make_problem(std::move(resolved.error())));
    runtime = std::move(*resolved);

    if (auto live = state::check_start_ticket(ticket); !live) return std::unexpected(std::move(live.error()));
    if (auto deployed = run_download_deployment(app, root); !deployed)
        return std::unexpected(std::move(deployed.error()));

    // A root that already names its engine keeps it, even when another engine answered here.
    if (!saved) {
        if (auto recorded = engine::save_engine_record(root, runtime->engine); !recorded)
            return std::unexpected(
                commands::make_problem_with_detail(std::string(installation_record_sentence), recorded.error()));
    }
    if (auto project = stack::resolve_compose_project(*runtime, root); !project)
        return std::unexpected(std::move(project.error()));
    // Checked for its error alone: the verification, image list and record below take the caller's
    // `harness`, not the resolved value.
    if (auto chosen = installation::resolve_harness(harness, root); !chosen)
        return std::unexpected(commands::make_problem(std::move(chosen.error())));

    // Taking the lock also tests the ticket, so a Stop during the unlocked steps ends the pass
    // here.
    auto guard = state::lock_start_ticket(ticket);
    if (!guard) return std::unexpected(std::move(guard.error()));
    lifecycle = std::move(*guard);

    // A match skips the listing and the pulls, and this branch neither removes nor rewrites the
    // record.
    if (verify_prepared_installation(root, ExpectedHarness::of(harness), *runtime)) {
        if (auto remembered = remember_last_launched(*app, root); !remembered)
            return std::unexpected(std::move(remembered.error()));
        state::emit_step_done(*app, "installation", true, already_installed_text);
        return {};
    }
    // Whatever made the check fail, the root is prepared afresh below.

    if (auto removed = remove_prepared_record(root); !removed)
        return std::unexpected(std::move(removed.error()));
    // The prepared record is already gone here, so a failure before the new one is written leaves
    // none behind.
    if (auto deployment = stack::check_deployment_root(root); !deployment)
        return std::unexpected(commands::make_problem(std::move(deployment.error())));

    state::emit_step_running(*app, "images", checking_images_text);
    auto images = list_installation_images(*runtime, root, harness);
    if (!images) return std::unexpected(std::move(images.error()));
    {
        // The workers compare the shell's live counter with the ticket's number: a ticket of
        // generation 1 is cancelled once a Stop raises the counter to 2. This works without the
        // lifecycle lock, which this pass is holding.
        const PullCancellation cancellation{shell.start_generation, ticket.generation};
        PullMetrics metrics;
        if (auto pulled = pull_images_with_progress(*images, default_pull_parallelism,
                                                                 *runtime, *app, cancellation, metrics);
            !pulled)
            return std::unexpected(std::move(pulled.error()));
    }
    // Reached only when the whole pull succeeded, so the list's size serves as both numbers: four
    // images give (4/4), counting those that were already present.
    state::emit_step_done_owned(*app, "images", true,
                                fmt::format("Local software is downloaded ({}/{}).", images->size(), images->size()));

    state::emit_step_running(*app, "installation", finishing_installation_text);
    // Pulls that ran to their end after a Stop must not make the root look installed.
    if (auto live = state::check_start_ticket(ticket); !live) return std::unexpected(std::move(live.error()));
    // Written before the root is remembered: if remembering fails, the record stays and a later
    // run can pass the verification above without pulling.
    if (auto recorded = record_prepared_installation(root, harness, *images, *runtime); !recorded)
        return std::unexpected(std::move(recorded.error()));
    if (auto remembered = remember_last_launched(*app, root); !remembered)
        return std::unexpected(std::move(remembered.error()));
    state::emit_step_done(*app, "installation", true, installed_text);
    return {};
}

}  // namespace zephlin::installation
