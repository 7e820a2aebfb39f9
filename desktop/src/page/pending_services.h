#pragma once
// The services of the page's commands that the setup window shares:
// - `run_status_task`: the status probe on the blocking pool; a lost task gives "the status could
//   not be read: " and the task's error.
// - `run_restart_task`: `restart_held_stack` on the blocking pool; a lost task gives "the restart
//   did not run: " and the task's error.
// - `run_local_eval_action`: the back end's shared action (intelligence/back_end_commands.h).
// The stop from the status page comes from the window shell (`DesktopPageShell`); the update
// commands use the app update's own operations (self_update/app_update.h).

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
// Restarts the server and worker of the stack this program holds: the held root and the running
// stack's root must be the same folder, else "Zephlin is not running." without any engine command.
// A failed restart: "Zephlin could not restart: " and the cause. Takes the two slots one after the
// other, never the lifecycle lock. Blocks.
std::expected<void, std::string> restart_held_stack(app::App& app);
asio::awaitable<std::expected<intelligence::LocalEvalResult, intelligence::LocalEvalError>> run_local_eval_action(
    app::AppHandle app, std::string attempt, commands::Action action, std::string stack);

}  // namespace zephlin::page
