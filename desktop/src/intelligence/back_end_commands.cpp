/*
 * Drives the command-line tool that manages the local back end and keeps the installation's own
 * notes in step with its answers. Set-up runs the tool and writes a record naming the stack.
 * Connecting reads that record, runs the tool again, compares its answer with `.env`, settles
 * where the key lives and marks the record connected last, so set-up has to come first. Stack
 * actions enter through a coroutine that hands a blocking body to the runtime, and that body notes
 * dashboard addresses in the shell's `stack_logins`.
 */
#include "intelligence/back_end_commands.h"

#include "engine/detection.h"
#include "engine/remembered_endpoint.h"
#include "engine/saved_engine.h"
#include "intelligence/back_end_tool.h"
#include "intelligence/local_eval_record.h"
#include "intelligence/tool_answers.h"
#include "intelligence/tool_verbs.h"
#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"
#include "providers/plan_commands.h"
#include "stack/compose_environment.h"
#include "stack/credential_cache.h"
#include "stack/env_file.h"
#include "state/shell.h"

#include <array>

namespace zephlin::intelligence {
namespace {

constexpr std::string_view api_url_key = "INTELLIGENCE_API_URL";
constexpr std::string_view gateway_url_key = "INTELLIGENCE_GATEWAY_WS_URL";
// The same key goes by two names: this one in `.env`, where the tool leaves it, and the next one
// in the credential cache.
constexpr std::string_view env_key_name = "QVT_INTELLIGENCE_API_KEY";
constexpr std::string_view cached_key_name = "INTELLIGENCE_API_KEY";

std::string path_text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// "<path>: <what kind of failure>"
std::string io_detail(const std::filesystem::path& path, const stack::IoError& error) {
    std::string_view kind;
    switch (error.kind) {
        case stack::IoErrorKind::not_found: kind = "entity not found"; break;
        case stack::IoErrorKind::invalid_input: kind = "invalid input parameter"; break;
        case stack::IoErrorKind::invalid_data: kind = "invalid data"; break;
        case stack::IoErrorKind::address_in_use: kind = "address in use"; break;
        // The view borrows the error's own message, which is fine because the text is copied into
        // the returned string before `error` can go away.
        case stack::IoErrorKind::other: kind = error.message; break;
    }
    return path_text(path) + ": " + std::string(kind);
}

commands::Problem problem(std::string_view said) { return commands::make_problem(std::string(said)); }

}  // namespace

void ensure_container_endpoint(const std::filesystem::path& root) {
    if (engine::container_endpoint_remembered()) return;
    const auto status = engine::probe_engines(engine::read_saved_engine(root));
    if (status.responding && status.address) engine::remember_container_endpoint(*status.address);
}

void remember_stack_dashboard(state::Shell& shell, const LocalStack& stack) {
    auto logins = shell.stack_logins.lock();
    auto& entry = (*logins)[stack.id];
    // This comparison has to precede the assignment below, or the old address would be gone. An
    // entry without an address has nothing to differ from, so its `opened` stays as it is.
    if (entry.address && *entry.address != stack.urls.dashboard) entry.opened = false;
    entry.address = stack.urls.dashboard;
}

std::expected<LocalEvalResult, CommandFailure> set_up_back_end(const std::filesystem::path& root,
                                                               std::string_view attempt,
                                                               std::optional<std::string_view> accepted_eula_version) {
    auto setup = run_local_setup(attempt, root, accepted_eula_version);
    if (!setup) return std::unexpected(CommandFailure(setup.error()));
    // A blocked or otherwise incomplete set-up is a successful answer for the page, handed back
    // before anything is recorded.
    if (!setup->result.stack || setup->result.outcome != LocalEvalOutcome::completed) return std::move(setup->result);
    auto stack_id = check_stack_id(setup->result.stack->id);
    if (!stack_id) return std::unexpected(CommandFailure(stack_id.error()));
    auto ownership = LocalEvalOwnership::created;
    // With no readable record, or one naming another stack, ownership stays `created`; a shared
    // record for stack-1 stays shared when stack-1 is set up again.
    if (auto recorded = read_local_eval_record(root); recorded && recorded->stack == *stack_id) {
        ownership = recorded->ownership;
    }
    if (auto saved = save_local_eval_record(root, *stack_id, ownership, setup->cli_sha256); !saved) {
        return std::unexpected(CommandFailure(std::move(saved.error())));
    }
    return std::move(setup->result);
}

std::expected<LocalConnectResult, CommandFailure> connect_back_end(const std::filesystem::path& root,
                                                                   std::string_view attempt) {
    // Read before the tool runs: it gives the stack id the answer must match and tells whether an
    // earlier connection was completed.
    const auto recorded = read_local_eval_record(root);
    if (!recorded) return std::unexpected(CommandFailure(problem(no_record_to_connect_sentence)));
    auto answer = run_local_connect(attempt, root);
    if (!answer) return std::unexpected(CommandFailure(answer.error()));
    // A conflicted answer goes back unchanged even when completed, so `.env`, the cache and the
    // record are not touched for it.
    if (answer->outcome != LocalEvalOutcome::completed || answer->conflicted) return std::move(*answer);
    if (!answer->stack || answer->stack->id != recorded->stack) {
        return std::unexpected(CommandFailure(problem(other_back_end_sentence)));
    }

    const auto env_path = root / ".env";
    const std::array<std::string_view, 3> keys = {api_url_key, gateway_url_key, env_key_name};
    auto settings = stack::read_env_file(env_path, keys);
    if (!settings) {
        return std::unexpected(CommandFailure(
            commands::make_problem_with_detail(std::string(unreadable_connection_sentence), io_detail(env_path, settings.error()))));
    }
    const std::string api = stack::host_side_url(answer->stack->urls.api);
    const std::string gateway = stack::host_side_url(answer->stack->urls.gateway);
    for (const auto& [key, address] : {std::pair{api_url_key, &api}, std::pair{gateway_url_key, &gateway}}) {
        auto found = settings->find(std::string(key));
        if (found == settings->end() || stack::host_side_url(found->second) != *address) {
            return std::unexpected(CommandFailure(problem(mismatched_connection_sentence)));
        }
    }

    auto env_key = settings->find(std::string(env_key_name));
    // A missing key and one made of white space both end up empty here and take the cached-key
    // branch.
    const std::string key = env_key == settings->end() ? std::string() : std::string(text::trim_white_space(env_key->second));
    if (!key.empty()) {
        // The key is stored before it is dropped from `.env`. If the rewrite then fails, the key
        // exists in both places; the reverse order could lose it altogether.
        if (auto stored = stack::write_cached_secret(root, cached_key_name, key); !stored) {
            return std::unexpected(CommandFailure(std::move(stored.error())));
        }
        const stack::EnvValues updates = {{std::string(api_url_key), api}, {std::string(gateway_url_key), gateway}};
        const stack::EnvValues drop = {{std::string(env_key_name), std::string()}};
        if (auto rewritten = stack::update_env_file(env_path, updates, drop); !rewritten) {
            return std::unexpected(CommandFailure(commands::make_problem_with_detail(
                std::string(key_not_removed_sentence), io_detail(env_path, rewritten.error()))));
        }
    } else {
        std::optional<std::string> held;
        // A cached key counts only if this record was already connected. Otherwise `held` stays
        // empty and the connection is refused, even if the cache holds a key under that name.
        if (recorded->connected) {
            auto read = stack::read_saved_secret(root, cached_key_name);
            if (!read) return std::unexpected(CommandFailure(std::move(read.error())));
            held = std::move(*read);
        }
        if (!held || text::is_blank(*held)) return std::unexpected(CommandFailure(problem(no_back_end_key_sentence)));
    }

    auto stack_id = check_stack_id(answer->stack->id);
    if (!stack_id) return std::unexpected(CommandFailure(stack_id.error()));
    // Marking comes last, so a failure in any step above leaves the record's connected flag as it
    // was.
    if (auto marked = mark_back_end_connected(root, *stack_id); !marked) {
        return std::unexpected(CommandFailure(std::move(marked.error())));
    }
    return std::move(*answer);
}

std::expected<LocalEvalResult, LocalEvalFailure> run_local_eval_action_blocking(state::Shell& shell,
                                                                               std::string_view attempt,
                                                                               commands::Action action,
                                                                               std::string_view stack_id) {
    if (auto checked = check_stack_id(stack_id); !checked) return std::unexpected(LocalEvalFailure(checked.error()));
    ensure_container_endpoint(providers::current_root_or_default(shell));
    auto result = run_stack_action(attempt, action, stack_id);
    // Failures leave here, before `stack_logins` is touched.
    if (!result) return result;
    if (result->stack) remember_stack_dashboard(shell, *result->stack);
    if (action == commands::Action::status) result->update_to = pending_update_target(*result, expected_back_end_release());
    return result;
}

// The arguments are taken by value because the coroutine suspends while the action runs, and
// references or views could outlive the caller's strings.
asio::awaitable<std::expected<LocalEvalResult, LocalEvalFailure>> run_local_eval_action(app::AppHandle app,
                                                                                        std::string attempt,
                                                                                        commands::Action action,
                                                                                        std::string stack_id) {
    if (auto checked = check_stack_id(stack_id); !checked) co_return std::unexpected(LocalEvalFailure(checked.error()));
    if (!app) co_return std::unexpected(LocalEvalFailure(LocalEvalError::spawn));
    // The lambda captures nothing and receives everything as arguments; `held` keeps the app, and
    // with it the shell state, alive until the blocking body returns.
    auto body = [](app::AppHandle held, std::string attempt_, commands::Action action_, std::string stack_) {
        return run_local_eval_action_blocking(state::shell_state(*held), attempt_, action_, stack_);
    };
    // Two layers come back: the outer one tells whether the task ran at all, the inner one is the
    // action's own result or failure.
    auto ran = co_await runtime::run_blocking(body, std::move(app), std::move(attempt), action, std::move(stack_id));
    if (!ran) co_return std::unexpected(LocalEvalFailure(LocalEvalError::spawn));
    co_return std::move(*ran);
}

}  // namespace zephlin::intelligence
