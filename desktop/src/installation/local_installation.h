#pragma once
// The local installation of one installation root, from the engine to the prepared record:
// `prepare_local_installation` is the blocking body that the `prepare_installation` command runs
// on the blocking pool (release_update/prepare_installation.h).
//
// One pass, in this order: open a start (the start ticket is held to the end, so no start, other
// installation or update runs beside it); refuse while this process holds a running stack or a
// held root; remember the root as the selected one; prepare the engine (the root's saved engine
// first) and resolve its endpoint; lay out the latest release (`deployment` step); record the
// engine when the root had none and settle the compose project; check the harness. Then either
// the root is prepared already ("Local software is already installed.") or the prepared record is
// removed, the images are listed and pulled (`images` step) and the record is written again
// (`installation` step, "Local software is installed. Continue to sign in."). Both ways remember
// the root as the last launched one.
//
// Cancellation: a Stop raises the start generation; the ticket is checked before the release
// step, whenever the lifecycle lock is taken, by every pull worker before it takes an image, and
// once more before the prepared record is written, so a Stop never leaves a record written after
// it. Running engine processes are not interrupted.
//
// Locks: the lifecycle lock (through `lock_start_ticket`) around the running-stack check and the
// root choice, and again from the prepared-record check to the end, so a Stop or the quit
// clean-up waits for the pulls. Shell's slots are read one at a time under their own mutexes.
//
// Failures are the failing operation's `Problem`; plain failure texts (endpoint, harness,
// deployment root, application-data folder) become a `Problem` with that text as `said`. Nothing
// done before a failure is undone, and no step is ended not ok here: the step in progress stays
// shown as running and the answer carries the `Problem`.
//
// Blocking: call it from blocking work, never from a task thread (it drives the engine
// preparation and the release step on the default task runtime and waits for them).

#include "commands/arguments.h"
#include "commands/problem.h"
#include "platform/app/call.h"
#include "state/start_ticket.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zephlin::installation {

inline constexpr std::string_view stop_before_changing_sentence = "Stop Zephlin before changing its local installation.";
inline constexpr std::string_view checking_images_text = "Checking which local software to download.";
inline constexpr std::string_view finishing_installation_text = "Finishing installation.";
inline constexpr std::string_view installed_text = "Local software is installed. Continue to sign in.";
inline constexpr std::string_view already_installed_text = "Local software is already installed.";

// `root` is already trimmed; `harness` none means the installation runs without one. `under` is
// `StartUnder::release_update` for a release update's install step, which runs under its own busy
// guard.
std::expected<void, commands::Problem> prepare_local_installation(
    app::AppHandle app, std::filesystem::path root, std::optional<commands::HarnessChoice> harness,
    state::StartUnder under = state::StartUnder::command);

}  // namespace zephlin::installation
