/*
 * Carries the page's two commands to the Shell and the back end's tool. An opening takes the
 * offered root, claims the single opening slot with begin_opening, and works on a detached thread
 * whose outcome goes out through end_opening; each successful begin needs that matching end. The
 * offer, the watcher, the remembered logins and the granted origins live in the Shell, shared
 * between threads. Separately, allow_app_page lets the app's origin call the commands at all.
 */
#include "intelligence/intelligence_bridge.h"

#include "commands/dispatcher.h"
#include "intelligence/back_end_stop.h"
#include "intelligence/local_eval_record.h"
#include "intelligence/tool_verbs.h"
#include "manifest/app_manifest.h"
#include "platform/app/url.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace zephlin::intelligence {
namespace {

using commands::Runs;

constexpr std::string_view opening_thread_name = "zephlin-open-intelligence";

// The page's `channel(onMessage)` object, bound to the calling window.
struct ChannelArg {
    using value_type = app::Channel;
    std::string key;
    std::expected<value_type, std::string> read(const commands::ArgSource& source) const {
        auto found = commands::detail::look_up(source, key);
        if (!found) return std::unexpected(std::move(found.error()));
        // An absent key arrives as a null pointer and not as an error, so it needs its own message
        // here.
        if (*found == nullptr) return std::unexpected(app::missing_key_text(source.command, key));
        return app::read_channel(**found, source.call.window);
    }
};

// Runs inside the thread to be named, because macOS can name only the calling thread. On Linux the
// name becomes "zephlin-open-in". A failure is ignored, as nothing depends on the name.
void name_this_thread() {
#if defined(__linux__)
    // Linux keeps 15 bytes of a name.
    (void)pthread_setname_np(pthread_self(), std::string(opening_thread_name.substr(0, 15)).c_str());
#elif defined(__APPLE__)
    (void)pthread_setname_np(std::string(opening_thread_name).c_str());
#endif
}

// For a tool that answered but did not complete. No reason, or one without a case here, gives the
// general `failed`, so a new reason stays unexplained to the page until it gets a case.
OfferReason reason_for(const std::optional<BlockedReason>& reason) {
    if (!reason) return OfferReason::failed;
    switch (*reason) {
        case BlockedReason::docker_unavailable: return OfferReason::engine_stopped;
        case BlockedReason::local_command_busy: return OfferReason::busy;
        case BlockedReason::dashboard_unavailable: return OfferReason::not_responding;
        case BlockedReason::browser_open_failed: return OfferReason::browser_failed;
        default: return OfferReason::failed;
    }
}

// For a run that gave no usable answer. The missing tool is tested before the kind, since the
// switch has no case for it and could only call it a failure.
OfferReason reason_for(const LocalEvalFailure& failure) {
    if (is_missing_tool(failure)) return OfferReason::unsupported;
    switch (failure.kind) {
        case LocalEvalError::timeout: return OfferReason::timed_out;
        case LocalEvalError::cancelled: return OfferReason::stopped;
        default: return OfferReason::failed;
    }
}

std::vector<std::shared_ptr<const commands::Command>> bridge_commands() {
    std::vector<std::shared_ptr<const commands::Command>> table;
    table.push_back(std::make_shared<const commands::Command>(commands::command(
        "open", Runs::at_once, [](app::AppHandle app) { if (app) open_intelligence(app); }, commands::arg::app())));
    // The function's parameters follow the order of the argument readers after it: first the app,
    // then the channel.
    table.push_back(std::make_shared<const commands::Command>(commands::command(
        "watch", Runs::at_once,
        [](app::AppHandle app, app::Channel channel) { if (app) watch_offer(*app, channel); }, commands::arg::app(),
        ChannelArg{"onOffer"})));
    return table;
}

}  // namespace

app::Plugin build_intelligence_plugin() {
    app::Plugin plugin;
    plugin.name = "zephlin-intelligence";
    // The permissions come from the manifest's list but the dispatch from bridge_commands, so a
    // new command has to be entered in both.
    plugin.permissions = app::allow_deny_permissions(manifest::intelligence_plugin_commands());
    // The closure owns the table, which therefore lives as long as the plug-in's `invoke`. The
    // result says whether the name was known, not whether the command succeeded.
    plugin.invoke = [table = bridge_commands()](app::Call& call) {
        for (const auto& command : table) {
            if (command->name == call.name) {
                commands::run_command(command, call);
                return true;
            }
        }
        return false;
    };
    return plugin;
}

void watch_offer(app::App& app, const app::Channel& channel) {
    // A channel that cannot take the first message is not stored, so it cannot displace a watcher
    // that works.
    if (!channel.send(offer_json(read_offer_state(app)))) return;
    state::shell_state(app).offer_watch.set(channel);
}

void open_intelligence(const app::AppHandle& app) {
    auto& shell = state::shell_state(*app);
    std::optional<std::filesystem::path> root;
    {
        // The root is copied out and the lock released before a state is published or a thread is
        // started.
        auto offer = shell.intelligence_offer.lock();
        if (offer->has_value()) root = (*offer)->root;
    }
    if (!root) {
        publish_offer_state(*app, read_offer_state(*app));
        return;
    }
    if (!begin_opening(*app)) return;
    try {
        // The thread may outlive this call, so it holds its own copies of the app handle and the
        // root.
        std::thread([app, root = *root] {
            name_this_thread();
            // Stands as the outcome if the login throws.
            OfferState outcome = failed_offer(OfferReason::failed);
            try {
                outcome = log_in_to_stack(*app, root);
            } catch (...) {
                // The flag must come down whatever happened, or no opening could run again.
            }
            end_opening(*app, outcome);
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started, so nobody else would end the opening.
        end_opening(*app, failed_offer(OfferReason::failed));
    }
}

OfferState log_in_to_stack(app::App& app, const std::filesystem::path& root) {
    const auto attempt = make_attempt_name("menu-open-intelligence-");
    const auto recorded = read_local_eval_record(root);
    if (!recorded) return failed_offer(OfferReason::not_set_up);
    const auto stack_id = recorded_stack_id(recorded->stack);
    if (!stack_id) return failed_offer(OfferReason::not_set_up);
    auto& shell = state::shell_state(app);
    // A dashboard is remembered only when it was opened before and its address is known. A
    // completed login sets just `opened`, so while no address is stored the next opening runs the
    // login again.
    std::optional<std::string> remembered;
    {
        auto logins = shell.stack_logins.lock();
        auto found = logins->find(*stack_id);
        if (found != logins->end() && found->second.opened && found->second.address) remembered = found->second.address;
    }
    if (remembered) {
        // A browser that fails to open is reported as such; the login is not tried as a second
        // way.
        return app.open_url(*remembered) ? OfferState::ready : failed_offer(OfferReason::browser_failed);
    }
    auto signed_in = run_local_stack_login(attempt, *stack_id);
    // Two layers can fail: the run itself, with an error, or the tool's answer, with an outcome
    // other than completed and perhaps a reason.
    if (!signed_in) return failed_offer(reason_for(signed_in.error()));
    if (signed_in->outcome != LocalEvalOutcome::completed) return failed_offer(reason_for(signed_in->reason));
    (*shell.stack_logins.lock())[*stack_id].opened = true;
    return OfferState::ready;
}

void allow_app_page(app::App& app, std::string_view address) {
    state::Shell& shell = state::shell_state(app);
    if (!shell.setup_complete.load()) return;
    auto origin = app::loopback_http_origin(address);
    if (!origin) return;
    // Held to the end, so that the search, the numbering and the entry are one step and two
    // callers cannot grant the same origin twice.
    auto granted = shell.intelligence_origins.lock();
    if (std::find(granted->begin(), granted->end(), *origin) != granted->end()) return;
    app::Capability capability;
    // The first grant is "zephlin-app-0", the next "zephlin-app-1". A failed addition leaves the
    // list as it was, so its number is used again.
    capability.identifier = fmt::format("zephlin-app-{}", granted->size());
    capability.windows = {"main"};
    capability.local = false;
    capability.remote_urls = {*origin + "/*"};
    capability.permissions = {"zephlin-intelligence:allow-watch", "zephlin-intelligence:allow-open"};
    if (auto added = app.add_capability(std::move(capability)); !added) {
        std::fputs(fmt::format("[intelligence] could not allow the app page: {}\n", added.error()).c_str(), stderr);
        return;
    }
    granted->push_back(*origin);
}

}  // namespace zephlin::intelligence
