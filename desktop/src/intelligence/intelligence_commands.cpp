/*
 * Binds the local back end's functions to named commands the dispatcher can run. Each handler
 * takes its arguments by value, calls one function that does the real work, and narrows any
 * failure to the error type its command answers with. Handlers that get a stack back here hand it
 * to the shell state's dashboard memory before they return. Setup, sign-in and the terms call
 * ensure_container_endpoint before the tool work, so that order has to stay. The table at the end
 * ties names, argument readers and run modes to the handlers.
 */
#include "intelligence/intelligence_commands.h"

#include "intelligence/app_connectors.h"
#include "intelligence/back_end_commands.h"
#include "intelligence/back_end_tool.h"
#include "intelligence/saved_setup.h"
#include "intelligence/tool_answers.h"
#include "intelligence/tool_verbs.h"
#include "providers/plan_commands.h"
#include "state/root.h"
#include "state/shell.h"

#include <system_error>

namespace zephlin::intelligence {
namespace {

using commands::Runs;
namespace arg = commands::arg;

// The version check comes before the folder is created, so a refused EULA version leaves no new
// installation folder behind.
std::expected<LocalEvalResult, CommandFailure> set_up_local_eval(app::AppHandle app, std::string attempt,
                                                                 std::string root_text,
                                                                 std::optional<std::string> accepted) {
    const auto root = state::root_path(root_text);
    if (accepted) {
        if (auto checked = check_eula_version(*accepted); !checked) return std::unexpected(CommandFailure(checked.error()));
    }
    // The error_code overload reports a failure instead of throwing. A folder that already exists
    // is not an error, so setting up again in the same root passes this step.
    std::error_code error;
    std::filesystem::create_directories(root, error);
    // The system's reason is dropped here: the caller gets the spawn code, the same one a lost
    // task answers with.
    if (error) return std::unexpected(CommandFailure(LocalEvalError::spawn));
    ensure_container_endpoint(root);
    // The view borrows from `accepted`, a by-value parameter that lives until this function
    // returns. No accepted version is passed on as nullopt, not as an empty text.
    auto result = set_up_back_end(root, attempt, accepted ? std::optional<std::string_view>(*accepted) : std::nullopt);
    // A successful setup may still carry no stack, so both levels are tested before the stack is
    // dereferenced.
    if (result && result->stack) remember_stack_dashboard(state::shell_state(*app), *result->stack);
    return result;
}

// This command has no root argument, so the endpoint is prepared for the root the shell state
// holds, or the default one. Only the error's kind is passed on; the rest of the error stays here.
std::expected<AccountSignInResult, LocalEvalError> sign_in_to_quorvantis(app::AppHandle app, std::string attempt) {
    ensure_container_endpoint(providers::current_root_or_default(state::shell_state(*app)));
    auto signed_in = sign_in_account(attempt);
    if (!signed_in) return std::unexpected(signed_in.error().kind);
    return AccountSignInResult{*signed_in};
}

std::expected<LocalEvalTerms, LocalEvalError> local_eval_terms(app::AppHandle app, std::string attempt) {
    ensure_container_endpoint(providers::current_root_or_default(state::shell_state(*app)));
    auto terms = read_local_eval_terms(attempt);
    if (!terms) return std::unexpected(terms.error().kind);
    return std::move(*terms);
}

std::expected<void, commands::Problem> connect_quorvantis_apps(std::string attempt, std::string root_text) {
    const auto root = state::root_path(root_text);
    // A relative path would depend on the process's working directory, so it is refused before any
    // settings are written.
    if (!root.is_absolute()) return std::unexpected(apps_connection_problem());
    return write_app_connector_settings(root, attempt);
}

std::expected<LocalConnectResult, CommandFailure> connect_local_eval(app::AppHandle app, std::string attempt,
                                                                     std::string root_text) {
    auto result = connect_back_end(state::root_path(root_text), attempt);
    if (result && result->stack) remember_stack_dashboard(state::shell_state(*app), *result->stack);
    return result;
}

// The parameters are values because a coroutine can suspend after its caller's arguments are gone;
// references could dangle by the time it resumes.
asio::awaitable<std::expected<LocalEvalResult, LocalEvalError>> run_local_eval(app::AppHandle app, std::string attempt,
                                                                               commands::Action action,
                                                                               std::string stack) {
    auto result = co_await run_local_eval_action(std::move(app), std::move(attempt), action, std::move(stack));
    if (!result) co_return std::unexpected(result.error().kind);
    co_return std::move(*result);
}

std::expected<LocalStackList, LocalEvalError> list_local_eval(app::AppHandle app, std::string attempt) {
    auto listed = list_local_stacks(attempt);
    if (!listed) return std::unexpected(listed.error().kind);
    auto& shell = state::shell_state(*app);
    // This loop has to finish before the list is moved out below.
    for (const auto& stack : listed->stacks) remember_stack_dashboard(shell, stack);
    return std::move(*listed);
}

}  // namespace

// The argument readers must stand in the same order as the handler's parameters. For
// set_up_local_eval, "attempt", "root" and "acceptedEulaVersion" fill attempt, root_text and
// accepted, while arg::app() supplies the handle.
std::vector<commands::Command> commands() {
    using commands::when_lost;
    // The lambda ignores the text describing the loss and answers a bare code, which converts to
    // the error side of both LocalEvalError and CommandFailure results.
    const auto spawn = [](std::string) { return std::unexpected(LocalEvalError::spawn); };

    std::vector<commands::Command> list;
    list.push_back(commands::command("set_up_local_eval", Runs::task_blocking, set_up_local_eval, when_lost(spawn),
                                     arg::app(), arg::text("attempt"), arg::text("root"),
                                     arg::optional_text("acceptedEulaVersion")));
    list.push_back(commands::command("sign_in_to_quorvantis", Runs::task_blocking, sign_in_to_quorvantis,
                                     when_lost(spawn), arg::app(), arg::text("attempt")));
    list.push_back(commands::command("local_eval_terms", Runs::task_blocking, local_eval_terms, when_lost(spawn),
                                     arg::app(), arg::text("attempt")));
    // This command fails with a Problem, not a code, so it needs its own lost-task answer in place
    // of `spawn`.
    list.push_back(commands::command(
        "connect_quorvantis_apps", Runs::task_blocking, connect_quorvantis_apps,
        when_lost([](std::string) { return std::unexpected(apps_connection_problem()); }), arg::text("attempt"),
        arg::text("root")));
    list.push_back(commands::command("connect_local_eval", Runs::task_blocking, connect_local_eval, when_lost(spawn),
                                     arg::app(), arg::text("attempt"), arg::text("root")));
    // The one coroutine handler, hence Runs::task rather than task_blocking, and the one task
    // entry without a when_lost answer.
    list.push_back(commands::command("run_local_eval", Runs::task, run_local_eval, arg::app(), arg::text("attempt"),
                                     arg::record("action", commands::read_action_arg), arg::text("stack")));
    list.push_back(commands::command("list_local_eval", Runs::task_blocking, list_local_eval, when_lost(spawn),
                                     arg::app(), arg::text("attempt")));
    // Unlike the entries above, a lost task keeps its text here, appended to the sentence.
    list.push_back(commands::command(
        "already_configured", Runs::task_blocking,
        [](app::AppHandle app, std::string root) { return already_configured(state::shell_state(*app), root); },
        when_lost([](std::string error) { return std::unexpected("the saved setup could not be read: " + error); }),
        arg::app(), arg::text("root")));
    list.push_back(commands::command(
        "last_local_eval_stop_failure", Runs::at_once,
        [](app::AppHandle app) { return last_local_eval_stop_failure(state::shell_state(*app)); }, arg::app()));
    // The attempt text is all that identifies the work to cancel, so it has to be the same text
    // the running command was given.
    list.push_back(commands::command(
        "cancel_local_eval", Runs::at_once, [](std::string attempt) { cancel_local_eval(attempt); },
        arg::text("attempt")));
    list.push_back(commands::command(
        "quorvantis_sign_in_page", Runs::at_once, [](std::string attempt) { return quorvantis_sign_in_page(attempt); },
        arg::text("attempt")));
    return list;
}

}  // namespace zephlin::intelligence
