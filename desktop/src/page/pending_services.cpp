/*
 * Moves slow status and restart work to the blocking pool so that the coroutines awaiting it do
 * not hold up their own thread. Each pool task can fail in two ways: the task itself is lost,
 * which is reported with a prefix, or the work reports its own error, which passes through
 * unchanged. The local evaluation action is forwarded to the back end.
 */
#include "page/pending_services.h"

#include "intelligence/back_end_commands.h"

#include "intelligence/desktop_status.h"
#include "platform/runtime/runtime.h"
#include "stack/lifecycle.h"
#include "state/shell.h"

namespace zephlin::page {
namespace {

// Takes the handle by value, so the pool task has its own for as long as the work runs.
commands::DesktopStatus collect_status(app::AppHandle app, bool memory) {
    return intelligence::collect_desktop_status(*app, memory);
}

std::expected<void, std::string> restart_on_pool(app::AppHandle app) { return restart_held_stack(*app); }

}  // namespace

asio::awaitable<std::expected<commands::DesktopStatus, std::string>> run_status_task(app::AppHandle app, bool memory) {
    auto status = co_await runtime::run_blocking(collect_status, std::move(app), memory);
    if (!status) co_return std::unexpected("the status could not be read: " + status.error());
    co_return std::move(*status);
}

std::expected<void, std::string> restart_held_stack(app::App& app) {
    state::Shell& shell = state::shell_state(app);
    const auto held = shell.held_root.get();
    std::optional<engine::ContainerRuntime> runtime;
    // The block ends the lock on the running stack before the slow restart begins; the runtime is
    // copied out for use after it.
    if (held) {
        auto running = shell.running_stack.lock();
        if (*running && state::is_same_path((*running)->root, *held)) runtime = (*running)->runtime;
    }
    // Covers three cases: no held root, no running stack, and a running stack in another folder.
    // Past this line `held` has a value, because `runtime` is set only when it does.
    if (!runtime) return std::unexpected(std::string("Zephlin is not running."));
    if (auto restarted = stack::restart_server_and_worker(*runtime, *held); !restarted)
        return std::unexpected("Zephlin could not restart: " + restarted.error());
    return {};
}

asio::awaitable<std::expected<void, std::string>> run_restart_task(app::AppHandle app) {
    auto restarted = co_await runtime::run_blocking(restart_on_pool, std::move(app));
    if (!restarted) co_return std::unexpected("the restart did not run: " + restarted.error());
    co_return std::move(*restarted);
}

asio::awaitable<std::expected<intelligence::LocalEvalResult, intelligence::LocalEvalError>> run_local_eval_action(
    app::AppHandle app, std::string attempt, commands::Action action, std::string stack) {
    auto result = co_await intelligence::run_local_eval_action(std::move(app), std::move(attempt), action, std::move(stack));
    // Only the error's kind goes on to the page.
    if (!result) co_return std::unexpected(result.error().kind);
    co_return std::move(*result);
}

}  // namespace zephlin::page
