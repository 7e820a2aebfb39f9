#pragma once
// The setup window's `prepare_installation` command: installs, or repairs, the local software of
// one installation root and answers null, or a `Problem`.
//
// In order:
// - While an update holds the busy guard: "Zephlin is updating. Wait for it to finish before
//   repairing." and nothing else happens.
// - The root text is trimmed (`state::root_path`).
// - A root whose `.zephlin-previous` is a folder had an update interrupted. The busy guard is
//   taken for the repair (its refusal is the answer), the root is checked for updating
//   (`check_update_installation`), and `repair_interrupted_update` puts the previous version back
//   on the blocking pool without starting anything; the guard is dropped before anything else
//   runs, and a failure of either is the answer.
// - Otherwise `run_local_installation`: the local installation body
//   (installation/local_installation.h) on the blocking pool, awaited. The body holds a start ticket,
//   never the busy guard, so an app update begun meanwhile is refused by its own guard.
//
// A blocking task that ends without an answer (it threw, or the runtime was shutting down)
// answers `installation_lost_sentence` with the task's error as detail.

#include "commands/arguments.h"
#include "commands/problem.h"
#include "platform/app/call.h"

#include <asio.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::release_update {

inline constexpr std::string_view updating_before_repair_sentence =
    "Zephlin is updating. Wait for it to finish before repairing.";
inline constexpr std::string_view installation_lost_sentence = "The local installation did not finish. Try again.";

// Trims `root` and awaits the local installation body on the blocking pool.
asio::awaitable<std::expected<void, commands::Problem>> run_local_installation(
    app::AppHandle app, std::string root, std::optional<commands::HarnessChoice> harness);

// The command's body; `harness` none stands for both a missing key and null.
asio::awaitable<std::expected<void, commands::Problem>> prepare_installation(
    app::AppHandle app, std::string root, std::optional<commands::HarnessChoice> harness);

}  // namespace zephlin::release_update
