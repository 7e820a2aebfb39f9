#pragma once
// The services of the page's commands that other parts of the program will provide, each with the
// answer it gives while that part is missing.
//
// STAND-IN, one entry at a time, until the stop and back-end work lands:
// - `run_status_task`: collects the status on the blocking pool (the real collection, with the
//   shared failure text); to be replaced by the helper the setup window's `desktop_status` shares.
// - `run_restart_task`: always "Zephlin is not running.".
// - `run_local_eval_action`: always `unavailable`.
// The stop from the status page comes from the window shell (`DesktopPageShell`); the update
// commands use the app update's own operations (updates/app_update.h).

#include "commands/arguments.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "intelligence/results.h"
#include "platform/app/app.h"

#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::page {

asio::awaitable<std::expected<commands::DesktopStatus, std::string>> run_status_task(app::AppHandle app, bool memory);
asio::awaitable<std::expected<void, std::string>> run_restart_task(app::AppHandle app);
asio::awaitable<std::expected<intelligence::LocalEvalResult, intelligence::LocalEvalError>> run_local_eval_action(
    app::AppHandle app, std::string attempt, commands::Action action, std::string stack);

}  // namespace zephlin::page
