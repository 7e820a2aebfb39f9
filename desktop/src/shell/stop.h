#pragma once
// The stop sequence: what Zephlin runs for the installation in use comes down (the host-access
// work and recorded host processes, the compose project when this run owns its runtime, the local
// back end it created), a start under way is cancelled (start generation) and the connection watch
// ends (Stop counter).
//
// Two variants share one body: the user's Stop (`stop_stack_blocking`, behind `stop_stack` and the
// stop thread) and the stop before an app update (`stop_stack_for_update`, shell/update_stop.h),
// which leaves the stopped-during-update flag and the back end alone. The quit clean-up
// (shell/quit.h) runs the same steps inline.
//
// Locks: the counters and flags change first, atomically; then the lifecycle lock is held for the
// container and local-work part, so stops never overlap each other, the quit clean-up or a start
// step holding it. The running-stack lock is never held across compose down: the stack is copied,
// the lock released, compose down runs, and the slot is cleared afterwards, so the tray, the status
// and window restore keep answering while a project comes down. The back end stops after the
// lifecycle lock is released. Every step runs whatever the earlier ones gave; failures collect.
//
// All of it blocks (compose down may take minutes): blocking pool or a thread of its own.

#include "commands/problem.h"
#include "intelligence/back_end_tool.h"
#include "platform/app/app.h"
#include "start/local_work.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::state {
class Shell;
}

namespace zephlin::shell {

inline constexpr std::string_view compose_down_failed_prefix = "Compose down failed: ";
inline constexpr std::string_view back_end_stop_failed_prefix = "Back end stop failed: ";
inline constexpr std::string_view no_runtime_ownership_sentence =
    "Zephlin has no runtime ownership for this installation. Stop its containers using the original engine and "
    "context before starting Zephlin again.";
inline constexpr std::string_view stop_unfinished_sentence = "Zephlin could not finish stopping. Try Stop Zephlin again.";
inline constexpr std::string_view back_end_still_running_sentence = "Zephlin stopped, but could not stop its back end.";
inline constexpr std::string_view stopped_detail = "Zephlin has been stopped";

struct StopOutcome {
    // One entry per failed container or local-work step, in step order; an entry may span lines.
    std::vector<std::string> failures;
    // "Back end stop failed: " and the error, when the back end did not stop.
    std::optional<std::string> back_end_failure;
};

// The back end's limits: 1 MiB of output and 600 s for the user's Stop, 120 s for the quit.
intelligence::CliLimits user_stop_back_end_limits();
intelligence::CliLimits quit_back_end_limits();

// The user's Stop of the installation in use, `root` being the last fallback.
StopOutcome stop_stack_blocking(app::App& app, const std::filesystem::path& root);

// The failures in order, then the back end's, joined by line feeds; nothing when all stopped.
std::optional<std::string> join_stop_failures(const StopOutcome& outcome);

// The compose project of `root`: compose down through the held running stack; without one,
// success when this run took that root down last or it has no compose file, and otherwise
// `no_runtime_ownership_sentence`. A compose file that cannot be examined is a failure too: only
// "not found" means there is nothing to stop. The slot is not changed here.
std::expected<void, std::string> stop_owned_containers(state::Shell& shell, const std::filesystem::path& root);

// After a successful compose down: the running stack is taken out (only when it is still the
// stack of `stack_root`) and, when one was held, `stack_root` becomes the last stopped root.
void forget_stopped_stack(state::Shell& shell, const std::filesystem::path& stack_root);

// Steps shared by the user's Stop and the stop before an update: back-end tool commands cancelled
// (the caller ends that with `end_local_eval_stop`), stopped-since-launch set, both counters raised,
// then under the lifecycle lock the local work and the compose project of the root in use (fallback
// `root0`), and the root's mark cleared when nothing failed.
struct StopPart {
    std::filesystem::path root;
    std::vector<std::string> failures;
};
StopPart run_stop_part(state::Shell& shell, const std::filesystem::path& root0);

// The local-work stops of the Stop, the update stop and the quit: the real ones, unless a test put
// its own in (nullopt: the real ones again).
start::LocalWorkSteps local_work_steps();
void set_local_work_steps_for_testing(std::optional<start::LocalWorkSteps> steps);

// A deep copy.
commands::Problem clone_problem(const commands::Problem& problem);

// The stop thread: starts `run_menu_stop` on an unnamed thread of its own and returns at once.
void stop_zephlin_from_status(app::AppHandle app);
// Stops the default installation's stack (or the one in use), rebuilds the menus, keeps a failure
// for the setup window, emits the finished step `stopped` and shows the setup page.
void run_menu_stop(app::AppHandle app);
// Turns the outcome into the stop thread's failure: any container or local-work failure marks the
// root in use (fallback `root`) and is kept as the last failure; a back-end failure alone is kept
// without the mark.
std::expected<void, commands::Problem> finish_menu_stop(state::Shell& shell, const std::filesystem::path& root,
                                                        const StopOutcome& outcome);

}  // namespace zephlin::shell
