/*
 * Connects the setup window's commands to the sign-in flows. Beginning a plan sign-in remembers
 * the root, prepares the runtime, starts the flow and stores the running sign-in in a slot of the
 * shell state. Finishing or canceling takes it out of that slot, so one started sign-in can be
 * finished at most once. Model sign-ins hold nothing here: their attempt id links the begin call
 * to the finish call.
 */
#include "providers/plan_commands.h"

#include "providers/chatgpt_sign_in.h"
#include "providers/plan_sign_in.h"
#include "providers/sign_in_attempt.h"
#include "state/root.h"

namespace zephlin::providers {

std::expected<std::string, commands::Problem> begin_claude_sign_in(app::App& app, const std::string& root_text) {
    auto& shell = state::shell_state(app);
    const auto root = state::root_path(root_text);
    state::remember_selected_root(shell, root);
    auto target = prepare_plan_sign_in(root, claude_service);
    if (!target) return std::unexpected(std::move(target.error()));
    auto begun = begin_claude_plan_sign_in(target->runtime, target->image);
    // Returning here leaves the slot untouched, so an earlier sign-in stays available when a new
    // one fails to start.
    if (!begun) return std::unexpected(commands::make_problem(std::move(begun.error())));
    std::shared_ptr<ClaudeSignIn> replaced;
    {
        auto slot = shell.claude_sign_in.lock();
        replaced = std::exchange(*slot, std::move(begun->sign_in));
    }
    // The replaced sign-in stops its tool outside the slot's lock.
    replaced.reset();
    // Only the vendor's own https page goes to the browser; anything else is returned for the page
    // to show, never handed to the system's opener.
    if (claude_link_may_open(begun->link)) (void)app.open_url(begun->link);
    return std::move(begun->link);
}

std::expected<std::string, std::string> finish_claude_sign_in(app::App& app, const std::string& code) {
    // Taking empties the slot before the code is tried. A second call finds nothing and gets the
    // text below until a new sign-in is begun, even if the first code was refused.
    auto taken = state::shell_state(app).claude_sign_in.take();
    if (!taken) return std::unexpected("That sign-in is no longer running. Start it again.");
    return finish_claude_plan_sign_in(std::move(taken), code);
}

std::expected<std::string, commands::Problem> begin_chatgpt_sign_in(app::App& app, const std::string& root_text) {
    auto& shell = state::shell_state(app);
    const auto root = state::root_path(root_text);
    state::remember_selected_root(shell, root);
    auto target = prepare_plan_sign_in(root, chatgpt_service);
    if (!target) return std::unexpected(std::move(target.error()));
    auto begun = begin_chatgpt_plan_sign_in(target->runtime, target->image);
    // As with Claude, a failed start returns before the slot is changed.
    if (!begun) return std::unexpected(std::move(begun.error()));
    {
        // A sign-in already held here is stopped with the slot still locked, so no finish can
        // take it meanwhile.
        auto slot = shell.chatgpt_sign_in.lock();
        *slot = std::move(begun->sign_in);
    }
    (void)app.open_url(begun->link);
    return std::move(begun->link);
}

std::expected<std::string, std::string> finish_chatgpt_sign_in(app::App& app) {
    auto taken = state::shell_state(app).chatgpt_sign_in.take();
    if (!taken) return std::unexpected("That sign-in is no longer running. Start it again.");
    return finish_chatgpt_plan_sign_in(std::move(taken));
}

// Succeeds with nothing running as well. The held sign-in is dropped first, and the flow's own
// cancel is called either way.
std::expected<void, std::string> cancel_chatgpt_sign_in(app::App& app) {
    auto taken = state::shell_state(app).chatgpt_sign_in.take();
    taken.reset();
    cancel_chatgpt_plan_sign_in();
    return {};
}

std::expected<commands::OAuthStart, std::string> begin_model_oauth(const std::string& root, const std::string& provider) {
    return begin_model_oauth_attempt(state::root_path(root), provider);
}

std::expected<void, std::string> finish_model_oauth(const std::string& attempt_id) {
    return finish_model_oauth_attempt(attempt_id);
}

// Reads the choice that the plan sign-ins store through remember_selected_root; the default
// applies until a root has been stored.
std::filesystem::path current_root_or_default(state::Shell& shell) {
    if (auto selected = shell.selected_root.get()) return *selected;
    return state::default_root_folder();
}

}  // namespace zephlin::providers
