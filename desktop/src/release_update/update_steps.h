#pragma once
// The steps of a release update and of the put-back of a previous version: `UpdateContext`, the
// one `UpdateSteps` table (`release_update_steps()`), and the shell operations they reach through
// `ReleaseUpdateShell`.
//
// Each step blocks and runs on the update's own blocking thread. Announcements are the running
// `release` step of `setup:progress`. The database steps read the installation's six generated
// secrets and hold the lifecycle lock across the backup or restore and the container stop after
// it, so a Stop or the quit clean-up waits for them; inside it they record the update's stack as
// running (so a Stop in between would take it down), and clear it again once the containers are
// down (the root then becomes the last stopped one). A failed container stop leaves the stack
// recorded for a later Stop.
//
// Sentences (`Problem` said; detail in brackets):
//   stop          "Zephlin could not stop to update."                 [the stop's text]
//   saved data    the settings' or the check's Problem unchanged
//   back-up       "Zephlin could not back up its database, so it did not update."
//                 [the settings' problem as one text | the backup's text | "the database did not stop: " + ...]
//   download      "Zephlin could not download its new version. Check the internet connection and try again."
//                 [the download's text; the `deployment` step is ended not ok first]
//   install       the local installation's Problem, or "The local installation did not finish. Try again."
//   start         the start sequence's Problem; nothing runs without start values
//   put database  "Zephlin could not put its database back."             [as the back-up]

#include "commands/arguments.h"
#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/app/app.h"
#include "platform/app/call.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::state {
class Shell;
}

namespace zephlin::release_update {

inline constexpr std::string_view stop_to_update_sentence = "Zephlin could not stop to update.";
inline constexpr std::string_view back_up_failed_sentence =
    "Zephlin could not back up its database, so it did not update.";
inline constexpr std::string_view download_new_version_sentence =
    "Zephlin could not download its new version. Check the internet connection and try again.";
inline constexpr std::string_view put_database_back_sentence = "Zephlin could not put its database back.";
inline constexpr std::string_view database_did_not_stop_prefix = "the database did not stop: ";

// What the update needs of the window shell above it, filled by the shell at start-up (tests fill
// it with the real operations or their own). An empty operation counts as failed.
struct ReleaseUpdateShell {
    // The stop before an update: as Stop, without the stopped-during-update flag.
    std::function<std::expected<void, std::string>(app::App&, const std::filesystem::path& root)> stop_stack_for_update;
    // Compose down of the root's project through the recorded running stack; the slot unchanged.
    std::function<std::expected<void, std::string>(state::Shell&, const std::filesystem::path& root)>
        stop_owned_containers;
    // Clears the running stack of that root and records it as the last stopped one.
    std::function<void(state::Shell&, const std::filesystem::path& root)> forget_stopped_stack;
    // Asks the main thread to rebuild the tray and window menus.
    std::function<void(app::App&)> refresh_menus;
};
void set_release_update_shell(app::App& app, ReleaseUpdateShell shell);
ReleaseUpdateShell release_update_shell(app::App& app);

// The start values of an update begun by `upgrade_and_start`.
struct StartValues {
    std::string api_url;
    std::string gateway_ws_url;
    commands::ChosenModel model;
};

struct UpdateContext {
    app::AppHandle app;
    engine::ContainerRuntime runtime;
    std::filesystem::path root;
    std::optional<commands::HarnessChoice> harness;
    std::optional<StartValues> start;  // none: the start step does nothing (the repair)
};

// The codes `step_announce` shows; any other value shows the stop text.
enum class UpdateStep : int { stop = 0, back_up = 1, download = 2, install = 3, start = 4, restore = 5 };

// The detail of an announcement. The start names the version of the root's marker as it is now
// ("Starting Zephlin." without a readable one).
std::string update_step_text(const std::filesystem::path& root, int code);

struct UpdateSteps {
    std::function<void(const UpdateContext&, UpdateStep)> step_announce;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&)> step_stop;
    std::function<std::expected<bool, commands::Problem>(const UpdateContext&)> step_saved_database;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&, const std::filesystem::path& dump)>
        step_back_up;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&)> step_download;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&)> step_install;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&)> step_start;
    std::function<std::expected<void, commands::Problem>(const UpdateContext&, const std::filesystem::path& dump)>
        step_put_database_back;
};

// The program's one table of steps.
const UpdateSteps& release_update_steps();

// Records the context's endpoint and root as the running stack (lifecycle lock, then the slot).
void set_running_stack(const UpdateContext& context);

}  // namespace zephlin::release_update
