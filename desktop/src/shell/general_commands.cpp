/*
 * Implements the setup window's general commands and registers them with their names, run modes
 * and argument readers. Small adapters turn page arguments into calls on the shell and turn
 * failures into the answer type each command promises. The running check and the showing of the
 * app hold the lifecycle lock throughout, so their checks and what follows see one state. The
 * local intelligence offer has its own slot and lock, and is published only after that lock is
 * released.
 */
#include "shell/general_commands.h"

#include "installation/previous_version.h"
#include "intelligence/local_eval_record.h"
#include "intelligence/offer_state.h"
#include "page/pending_services.h"
#include "platform/app/url.h"
#include "platform/text/utf8.h"
#include "shell/page_load.h"
#include "shell/quit.h"
#include "shell/shutdown_notices.h"
#include "shell/stop.h"
#include "shell/tray.h"
#include "start/local_work.h"
#include "start/running_stack.h"
#include "state/root.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"

#include <fmt/core.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace zephlin::shell {
namespace {

// Adds no newline; callers end their own lines.
void write_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

asio::awaitable<std::expected<commands::DesktopStatus, std::string>> desktop_status(app::AppHandle app,
                                                                                    std::optional<bool> memory) {
    // A page that leaves `memory` out gets the same answer as one that sends true. The handle is
    // taken by value, so the coroutine keeps its own while suspended.
    co_return co_await page::run_status_task(std::move(app), memory.value_or(true));
}

asio::awaitable<std::expected<void, std::string>> restart_zephlin(app::AppHandle app) {
    co_return co_await page::run_restart_task(std::move(app));
}

std::expected<void, std::string> stop_stack(app::AppHandle app, const std::string& root) {
    const auto outcome = stop_stack_blocking(*app, state::root_path(root));
    // An empty optional means that nothing failed; otherwise the failures arrive already joined
    // into one text.
    if (auto joined = join_stop_failures(outcome)) return std::unexpected(std::move(*joined));
    return {};
}

std::expected<void, commands::Problem> show_zephlin(app::AppHandle app) {
    // Read before `show_owned_app` takes the lifecycle lock; a failure here is returned as it is
    // and the window is left alone.
    auto ports = read_local_ports(*app);
    if (!ports) return std::unexpected(std::move(ports.error()));
    return show_owned_app(*app, *ports);
}

std::optional<std::string> selected_root(app::AppHandle app) {
    auto root = state::shell_state(*app).selected_root.get();
    if (!root) return std::nullopt;
    // A path need not be valid UTF-8, while the page receives this as text, so it is made valid
    // first.
    return text::to_valid_utf8(root->string());
}

}  // namespace

// Each doubt ends in false, so the caller cannot tell a stopped stack from one that could not be
// checked.
bool check_already_running(app::App& app, std::string_view root_text) {
    const auto root = state::root_path(root_text);
    state::Shell& shell = state::shell_state(app);
    std::lock_guard lifecycle(shell.lifecycle);
    // A notice that cannot be examined may be there.
    if (auto notice = has_quit_cleanup_notice(shell, root); !notice || *notice) return false;
    auto ports = stack::read_ports(root);
    if (!ports) return false;
    return start::is_stack_running(shell, root, ports->app, ports->server).has_value();
}

// The root is resolved here but the ports come from the caller, so they must belong to the current
// root; otherwise the ownership check looks for this installation's stack at the wrong place.
std::expected<void, commands::Problem> show_owned_app(app::App& app, const stack::StackPorts& ports) {
    state::Shell& shell = state::shell_state(app);
    std::lock_guard lifecycle(shell.lifecycle);
    const auto root = state::resolve_current_root(shell, state::default_root_folder());
    if (installation::has_previous_version(root))
        return std::unexpected(commands::make_problem(std::string(previous_version_sentence)));
    // Has three outcomes: an error when the notice could not be examined, true when it exists,
    // false when it does not. The first two refuse with the same sentence, and the error also
    // carries its detail.
    auto notice = has_quit_cleanup_notice(shell, root);
    if (!notice)
        return std::unexpected(commands::make_problem_with_detail(std::string(needs_recovery_sentence), notice.error()));
    if (*notice) return std::unexpected(commands::make_problem(std::string(needs_recovery_sentence)));
    auto running = start::is_stack_running(shell, root, ports.app, ports.server);
    if (!running) {
        return std::unexpected(commands::make_problem(fmt::format(
            "Zephlin could not verify its app on port {} belongs to this installation. Try starting Zephlin again.",
            ports.app)));
    }
    // Reached only once the stack is known to belong to this root, so host access is not resumed
    // for a stranger on the same port. The steps from here are not undone if the window cannot be
    // found or navigated.
    start::resume_host_access(app, shell, root, running->runtime, ports.server);
    refresh_menus(app);
    // Comes before the navigation, so the app's origin is already allowed when the window is sent
    // to it.
    allow_app_origin(app, running->app_url);
    write_err("[show] navigating to the owned Zephlin app\n");
    auto main = app.get_window("main");
    if (!main) return std::unexpected(commands::make_problem("the Zephlin window is not there to show it in"));
    auto url = app::Url::parse(running->app_url);
    if (!url) return std::unexpected(commands::make_problem("Zephlin returned an invalid app destination."));
    auto navigated = main->navigate(url->serialize());
    // The underlying error goes only to stderr; the page gets a general sentence.
    write_err(fmt::format("[show] navigate returned {}\n",
                          navigated ? std::string("ok") : "error " + app::json_string_text(navigated.error())));
    if (!navigated) return std::unexpected(commands::make_problem("Zephlin could not navigate to its app."));
    return {};
}

void publish_current_offer(app::App& app) { intelligence::publish_offer_state(app, intelligence::read_offer_state(app)); }

// `publish` can be replaced by the caller and runs at most once, on the calling thread.
void offer_local_intelligence(app::App& app, std::string_view root_text, bool offered,
                              const std::function<void(app::App&)>& publish) {
    const auto root = state::root_path(root_text);
    std::optional<std::filesystem::path> wanted;
    // Stays empty both when the offer is withdrawn and when the root has no record, so offering a
    // root without a record clears an earlier offer.
    if (offered && intelligence::read_local_eval_record(root)) wanted = root;
    state::Shell& shell = state::shell_state(app);
    bool changed = false;
    {
        auto offer = shell.intelligence_offer.lock();
        // With an empty slot, offering a recorded root A fills it and publishes; offering A again
        // changes nothing. Withdrawing then empties the slot and publishes, and a second
        // withdrawal is silent.
        if (!*offer && !wanted) {
            changed = false;
        } else if (*offer && wanted && state::is_same_path((*offer)->root, *wanted)) {
            changed = false;
        } else {
            *offer = wanted ? std::optional<state::IntelligenceOffer>(state::IntelligenceOffer{*wanted}) : std::nullopt;
            changed = true;
        }
    }
    // Read and published outside the slot's lock: the offer state reads the slot itself.
    if (changed) publish(app);
}

std::vector<commands::Command> general_commands() {
    using commands::Runs;
    using commands::when_lost;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // Names, run modes and argument keys are matched exactly by the command table test, so a
    // change to one of them here must be made there too.
    list.push_back(commands::command("desktop_status", Runs::task_blocking, desktop_status, arg::app(),
                                     arg::optional_flag("memory")));
    list.push_back(commands::command("restart_zephlin", Runs::task_blocking, restart_zephlin, arg::app()));
    list.push_back(commands::command(
        "stop_stack", Runs::task_blocking, stop_stack,
        when_lost([](std::string error) {
            return std::expected<void, std::string>(std::unexpected("the shutdown did not run: " + error));
        }),
        arg::app(), arg::text("root")));
    // The result is a plain bool with no room for an error, so a lost call is answered as not
    // running.
    list.push_back(commands::command(
        "already_running", Runs::task_blocking,
        [](app::AppHandle app, const std::string& root) { return check_already_running(*app, root); },
        when_lost([](std::string) { return false; }), arg::app(), arg::text("root")));
    list.push_back(commands::command(
        "show_zephlin", Runs::task_blocking, show_zephlin,
        when_lost([](std::string error) {
            return std::expected<void, commands::Problem>(std::unexpected(
                commands::make_problem_with_detail(std::string(window_not_opened_sentence), error)));
        }),
        arg::app()));
    // A lost call becomes a problem of its own, because an empty answer would read as if nothing
    // had stopped Zephlin.
    list.push_back(commands::command(
        "last_failure", Runs::task_blocking, [](app::AppHandle app) { return read_last_failure(*app); },
        when_lost([](std::string error) {
            return std::optional<commands::Problem>(
                commands::make_problem_with_detail(std::string(failure_not_read_sentence), error));
        }),
        arg::app()));
    list.push_back(commands::command("selected_root", Runs::at_once, selected_root, arg::app()));
    list.push_back(commands::command(
        "record_setup_event", Runs::at_once,
        [](app::AppHandle, const nlohmann::json& event) { telemetry::record_page_setup_event(event); }, arg::app(),
        arg::any_value("event")));
    // The lambda lets the default publisher apply: a default argument is not part of a function's
    // type, so passing the function itself would demand a fourth argument.
    list.push_back(commands::command(
        "offer_local_intelligence", Runs::at_once,
        [](app::AppHandle app, const std::string& root, bool offered) { offer_local_intelligence(*app, root, offered); },
        arg::app(), arg::text("root"), arg::flag("offered")));
    list.push_back(commands::command(
        "quit_status", Runs::at_once, [](app::AppHandle app) { return quit_status(*app); }, arg::app()));
    list.push_back(commands::command(
        "stop_zephlin_from_status", Runs::at_once, [](app::AppHandle app) { stop_zephlin_from_status(std::move(app)); },
        arg::app()));
    return list;
}

}  // namespace zephlin::shell
