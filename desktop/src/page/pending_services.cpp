#include "page/pending_services.h"

#include "platform/runtime/runtime.h"
#include "stack/desktop_status.h"

namespace zephlin::page {
namespace {

commands::DesktopStatus collect_status(app::AppHandle app, bool memory) {
    return stack::collect_desktop_status(*app, memory);
}

}  // namespace

asio::awaitable<std::expected<commands::DesktopStatus, std::string>> run_status_task(app::AppHandle app, bool memory) {
    auto status = co_await runtime::run_blocking(collect_status, std::move(app), memory);
    if (!status) co_return std::unexpected("the status could not be read: " + status.error());
    co_return std::move(*status);
}

asio::awaitable<std::expected<void, std::string>> run_restart_task(app::AppHandle) {
    co_return std::unexpected(std::string("Zephlin is not running."));
}

asio::awaitable<std::expected<intelligence::LocalEvalResult, intelligence::LocalEvalError>> run_local_eval_action(
    app::AppHandle, std::string, commands::Action, std::string) {
    co_return std::unexpected(intelligence::LocalEvalError::unavailable);
}

}  // namespace zephlin::page
