/*
 * Brings an installation down and turns the result into an answer or a kept failure.
 * stop_stack_blocking sets the update flag and the selected root, has run_stop_part stop local
 * work and containers under the lifecycle lock, and stops the back end once that lock is gone.
 * stop_zephlin_from_status takes the same path on a thread of its own through run_menu_stop, where
 * finish_menu_stop records what failed. Failures are collected instead of ending the sequence, so
 * one stuck part does not keep the others up.
 */
#include "shell/stop.h"

#include "installation/release_files.h"
#include "intelligence/back_end_stop.h"
#include "shell/setup_window.h"
#include "shell/threads.h"
#include "shell/tray.h"
#include "stack/lifecycle.h"
#include "start/local_work.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

namespace zephlin::shell {
namespace {

constexpr std::uint64_t back_end_output_limit = 1048576;

void write_stop_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Guards steps_for_testing, which a test may set while a stop on another thread reads it.
std::mutex steps_mutex;
std::optional<start::LocalWorkSteps> steps_for_testing;

}  // namespace

start::LocalWorkSteps local_work_steps() {
    std::lock_guard lock(steps_mutex);
    // Returned as a copy, so the caller runs the steps without holding the lock.
    return steps_for_testing ? *steps_for_testing : start::default_local_work_steps();
}

void set_local_work_steps_for_testing(std::optional<start::LocalWorkSteps> steps) {
    std::lock_guard lock(steps_mutex);
    steps_for_testing = std::move(steps);
}

intelligence::CliLimits user_stop_back_end_limits() {
    return {.output_limit = back_end_output_limit, .time_limit = std::chrono::seconds(600)};
}

intelligence::CliLimits quit_back_end_limits() {
    return {.output_limit = back_end_output_limit, .time_limit = std::chrono::seconds(120)};
}

std::expected<void, std::string> stop_owned_containers(state::Shell& shell, const std::filesystem::path& root) {
    // Copied and released: compose down may take minutes, and the tray, the status and window
    // restore read this slot meanwhile.
    const auto running = shell.running_stack.get();
    if (running) {
        // A root no start has written yet (an update before its first start) has its image
        // variables only in the release's image list.
        stack::EnvValues images;
        // An unreadable image list leaves `images` empty, and compose down still runs.
        if (auto listed = installation::read_image_environment(root)) images.insert(listed->begin(), listed->end());
        return stack::compose_down(running->runtime, root, images);
    }
    {
        // Checked before the compose file, because compose down leaves that file in place and a
        // second stop would otherwise end in the ownership sentence.
        const auto last = shell.last_stopped_root.get();
        if (last && state::is_same_path(*last, root)) return {};
    }
    std::error_code error;
    const auto type = std::filesystem::symlink_status(root / "docker-compose.yml", error).type();
    // Tested before `error`, since symlink_status may set the error code for a missing file too.
    if (type == std::filesystem::file_type::not_found) return {};
    if (error) {
        return std::unexpected(
            fmt::format("{}: the compose file could not be examined: {}", (root / "docker-compose.yml").string(),
                        error.message()));
    }
    // Reached when a compose file exists but this run neither holds a running stack nor took this
    // root down last.
    return std::unexpected(std::string(no_runtime_ownership_sentence));
}

void forget_stopped_stack(state::Shell& shell, const std::filesystem::path& stack_root) {
    bool held = false;
    {
        auto running = shell.running_stack.lock();
        // A stack started for another root meanwhile is not this one's to drop.
        if (*running && state::is_same_path((*running)->root, stack_root)) {
            running->reset();
            held = true;
        }
    }
    // Set after the inner block has released the running-stack lock, so the two slots are not
    // locked together.
    if (held) shell.last_stopped_root.set(stack_root);
}

StopPart run_stop_part(state::Shell& shell, const std::filesystem::path& root0) {
    // Everything up to the lifecycle lock happens without waiting, so a start step that holds the
    // lock can already see the raised generation.
    intelligence::cancel_running_local_eval();
    shell.stopped_since_launch.store(true);
    shell.start_generation.fetch_add(1);
    shell.stop_counter.fetch_add(1);

    std::lock_guard lifecycle(shell.lifecycle);
    StopPart part;
    // Resolved once the lock is held, so the root in use after the wait counts, with root0 as the
    // fallback.
    part.root = state::resolve_current_root(shell, root0);
    if (auto work = start::stop_local_work(shell, part.root, local_work_steps()); !work)
        part.failures.push_back(commands::describe_problem(work.error()));
    // The running stack may belong to another root than part.root. Containers then come down for
    // the stack's root, while local work and the root mark go by part.root.
    std::filesystem::path stack_root = part.root;
    {
        auto running = shell.running_stack.lock();
        if (*running) stack_root = (*running)->root;
    }
    if (auto down = stop_owned_containers(shell, stack_root); !down) {
        part.failures.push_back(std::string(compose_down_failed_prefix) + down.error());
    } else {
        forget_stopped_stack(shell, stack_root);
    }
    // A back-end failure cannot keep the mark, as the back end is stopped only after this function
    // returns.
    if (part.failures.empty()) state::clear_root_mark(shell, part.root);
    return part;
}

StopOutcome stop_stack_blocking(app::App& app, const std::filesystem::path& root) {
    state::Shell& shell = state::shell_state(app);
    shell.stopped_during_update.store(true);
    const auto root0 = state::resolve_current_root(shell, root);
    state::remember_selected_root(shell, root0);
    const auto limits = user_stop_back_end_limits();

    StopPart part = run_stop_part(shell, root0);
    // Only the failures are moved out; part.root is still needed for the back end.
    StopOutcome outcome{std::move(part.failures), std::nullopt};
    if (auto failed = intelligence::stop_local_back_end(limits, part.root))
        outcome.back_end_failure = std::string(back_end_stop_failed_prefix) + *failed;
    // Closes what cancel_running_local_eval began in run_stop_part, and has to run whether or not
    // the back end stopped.
    intelligence::end_local_eval_stop();
    return outcome;
}

// Failures "a" and "b" with back-end failure "x" give "a\nb\nx"; the back-end failure alone gives
// "x" with no leading line feed.
std::optional<std::string> join_stop_failures(const StopOutcome& outcome) {
    if (outcome.failures.empty() && !outcome.back_end_failure) return std::nullopt;
    std::string joined;
    for (const auto& failure : outcome.failures) {
        if (!joined.empty()) joined += "\n";
        joined += failure;
    }
    if (outcome.back_end_failure) {
        if (!outcome.failures.empty()) joined += "\n";
        joined += *outcome.back_end_failure;
    }
    return joined;
}

commands::Problem clone_problem(const commands::Problem& problem) { return commands::Problem(problem); }

std::expected<void, commands::Problem> finish_menu_stop(state::Shell& shell, const std::filesystem::path& root,
                                                        const StopOutcome& outcome) {
    std::optional<commands::Problem> problem;
    // Container and local-work failures decide the sentence when both kinds are present; the back
    // end's text then still appears in the detail.
    if (!outcome.failures.empty()) {
        problem = commands::make_problem_with_detail(std::string(stop_unfinished_sentence),
                                                     join_stop_failures(outcome).value_or(""));
    } else if (outcome.back_end_failure) {
        problem = commands::make_problem_with_detail(std::string(back_end_still_running_sentence),
                                                     *outcome.back_end_failure);
    }
    if (!problem) return {};
    {
        // The mark and the kept failure are written under one hold of the lifecycle lock, so
        // another stop's locked part cannot fall between them. The mark carries the stop counter
        // as it stands now.
        std::lock_guard lifecycle(shell.lifecycle);
        if (!outcome.failures.empty())
            state::set_root_mark(shell, state::resolve_current_root(shell, root), shell.stop_counter.load());
        shell.kept_failure.set(clone_problem(*problem));
    }
    return std::unexpected(std::move(*problem));
}

void run_menu_stop(app::AppHandle app) {
    const std::filesystem::path root(default_root());
    write_stop_err(fmt::format("[menu] stopping the stack under {}\n", root.string()));
    const auto outcome = stop_stack_blocking(*app, root);
    refresh_menus(*app);
    // The failure is kept before the step is emitted and the setup page is shown, so a page that
    // asks for the last failure finds it.
    if (auto finished = finish_menu_stop(state::shell_state(*app), root, outcome); finished) {
        write_stop_err("[menu] stopped\n");
        state::emit_step_done(*app, "stopped", true, stopped_detail);
    } else {
        write_stop_err(fmt::format("[menu] stop failed: {}\n", finished.error().detail.value_or("")));
        state::emit_step_done_owned(*app, "stopped", false, finished.error().said);
    }
    (void)show_setup(*app->handle());
}

void stop_zephlin_from_status(app::AppHandle app) {
    if (!app) return;
    // The handle is captured by copy because the thread outlives this call.
    auto started = start_detached_thread("", [app] { run_menu_stop(app); });
    // The command has answered already; a stop that could not begin is told where a failed one is.
    if (!started) {
        write_stop_err(fmt::format("[menu] stop failed: could not start the stop: {}\n", started.error()));
        state::emit_step_done_owned(*app, "stopped", false, std::string(stop_unfinished_sentence));
    }
}

}  // namespace zephlin::shell
