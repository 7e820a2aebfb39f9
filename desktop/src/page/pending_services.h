#pragma once
// The services of the page's commands that other parts of the program will provide, each with the
// answer it gives while that part is missing.
//
// STAND-IN, one entry at a time, until the stop, back-end and app-update work lands:
// - `run_status_task`: collects the status on the blocking pool (the real collection, with the
//   shared failure text); to be replaced by the helper the setup window's `desktop_status` shares.
// - `run_restart_task`: always "Zephlin is not running.".
// - `run_local_eval_action`: the back end's shared action (intelligence/back_end_commands.h).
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
asio::awaitable<std::expected<intelligence::LocalEvalResult, intelligence::LocalEvalError>> run_local_eval_action(
    app::AppHandle app, std::string attempt, commands::Action action, std::string stack);
commands::UpdateOffer current_update_offer(app::App& app);
std::expected<void, commands::Problem> dismiss_update_version(app::App& app, std::string_view version);
asio::awaitable<std::expected<void, commands::Problem>> download_and_install_update(app::AppHandle app);

}  // namespace zephlin::page
