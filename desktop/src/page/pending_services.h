#pragma once
// The services of the page's commands that other parts of the program will provide, each with the
// answer it gives while that part is missing.
//
// Real, and shared with the setup window's `desktop_status` and `restart_zephlin`:
// - `run_status_task`: the status probe on the blocking pool; a lost task gives "the status could
//   not be read: " and the task's error.
// - `run_restart_task`: `restart_held_stack` on the blocking pool; a lost task gives "the restart
//   did not run: " and the task's error.
// - `run_local_eval_action`: the back end's shared action (intelligence/back_end_commands.h).
//
// STAND-IN, one entry at a time, until the app-update work lands:
// - `current_update_offer`: nothing offered, this build's version, no install running.
// - `dismiss_update_version`: refuses a text that is not a semantic version with "That isn't a
//   version of Zephlin."; accepts the rest without remembering it.
// - `download_and_install_update`: "This build of Zephlin can't update itself.".
// The stop from the status page comes from the window shell (`DesktopPageShell`).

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
commands::UpdateOffer current_update_offer(app::App& app);
std::expected<void, commands::Problem> dismiss_update_version(app::App& app, std::string_view version);
asio::awaitable<std::expected<void, commands::Problem>> download_and_install_update(app::AppHandle app);

}  // namespace zephlin::page
