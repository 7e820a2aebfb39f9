#pragma once
// Checking for, offering and installing signed updates of the program.
//
// The background check (`start_update_checker`) runs on the thread `zephlin-app-update` for the
// life of the process: it checks at once, then wakes every 300 s and checks once 21,600 s have
// passed since the last check began (or at once when the wall clock went back). It keeps only the
// version it found in `Shell::app_update.available`; the install asks the application updater
// (app_updater.h) to read the feed again for itself.
//
// The offer and the dismissal read that version, the install's progress and `app-update.json`
// in the per-user data folder, which keeps the highest version the user dismissed and never
// lowers it.
//
// The install (`download_and_install_update`) holds the busy guard from start to end, shows its
// progress in `Shell::app_update.install`, gives up when Stop was pressed during the download,
// stops the stack right before the installer runs (through the shell's `UpdateShell`) and
// restarts the program where installing returns.

#include "self_update/app_updater.h"
#include "self_update/semantic_version.h"

#include "commands/problem.h"
#include "commands/records.h"
#include "manifest/app_manifest.h"
#include "platform/app/app.h"
#include "platform/runtime/runtime.h"
#include "state/shell.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::self_update {

inline constexpr std::string_view cannot_update_sentence = "This build of Zephlin can't update itself.";
inline constexpr std::string_view up_to_date_sentence = "Zephlin is already up to date.";
inline constexpr std::string_view stopped_before_install_sentence = "Zephlin was stopped before the update was installed.";
inline constexpr std::string_view not_a_version_sentence = "That isn't a version of Zephlin.";
inline constexpr std::string_view shell_update_detail =
    "Signed desktop shell updates are not configured. This build does not include the optional updater feature.";
inline constexpr std::string_view shell_update_sentence = "Signed desktop shell updates are not configured in this build.";
inline constexpr std::string_view dismissed_file_name = "app-update.json";

// What the install needs of the window shell above it, registered by the shell at start-up.
struct UpdateShell {
    // Stops the installation in use without setting the stopped-during-update flag; `root` is the
    // one to use when none is known. Blocks.
    std::function<std::expected<void, std::string>(app::App&, const std::filesystem::path& root)> stop_stack_for_update;
    // Releases the tray icon and the windows before an installer takes over.
    std::function<void(app::App&)> clean_up_before_exit;
};
void set_update_shell(app::App& app, UpdateShell shell);

// ---- the feed check ------------------------------------------------------------------------------

using CheckOutcome = std::expected<std::optional<SemanticVersion>, std::string>;

struct CheckSchedule {
    std::chrono::seconds interval{21'600};
    std::optional<std::chrono::system_clock::time_point> last_check;
};

// Due before the first check, when `now` lies before the last check, or once `interval` has
// passed; when due, `now` becomes the last check.
bool update_is_due(CheckSchedule& schedule, std::chrono::system_clock::time_point now);

// A failed check keeps what was found before; a successful one replaces it.
void record_check_result(state::AppUpdateState& state, const CheckOutcome& outcome);
std::optional<std::string> available_update(state::AppUpdateState& state);

struct CheckerInputs {
    SemanticVersion running;
    std::vector<std::string> endpoints;
    std::string platform_key;
    bool insecure = false;
};

// The thread's clock: the wall clock and a sleep; a sleep that answers false ends the loop (tests
// only: the real one never does).
struct CheckerClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<bool(std::chrono::seconds)> sleep;
};
inline constexpr std::chrono::seconds checker_wake_interval{300};

// The checker thread's body.
void check_for_app_update(state::AppUpdateState& state, const CheckerInputs& inputs, const CheckerClock& clock);

// Starts a detached thread named `name` running `body`; the error is the system's.
using ThreadStarter = std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;

// Never fails: it starts the checker thread or writes why not (a pinned build, a thread that could
// not start), or stays silent without usable endpoints.
void start_update_checker(app::App& app, const manifest::AppManifest& manifest, const ThreadStarter& start_thread,
                          const CheckerClock& clock = {});

// ---- the offer -----------------------------------------------------------------------------------

commands::UpdateOffer current_update_offer(app::App& app);
std::expected<void, commands::Problem> dismiss_update_version(app::App& app, std::string_view version);
std::optional<SemanticVersion> read_dismissed_update(const std::filesystem::path& folder);
std::expected<void, std::string> remember_dismissed_update(const std::filesystem::path& folder,
                                                           const SemanticVersion& version);

void begin_install_progress(state::AppUpdateState& state);
void add_downloaded(state::AppUpdateState& state, std::uint64_t chunk, std::optional<std::uint64_t> content_length);
void mark_restarting(state::AppUpdateState& state);
void clear_install_progress(state::AppUpdateState& state);

// ---- the install ---------------------------------------------------------------------------------

// On success it does not come back in a real program: the process ends or restarts.
asio::awaitable<std::expected<void, commands::Problem>> download_and_install_update(app::AppHandle app);

// The hand-off steps the install runs on the blocking pool.
std::expected<void, std::string> stop_stack_before_update(app::AppHandle app);
std::expected<void, std::string> install_downloaded_update(AppUpdater updater, FoundAppUpdate update, std::string bytes);

// The computer the updater installs on (tests: another system, program file, cap, exit); none
// puts the real one back.
void set_updater_host_for_testing(std::optional<UpdaterHost> host);

// ---- signed shell updates ------------------------------------------------------------------------

commands::ShellUpdateStatus check_shell_update();
commands::Problem apply_shell_update(const std::string& root, const std::string& version, bool restart_acknowledged);

// The updater plug-in for the manifest's `updater` settings: it carries no page commands (the
// install runs through the program's own commands).
app::Plugin build_updater_plugin(const nlohmann::json& settings);

}  // namespace zephlin::self_update
