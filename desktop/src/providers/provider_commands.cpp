/*
 * Builds the list of provider commands that the setup window can call, tying each name to a
 * function, a way to run and the arguments it reads. Work that may wait runs as a blocking task
 * and carries a handler for the case that the task itself is lost; the quick commands run at once
 * and have none.
 */
#include "providers/provider_commands.h"

#include "providers/catalog.h"
#include "providers/plan_commands.h"
#include "providers/sign_in_attempt.h"

namespace zephlin::providers {

std::vector<commands::Command> commands() {
    using commands::Runs;
    using commands::when_lost;
    namespace arg = commands::arg;
    // Gives the user a fixed sentence and keeps the task's own error as detail. This and the next
    // two handlers cover a task that did not run to its end; errors the sign-in functions return
    // do not pass through them.
    auto did_not_start = [](std::string error) {
        return std::unexpected(
            commands::make_problem_with_detail("The sign-in did not start. Try again.", "the sign-in task did not run: " + error));
    };
    auto did_not_finish = [](std::string error) { return std::unexpected("The sign-in did not finish: " + error); };
    auto task_text = [](std::string error) { return std::unexpected(std::move(error)); };

    std::vector<commands::Command> list;
    // The `arg::` entries follow the order of the lambda's parameters, so a change to one list
    // needs the same change in the other; this command has neither.
    list.push_back(commands::command("providers", Runs::at_once, [] { return provider_catalog(); }));
    list.push_back(commands::command(
        "begin_claude_sign_in", Runs::task_blocking,
        [](app::AppHandle app, std::string root) { return begin_claude_sign_in(*app, root); }, when_lost(did_not_start),
        arg::app(), arg::text("root")));
    list.push_back(commands::command(
        "finish_claude_sign_in", Runs::task_blocking,
        [](app::AppHandle app, std::string code) { return finish_claude_sign_in(*app, code); },
        when_lost(did_not_finish), arg::app(), arg::text("code")));
    list.push_back(commands::command(
        "begin_chatgpt_sign_in", Runs::task_blocking,
        [](app::AppHandle app, std::string root) { return begin_chatgpt_sign_in(*app, root); },
        when_lost(did_not_start), arg::app(), arg::text("root")));
    list.push_back(commands::command(
        "finish_chatgpt_sign_in", Runs::task_blocking, [](app::AppHandle app) { return finish_chatgpt_sign_in(*app); },
        when_lost(did_not_finish), arg::app()));
    list.push_back(commands::command(
        "cancel_chatgpt_sign_in", Runs::task_blocking, [](app::AppHandle app) { return cancel_chatgpt_sign_in(*app); },
        when_lost([](std::string error) { return std::unexpected("The sign-in did not stop: " + error); }), arg::app()));
    list.push_back(commands::command(
        "begin_model_oauth", Runs::task_blocking,
        [](std::string root, std::string provider) { return begin_model_oauth(root, provider); }, when_lost(task_text),
        arg::text("root"), arg::text("provider")));
    list.push_back(commands::command(
        "finish_model_oauth", Runs::task_blocking, [](std::string attempt) { return finish_model_oauth(attempt); },
        when_lost(task_text), arg::text("attemptId")));
    // Runs at once because it only empties a slot and raises a flag, without waiting for a running
    // finish.
    list.push_back(commands::command(
        "cancel_model_oauth", Runs::at_once, [](std::string attempt) { cancel_model_oauth_attempt(attempt); },
        arg::text("attemptId")));
    return list;
}

}  // namespace zephlin::providers
