#pragma once
// The setup window's `upgrade_and_start` command: the start of an installation whose release must
// first move to this build's release target, or whose last update did not finish.
//
// Refusals before anything changes: an update already running ("Zephlin is already updating. Wait
// for it to finish before starting."), the busy guard's own, and `check_update_installation`.
// Then `release_update_task` runs on the blocking pool under the busy guard; the updating flag is
// cleared as soon as it answers (and by the guard's drop on every other way out, a dropped task
// included). Its outcome becomes the answer and the finished `release` step:
//   Updated                   ok "Zephlin is on <to>."; `activated`; {from, to, moved true, notice null}
//   RolledBack P              not ok S1; `activated`; {from, to, moved false, notice {S1, text of P}}
//   RolledBackNotStarted P R  Stop pressed during the update: no step, failure "Zephlin stopped before
//                             it finished updating to <to>, and <from> is back in place." [text of P];
//                             otherwise not ok S2, failure S2 [text of R + "\nupdate: " + text of P]
//   NotRolledBack P Q         not ok S3, failure S3 [text of P + "\nputting back: " + text of Q]
// S1 "Zephlin couldn't update to <to>, so it's still on <from>, with your data as it was."
// S2 "Zephlin couldn't update to <to> and went back to <from>. " + the sentence of R
// S3 "Zephlin couldn't update to <to> or put <from> back. Choose Retry to try putting it back again."
// With nothing due the command is `start_stack` inline, answering from = to = the marker's version
// (empty without a readable marker), moved false, notice null.

#include "commands/arguments.h"
#include "commands/problem.h"
#include "commands/records.h"
#include "platform/app/call.h"
#include "release_update/release_update.h"

#include <asio.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::state {
class Shell;
}

namespace zephlin::release_update {

inline constexpr std::string_view already_updating_sentence =
    "Zephlin is already updating. Wait for it to finish before starting.";
inline constexpr std::string_view select_this_installation_sentence =
    "Select this installation and stop the other installation before updating.";

// The root may be updated: it exists, and the held, selected and running roots (each when set,
// their three slot locks held together in that order) all name it. Failures: the system's error
// text when a path cannot be resolved, else `select_this_installation_sentence`.
std::expected<void, commands::Problem> check_update_installation(state::Shell& shell, const std::filesystem::path& root);

// The answer of the command for a finished update task (the step, telemetry and menus included).
std::expected<commands::UpgradeOutcome, commands::Problem> settle_update(app::App& app, UpdateRan ran);

asio::awaitable<std::expected<commands::UpgradeOutcome, commands::Problem>> upgrade_and_start(
    app::AppHandle app, std::string root, std::string api_url, std::string gateway_ws_url,
    commands::ChosenModel model, std::optional<commands::HarnessChoice> harness);

}  // namespace zephlin::release_update
