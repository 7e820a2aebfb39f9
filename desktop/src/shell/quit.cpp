/*
 * Runs the shutdown between the first exit request and the one that is let through.
 * on_run_event_exit guards a small state machine and hands the work to a detached thread, where
 * handle_exit stops local work, containers and the back end, then asks for the exit again. That
 * second request comes back through the same handler, which compares it with the stored code. The
 * quit record is shared between the handler and the thread, with separate locks for its state and
 * its progress.
 */
#include "shell/quit.h"

#include "intelligence/back_end_stop.h"
#include "intelligence/back_end_tool.h"
#include "intelligence/local_eval_record.h"
#include "platform/app/exit_signals.h"
#include "platform/app/url.h"
#include "platform/json/writer.h"
#include "providers/chatgpt_sign_in.h"
#include "shell/page_load.h"
#include "shell/setup_window.h"
#include "shell/shutdown_notices.h"
#include "shell/stop.h"
#include "shell/threads.h"
#include "start/local_work.h"
#include "state/progress.h"
#include "state/root.h"
#include "telemetry/telemetry.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace zephlin::shell {
namespace {

void write_quit_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The id is both what the payload shows and the key by which emit_quit_progress finds an earlier
// entry to replace.
std::string_view step_id(QuitStep step) {
    return step == QuitStep::stop_zephlin ? "stop-zephlin" : "stop-intelligence";
}

// `main` to the shutdown view unless it already shows a page of the setup page's origin; then
// forward. Every failure here is ignored: the clean-up goes on.
void bring_main_to_shutdown_view(app::App& app) {
    auto main = app.get_window("main");
    if (!main) return;
    if (auto setup = current_setup_page_url(app)) {
        auto shown = main->url();
        std::optional<app::Url> shown_url;
        // An address that cannot be read or parsed leaves shown_url empty, which counts as a
        // foreign page and leads to the navigation.
        if (shown) {
            if (auto parsed = app::Url::parse(*shown)) shown_url = std::move(*parsed);
        }
        if (!shown_url || !same_origin(*setup, *shown_url)) {
            app::Url target = *setup;
            target.set_fragment("shutting-down");
            (void)main->navigate(target.serialize());
        }
    }
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

}  // namespace

// Updates the stored steps and sends the whole list, so a receiver needs just the latest payload.
// The copy is made under the progress lock and sent after its release, so the emit never runs with
// the lock held.
void emit_quit_progress(app::App& app, QuitStep step, QuitPhase phase) {
    auto quit = state::shell_state(app).quit;
    commands::SetupStep made;
    made.step = std::string(step_id(step));
    // A running step counts as ok; only the failed phase turns this to false.
    made.ok = phase != QuitPhase::failed;
    made.running = phase == QuitPhase::running;
    commands::QuitProgress copy;
    {
        auto progress = quit->progress.lock();
        ++progress->seq;
        auto found = std::find_if(progress->steps.begin(), progress->steps.end(),
                                  [&](const commands::SetupStep& s) { return s.step == made.step; });
        if (found != progress->steps.end()) *found = made;
        else progress->steps.push_back(made);
        copy = commands::QuitProgress{progress->seq, progress->steps};
    }
    (void)app.emit(quit_progress_event, json::to_json_text(copy));
}

std::optional<commands::QuitProgress> quit_status(app::App& app) {
    auto quit = state::shell_state(app).quit;
    auto progress = quit->progress.lock();
    if (progress->seq == 0) return std::nullopt;
    return commands::QuitProgress{progress->seq, progress->steps};
}

void handle_exit(app::AppHandle app, std::shared_ptr<state::QuitRecord> quit, std::int32_t exit_code) {
    state::Shell& shell = state::shell_state(*app);
    {
        // Emptying the steps is a change of its own and uses up a number without an event. In a
        // first run seq becomes 1 here, so the first event sent carries 2.
        auto progress = quit->progress.lock();
        ++progress->seq;
        progress->steps.clear();
    }
    bring_main_to_shutdown_view(*app);
    telemetry::persist_pending_telemetry();
    providers::stop_chatgpt_sign_in();
    const auto fallback = state::default_root_folder();
    const auto limits = quit_back_end_limits();
    intelligence::shut_down_local_eval();
    emit_quit_progress(*app, QuitStep::stop_zephlin, QuitPhase::running);
    // Both counters rise before the wait for the lifecycle lock, so work that still holds the lock
    // can already read the new values.
    shell.start_generation.fetch_add(1);
    shell.stop_counter.fetch_add(1);

    std::vector<std::string> failures;
    std::filesystem::path root;
    {
        // A failure below is collected and does not end the sequence: containers are still brought
        // down when the local work could not be stopped.
        std::lock_guard lifecycle(shell.lifecycle);
        root = state::resolve_current_root(shell, fallback);
        if (auto work = start::stop_local_work(shell, root, local_work_steps()); !work)
            failures.push_back(commands::describe_problem(work.error()));
        // The root is copied out so that the running_stack lock is free again before the
        // containers are stopped.
        std::optional<std::filesystem::path> stack_root;
        {
            auto running = shell.running_stack.lock();
            if (*running) stack_root = (*running)->root;
        }
        // Only a stack this run holds comes down: the quit never reports missing ownership.
        if (stack_root) {
            if (auto down = stop_owned_containers(shell, *stack_root); !down)
                failures.push_back(std::string(compose_down_failed_prefix) + down.error());
            else
                forget_stopped_stack(shell, *stack_root);
        }
        // The mark goes away only when both stops succeeded; after a failure it stays as it was.
        if (failures.empty()) state::clear_root_mark(shell, root);
    }
    emit_quit_progress(*app, QuitStep::stop_zephlin, failures.empty() ? QuitPhase::done : QuitPhase::failed);

    const auto record = intelligence::read_local_eval_record(root);
    // With no record, or a shared back end, a successful stop sends no step at all. A failed stop
    // is still reported, then without a running event before it.
    const bool shown = record && record->ownership != intelligence::LocalEvalOwnership::shared;
    if (shown) emit_quit_progress(*app, QuitStep::stop_intelligence, QuitPhase::running);
    const auto back_end = intelligence::stop_local_back_end(limits, root);
    if (shown || back_end)
        emit_quit_progress(*app, QuitStep::stop_intelligence, back_end ? QuitPhase::failed : QuitPhase::done);
    if (back_end) failures.push_back(std::string(back_end_stop_failed_prefix) + *back_end);

    if (!failures.empty()) {
        // The same prefixed lines go to stderr, to the notices and, joined by newlines, into the
        // detail of the kept problem.
        std::vector<std::string> lines;
        std::string log;
        for (const auto& failure : failures) {
            lines.push_back(std::string(exit_failure_prefix) + failure);
            if (!log.empty()) log += "\n";
            log += lines.back();
        }
        for (const auto& line : lines) write_quit_err(line + "\n");
        // The lifecycle lock was released since root was resolved, so the root is looked up
        // afresh.
        const auto root2 = state::resolve_current_root(shell, fallback);
        if (auto written = write_shutdown_notices(lines, root2); !written) {
            // Nothing was recorded, so the exit is given up: state 0 lets a later request start a
            // new clean-up, and the return skips request_exit.
            quit->state.lock()->state = 0;
            auto problem = commands::make_problem_with_detail(std::string(unrecorded_shutdown_sentence),
                                                              written.error() + "\n\n" + log);
            {
                std::lock_guard lifecycle(shell.lifecycle);
                state::set_root_mark(shell, state::resolve_current_root(shell, fallback), shell.stop_counter.load());
                shell.kept_failure.set(std::move(problem));
            }
            (void)show_main_window(*app);
            return;
        }
    }
    {
        // State and code must be stored before request_exit below. In state 1 the handler would
        // prevent that request too, and the program would never end.
        auto state = quit->state.lock();
        state->state = 2;
        state->exit_code = exit_code;
    }
    app->request_exit(exit_code);
}

std::expected<void, std::string> start_quit_cleanup(std::shared_ptr<state::QuitRecord> quit, std::int32_t exit_code,
                                                    app::AppHandle app) {
    auto started = start_detached_thread(std::string(quit_thread_name), [app, quit, exit_code] {
        handle_exit(app, quit, exit_code);
    });
    if (!started) {
        // Without this the state would stay 1 and every later exit request would be prevented with
        // no clean-up running.
        quit->state.lock()->state = 0;
        return started;
    }
    return {};
}

void on_exit_signal(app::App& app, int signal) {
    write_quit_err(fmt::format("[exit] {} received\n", app::exit_signal_name(signal)));
    app.request_exit(0);
}

void on_run_event_exit(app::App& app, app::RunEvent& event) {
    if (event.kind != app::RunEventKind::exit_requested) return;
    auto handle = app.handle();
    auto quit = state::shell_state(app).quit;
    const std::int32_t code = event.exit_code.value_or(0);
    std::expected<void, std::string> started;
    {
        // Test and change happen under one lock, so two requests cannot both see 0 and start two
        // clean-ups.
        auto state = quit->state.lock();
        switch (state->state) {
            case 0:
                state->state = 1;
                break;
            case 1:
                event.prevent_exit = true;
                return;
            default:
                // With 5 stored, a request with 5 passes, while one with 0 or without a code is
                // prevented.
                if (!(event.exit_code && *event.exit_code == state->exit_code)) event.prevent_exit = true;
                return;
        }
    }
    // The state lock is released by now, because start_quit_cleanup takes it again when the thread
    // cannot start.
    event.prevent_exit = true;
    started = start_quit_cleanup(quit, code, std::move(handle));
    if (!started) {
        write_quit_err(fmt::format("[exit] could not start cleanup: {}\n", started.error()));
        state::emit_step_done(app, "quit", false, "Zephlin could not start shutting down. Try Quit again.");
    }
}

}  // namespace zephlin::shell
