/*
 * Finds the page `main` belongs on and brings the window forward. The second-start callback only
 * launches a detached thread, whose body ends in the same restore function that can also be called
 * directly. That function reads the local ports, tries the lifecycle lock, works out the target
 * under it and navigates only when the window's origin differs. Showing, unminimizing and focusing
 * follow whether or not the lock was obtained or a target was found.
 */
#include "shell/single_instance.h"

#include "platform/app/url.h"
#include "shell/page_load.h"
#include "shell/setup_window.h"
#include "shell/shutdown_notices.h"
#include "shell/threads.h"
#include "shell/tray.h"
#include "start/local_work.h"
#include "start/running_stack.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace zephlin::shell {
namespace {

// Where `main` should be: the app of a running stack, else the setup page. Runs under the
// lifecycle lock.
std::optional<app::Url> restore_target(app::App& app, state::Shell& shell, const stack::StackPorts& ports) {
    const auto root = state::resolve_current_root(shell, state::default_root_folder());
    auto setup_page = [&]() -> std::optional<app::Url> {
        auto url = current_setup_page_url(app);
        if (!url) return std::nullopt;
        return *url;
    };
    auto notice = has_quit_cleanup_notice(shell, root);
    if (!notice) std::fputs(fmt::format("[single-instance] {}\n", notice.error()).c_str(), stderr);
    // A notice that cannot be examined counts as one that is there: setup is shown and the stack
    // is not probed.
    if (!notice || *notice) return setup_page();
    auto running = start::is_stack_running(shell, root, ports.app, ports.server);
    if (!running) return setup_page();
    start::resume_host_access(app, shell, root, running->runtime, ports.server);
    refresh_menus(app);
    // The origin is allowed before the address is returned, so it is in place when the caller
    // navigates to it.
    allow_app_origin(app, running->app_url);
    auto url = app::Url::parse(running->app_url);
    // No target is not a failure for the caller: the window keeps its page and still comes
    // forward.
    if (!url) return std::nullopt;
    return *url;
}

}  // namespace

void restore_existing_window(app::App& app, std::vector<std::string>, std::string) {
    auto started = start_detached_thread(std::string(restore_thread_name),
                                         [handle = app.handle()] { run_window_restore(handle); });
    if (!started) {
        std::fputs(fmt::format("[single-instance] restore scheduling failed: {}\n", started.error()).c_str(), stderr);
        state::emit_step_done_owned(app, "open", false, "Zephlin could not show the existing window: " + started.error());
    }
}

void run_window_restore(app::AppHandle app) { restore_main_window(*app); }

void restore_main_window(app::App& app) {
    state::Shell& shell = state::shell_state(app);
    auto ports = read_local_ports(app);
    if (!ports) {
        // Kept before the page is shown, so `read_last_failure` can hand it to setup. This path
        // returns before the lifecycle lock is tried.
        shell.kept_failure.set(ports.error());
        if (auto shown = show_main_window(app); !shown) std::fputs((shown.error() + "\n").c_str(), stderr);
        return;
    }
    auto main = app.get_window("main");
    if (!main) return;
    std::unique_lock lifecycle(shell.lifecycle, std::try_to_lock);
    if (lifecycle.owns_lock()) {
        if (auto target = restore_target(app, shell, *ports)) {
            // A missing or unparsable address leaves `shown` empty, which counts as another origin
            // and leads to the navigation.
            auto current = main->url();
            std::optional<app::Url> shown;
            if (current) {
                if (auto parsed = app::Url::parse(*current)) shown = *parsed;
            }
            // A deeper page of the same app, or the setup page with any fragment, stays as it is.
            if (!shown || !same_origin(*shown, *target)) (void)main->navigate(target->serialize());
        }
    }
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

}  // namespace zephlin::shell
