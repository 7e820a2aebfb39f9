/*
 * Maps calls from the page to the services behind them. The plug-in builds its command table once;
 * for each call it finds the entry by name, and run_command reads the arguments with the readers
 * listed beside the function before running it. The functions check that the app or window is
 * still there, call the service and reduce a failure to one string. Speech spans several calls:
 * the number returned by the start is what the stop and abort commands take back.
 */
#include "page/desktop_page.h"

#include "commands/dispatcher.h"
#include "intelligence/local_eval_record.h"
#include "manifest/app_manifest.h"
#include "page/pending_services.h"
#include "page/speech.h"
#include "self_update/app_update.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>

namespace zephlin::page {
namespace {

using commands::Command;
using commands::Runs;
namespace arg = commands::arg;

// A per-call channel argument: the page's `channel(onMessage)` object, bound to the calling window.
struct ChannelArg {
    using value_type = app::Channel;
    std::string key;
    // The lookup can fail outright or succeed with a null pointer when the key is absent. Both
    // must be handled before the value is dereferenced and bound to the calling window.
    std::expected<value_type, std::string> read(const commands::ArgSource& source) const {
        auto found = commands::detail::look_up(source, key);
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found == nullptr) return std::unexpected(app::missing_key_text(source.command, key));
        return app::read_channel(**found, source.call.window);
    }
};

// A session number: a JSON integer from 0 to 2^64 - 1; negative, fractional or other values refused.
std::expected<std::uint64_t, std::string> read_session_number(const nlohmann::json& value) {
    // The unsigned test comes first because values above 2^63 - 1 do not fit the signed read
    // below. Parsed non-negative numbers are held as unsigned; the second branch takes those
    // stored as signed, such as a 5 built from an int. -1 and 1.5 pass neither and are refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(commands::detail::invalid_type_reason(value, "a u64"));
}

// The look is saved only after the window has taken the theme, so a refused change is not
// remembered.
std::expected<void, std::string> appearance(const DesktopPageShell& shell, app::AppHandle app,
                                            app::WindowHandle window, bool dark) {
    // Both handles are dereferenced further down, so this check has to stay ahead of them.
    if (!window || !app) return std::unexpected(std::string(app::window_gone_text));
    if (auto set = window->set_theme(dark ? app::Theme::dark : app::Theme::light); !set) {
        return std::unexpected(std::move(set.error()));
    }
    if (shell.save_appearance) shell.save_appearance(*app, *window, dark);
    return {};
}

asio::awaitable<std::expected<commands::DesktopStatus, std::string>> status(app::AppHandle app,
                                                                            std::optional<bool> memory) {
    // An absent "memory" argument counts as true; the page has to send false to leave it out.
    co_return co_await run_status_task(std::move(app), memory.value_or(true));
}

asio::awaitable<std::expected<void, std::string>> restart(app::AppHandle app) {
    co_return co_await run_restart_task(std::move(app));
}

// The page chooses the action but never the stack: its id comes from the record under the current
// root. A missing app, record or recorded id gives the same "unavailable" code, and the service is
// not called.
asio::awaitable<std::expected<intelligence::LocalEvalResult, std::string>> intelligence_action(app::AppHandle app,
                                                                                                commands::Action action) {
    const auto unavailable = std::string(intelligence::local_eval_error_code(intelligence::LocalEvalError::unavailable));
    if (!app) co_return std::unexpected(unavailable);
    // Resolved on each call, so a changed root takes effect with the next action.
    const auto root = state::resolve_current_root(state::shell_state(*app), state::default_root_folder());
    auto record = intelligence::read_local_eval_record(root);
    if (!record) co_return std::unexpected(unavailable);
    auto stack_id = intelligence::recorded_stack_id(record->stack);
    if (!stack_id) co_return std::unexpected(unavailable);
    auto attempt = page_attempt_id(std::chrono::system_clock::now());
    // The handle is moved away here, so whatever needs the app must come before this line.
    auto result = co_await run_local_eval_action(std::move(app), std::move(attempt), action, std::move(*stack_id));
    if (!result) co_return std::unexpected(std::string(intelligence::local_eval_error_code(result.error())));
    co_return std::move(*result);
}

std::expected<commands::UpdateOffer, std::string> update_offer(app::AppHandle app) {
    if (!app) return std::unexpected(std::string(app::window_gone_text));
    return self_update::current_update_offer(*app);
}

std::expected<void, std::string> dismiss_update(app::AppHandle app, std::string version) {
    if (!app) return std::unexpected(std::string(app::window_gone_text));
    auto dismissed = self_update::dismiss_update_version(*app, version);
    // Just the sentence of the problem goes to the page, not the whole object.
    if (!dismissed) return std::unexpected(std::move(dismissed.error().said));
    return {};
}

asio::awaitable<std::expected<void, std::string>> install_update(app::AppHandle app) {
    auto installed = co_await self_update::download_and_install_update(std::move(app));
    if (!installed) co_return std::unexpected(std::move(installed.error().said));
    co_return std::expected<void, std::string>{};
}

std::string speech_available(std::string language) {
    return std::string(speech_availability_code(speech_availability(language)));
}

// Returns the session number while events follow through the channel. The callback owns the
// channel, so it stays usable after this function returns, and it passes the result of each send
// back to the session.
std::uint64_t speech_start(std::string language, app::Channel channel) {
    return start_speech_session(language, [channel = std::move(channel)](const SpeechEvent& event) {
        return channel.send(speech_event_json(event));
    });
}

std::vector<std::shared_ptr<const Command>> desktop_commands(DesktopPageShell shell) {
    std::vector<Command> list;
    list.push_back(commands::command(
        "appearance", Runs::task,
        [shell](app::AppHandle app, app::WindowHandle window, bool dark) {
            return appearance(shell, std::move(app), std::move(window), dark);
        },
        arg::app(), arg::window(), arg::flag("dark")));
    list.push_back(commands::command("status", Runs::task, status, arg::app(), arg::optional_flag("memory")));
    list.push_back(commands::command("restart", Runs::task, restart, arg::app()));
    // Captures just the stop function. If that is empty or the app is gone, the command still
    // answers with success and nothing is stopped.
    list.push_back(commands::command(
        "stop", Runs::task,
        [stop = shell.stop_zephlin_from_status](app::AppHandle app) {
            if (stop && app) stop(std::move(app));
        },
        arg::app()));
    list.push_back(commands::command("intelligence", Runs::task, intelligence_action, arg::app(),
                                     arg::record("action", commands::read_action_arg)));
    list.push_back(commands::command("update_offer", Runs::task, update_offer, arg::app()));
    list.push_back(commands::command("dismiss_update", Runs::task, dismiss_update, arg::app(), arg::text("version")));
    list.push_back(commands::command("install_update", Runs::task, install_update, arg::app()));
    // The one entry registered as blocking rather than as a plain task. It carries a substitute
    // answer, so a lost run still gives the page the word "unavailable".
    list.push_back(commands::command("speech_available", Runs::task_blocking, speech_available,
                                     commands::when_lost([](std::string) { return std::string("unavailable"); }),
                                     arg::text("language")));
    list.push_back(commands::command("speech_start", Runs::task, speech_start, arg::text("language"),
                                     ChannelArg{"onEvent"}));
    // Differs from the abort below only in the command passed on; both name the session by its
    // number.
    list.push_back(commands::command(
        "speech_stop", Runs::task, [](std::uint64_t session) { end_speech_session(session, SpeechCommand::Stop); },
        arg::record("session", read_session_number)));
    list.push_back(commands::command(
        "speech_abort", Runs::task, [](std::uint64_t session) { end_speech_session(session, SpeechCommand::Abort); },
        arg::record("session", read_session_number)));
    // Entries become shared and constant so that a command running as its own task can hold its
    // entry, whatever happens to the table meanwhile.
    std::vector<std::shared_ptr<const Command>> table;
    for (auto& c : list) table.push_back(std::make_shared<const Command>(std::move(c)));
    return table;
}

}  // namespace

// Builds a decimal number of nanoseconds by joining two texts: 1 s and 5 ns give "1" and
// "000000005", so "page-1000000005". Without the padding it would be "page-15", which stands for
// 15 ns.
std::string page_attempt_id(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return "page-0";
    // seconds * 10^9 + nanoseconds, written without a 128-bit type: the seconds, then the
    // nanoseconds as nine digits.
    const auto seconds = duration_cast<std::chrono::seconds>(since).count();
    // Whole seconds are taken off first, so the rest is below 10^9 and fits nine digits.
    const auto rest = duration_cast<std::chrono::nanoseconds>(since - std::chrono::seconds(seconds)).count();
    // Below one second there is no leading part, and padding would add zeros: 5 ns must give
    // "page-5".
    if (seconds == 0) return fmt::format("page-{}", rest);
    return fmt::format("page-{}{:09}", seconds, rest);
}

app::Plugin build_desktop_plugin(DesktopPageShell shell) {
    app::Plugin plugin;
    plugin.name = "zephlin-desktop";
    // Permissions follow the manifest's list, not the table below, so a new command has to be
    // added in both places.
    plugin.permissions = app::allow_deny_permissions(manifest::desktop_plugin_commands());
    // The call's name is the command without its plug-in prefix.
    plugin.invoke = [table = desktop_commands(std::move(shell))](app::Call& call) {
        for (const auto& command : table) {
            // Compares whole names, case included, and stops at the first match, so a second entry
            // with the same name would never run.
            if (command->name == call.name) {
                commands::run_command(command, call);
                return true;
            }
        }
        return false;
    };
    return plugin;
}

}  // namespace zephlin::page
