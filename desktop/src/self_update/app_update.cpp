/*
 * Finds, offers and installs new versions of the app. A background thread reads the feed and
 * stores the newest version in the shell's AppUpdateState; pages read it through
 * current_update_offer, which leaves out what the user dismissed. An install is one coroutine that
 * holds the busy guard while it checks the feed again, downloads, installs, stops the stack and
 * restarts, with the blocking steps moved to worker threads. Progress goes through the same state,
 * so the coroutine, the workers and the pages meet only there.
 */
#include "self_update/app_update.h"

#include "platform/fs/fs.h"
#include "platform/json/writer.h"
#include "state/busy_guard.h"
#include "state/root.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zephlin::self_update {
namespace {

// Flushed so that the message is out before a restart or exit ends the process.
void write_err(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Guards host_for_testing. Readers get a copy, so the lock is never held while a host callback
// runs.
std::mutex host_mutex;
std::optional<UpdaterHost> host_for_testing;

UpdaterHost updater_host() {
    std::lock_guard lock(host_mutex);
    return host_for_testing.value_or(UpdaterHost{});
}

std::string running_version(app::App& app) {
    if (auto manifest = app.state<manifest::AppManifest>()) return manifest->version;
    return app.info().version;
}

// A copy of the manifest's `updater` settings; none when the build configures no updater.
std::optional<nlohmann::json> updater_settings(app::App& app) {
    auto manifest = app.state<manifest::AppManifest>();
    // A null entry counts as no updater. A value of another wrong type is passed on, and
    // AppUpdater::build has to judge it.
    if (!manifest || !manifest->plugins.is_object()) return std::nullopt;
    const auto it = manifest->plugins.find("updater");
    if (it == manifest->plugins.end() || it->is_null()) return std::nullopt;
    return *it;
}

// The shell's hooks as managed state; set once at start-up, replaced by tests.
struct UpdateShellSlot {
    state::Slot<UpdateShell> shell;
};

// With no slot the hooks come back empty, so callers must test each one before calling it.
UpdateShell update_shell(app::App& app) {
    if (auto slot = app.state<UpdateShellSlot>()) return slot->shell.get();
    return {};
}

}  // namespace

void set_update_shell(app::App& app, UpdateShell shell) {
    // The slot is registered once and only its content is replaced, so a second call changes the
    // hooks in use.
    if (!app.state<UpdateShellSlot>()) app.manage(std::make_shared<UpdateShellSlot>());
    app.state<UpdateShellSlot>()->shell.set(std::move(shell));
}

void set_updater_host_for_testing(std::optional<UpdaterHost> host) {
    std::lock_guard lock(host_mutex);
    host_for_testing = std::move(host);
}

// ---- the feed check ------------------------------------------------------------------------------

bool update_is_due(CheckSchedule& schedule, std::chrono::system_clock::time_point now) {
    // Due on the first call, after a full interval, or when the clock was set back. With a
    // 60-minute interval and a check at 12:00, 12:59 is not due, while 13:00 and 11:30 are.
    // Without the middle test, a clock set back a day would silence checks for a day.
    bool due = !schedule.last_check || now < *schedule.last_check || now - *schedule.last_check >= schedule.interval;
    // Noted before the feed is read, so a failed read also waits a full interval.
    if (due) schedule.last_check = now;
    return due;
}

void record_check_result(state::AppUpdateState& state, const CheckOutcome& outcome) {
    // A failed read says nothing about versions, so the last known offer stays. A successful read
    // with no newer version clears it.
    if (!outcome) return;
    state.available.set(*outcome ? std::optional<std::string>((*outcome)->text()) : std::nullopt);
}

std::optional<std::string> available_update(state::AppUpdateState& state) { return state.available.get(); }

// Checks at once, then wakes at a fixed step and compares wall-clock time, so time the machine
// spent asleep counts towards the interval. It ends only when an injected sleep returns false.
void check_for_app_update(state::AppUpdateState& state, const CheckerInputs& inputs, const CheckerClock& clock) {
    CheckSchedule schedule;
    auto now = clock.now ? clock.now : [] { return std::chrono::system_clock::now(); };
    while (true) {
        if (update_is_due(schedule, now())) {
            auto outcome = fetch_update_feed(inputs.endpoints, inputs.running, inputs.platform_key, inputs.insecure);
            if (!outcome) write_err(fmt::format("[app update] could not read the update feed: {}\n", outcome.error()));
            record_check_result(state, outcome);
        }
        if (clock.sleep) {
            if (!clock.sleep(checker_wake_interval)) return;
        } else {
            std::this_thread::sleep_for(checker_wake_interval);
        }
    }
}

// Starts no thread when the version can't be read, the build is a pre-release, or the updater
// settings are missing, not an object or without endpoints.
void start_update_checker(app::App& app, const manifest::AppManifest& manifest, const ThreadStarter& start_thread,
                          const CheckerClock& clock) {
    auto running = parse_semantic_version(manifest.version);
    if (!running) return;
    if (running->is_pre_release()) {
        write_err(fmt::format("[app update] {} is a pinned build; no update check\n", running->text()));
        return;
    }
    if (!manifest.plugins.is_object()) return;
    const auto it = manifest.plugins.find("updater");
    if (it == manifest.plugins.end() || it->is_null() || !it->is_object()) return;
    CheckerInputs inputs;
    inputs.running = *running;
    inputs.endpoints = update_endpoints(*it);
    if (inputs.endpoints.empty()) return;
    inputs.insecure = insecure_transport(*it);
    inputs.platform_key = update_platform_key(updater_host().system);
    auto handle = app.handle();
    // The thread outlives this call, so it owns its handle, inputs and clock and refers to none of
    // the parameters.
    auto body = [handle, inputs = std::move(inputs), clock] {
        check_for_app_update(state::shell_state(*handle).app_update, inputs, clock);
    };
    if (auto started = start_thread("zephlin-app-update", std::move(body)); !started)
        write_err(fmt::format("[app update] could not start checking for updates: {}\n", started.error()));
}

// ---- the offer -----------------------------------------------------------------------------------

void begin_install_progress(state::AppUpdateState& state) { state.install.set(commands::UpdateProgress{}); }

void add_downloaded(state::AppUpdateState& state, std::uint64_t chunk, std::optional<std::uint64_t> content_length) {
    // The lock covers the test and both updates, so a reader never sees a new count with an old
    // total. With no install in progress the chunk is dropped.
    auto install = state.install.lock();
    if (!*install) return;
    (*install)->downloaded += chunk;
    // A chunk without a length leaves an earlier total in place.
    if (content_length) (*install)->total = content_length;
}

void mark_restarting(state::AppUpdateState& state) {
    auto install = state.install.lock();
    if (*install) (*install)->restarting = true;
}

void clear_install_progress(state::AppUpdateState& state) { state.install.set(std::nullopt); }

std::optional<SemanticVersion> read_dismissed_update(const std::filesystem::path& folder) {
    // Reads at most 64 KiB. Any failure from here on means nothing was dismissed, so a damaged
    // record can bring an offer back but never hide one.
    auto bytes = fs::read_file(folder / dismissed_file_name, 64 * 1024);
    if (!bytes) return std::nullopt;
    nlohmann::json record;
    try {
        record = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!record.is_object() || !record.contains("dismissed") || !record["dismissed"].is_string()) return std::nullopt;
    auto version = parse_semantic_version(record["dismissed"].get_ref<const std::string&>());
    if (!version) return std::nullopt;
    return *version;
}

std::expected<void, std::string> remember_dismissed_update(const std::filesystem::path& folder,
                                                           const SemanticVersion& version) {
    SemanticVersion keep = version;
    // Keeps the higher version: with 0.4.0 stored, dismissing 0.3.9 writes 0.4.0 again. An
    // unreadable record sets no lower bound.
    if (auto before = read_dismissed_update(folder); before && compare_versions(*before, version) > 0) keep = *before;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), error.message()));
    std::string text;
    json::JsonWriter writer(text);
    writer.begin_object();
    writer.field("dismissed", keep.text());
    writer.end_object();
    return fs::write_file_via_sibling(folder / dismissed_file_name, text, ".partial");
}

commands::UpdateOffer current_update_offer(app::App& app) {
    auto& state = state::shell_state(app).app_update;
    commands::UpdateOffer offer;
    offer.current = running_version(app);
    offer.installing = state.install.get();
    const auto available = available_update(state);
    // During an install the version is shown even if it was dismissed, so the page can name what
    // is being installed.
    if (offer.installing || !available) {
        offer.version = available;
        return offer;
    }
    auto version = parse_semantic_version(*available);
    auto folder = app.app_data_dir();
    auto dismissed = folder ? read_dismissed_update(*folder) : std::nullopt;
    // Doubt favours showing the offer: no data folder, no readable record or an unparsable version
    // all leave it visible.
    if (!dismissed || !version || compare_versions(*version, *dismissed) > 0) offer.version = available;
    return offer;
}

std::expected<void, commands::Problem> dismiss_update_version(app::App& app, std::string_view version) {
    auto parsed = parse_semantic_version(version);
    if (!parsed) return std::unexpected(commands::make_problem(std::string(not_a_version_sentence)));
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(commands::make_problem(folder.error()));
    if (auto remembered = remember_dismissed_update(*folder, *parsed); !remembered)
        return std::unexpected(commands::make_problem("Zephlin couldn't remember that: " + remembered.error()));
    return {};
}

// ---- the install ---------------------------------------------------------------------------------

std::expected<void, std::string> stop_stack_before_update(app::AppHandle app) {
    // Without a hook there is nothing to stop, which counts as success.
    auto shell = update_shell(*app);
    if (!shell.stop_stack_for_update) return {};
    return shell.stop_stack_for_update(*app, state::default_root_folder());
}

// This and the two helpers below take their arguments by value, so a worker thread owns what it
// uses.
std::expected<void, std::string> install_downloaded_update(AppUpdater updater, FoundAppUpdate update, std::string bytes) {
    return updater.install(update, std::move(bytes));
}

namespace {

std::expected<std::optional<FoundAppUpdate>, std::string> check_with(AppUpdater updater) { return updater.check(); }

std::expected<std::string, std::string> download_with(AppUpdater updater, FoundAppUpdate update, app::AppHandle app) {
    // The reference stays valid for the whole download because the `app` parameter holds the app
    // until this function returns.
    auto& state = state::shell_state(*app).app_update;
    return updater.download(
        update, [&state](std::uint64_t chunk, std::optional<std::uint64_t> total) { add_downloaded(state, chunk, total); },
        [] {});
}

commands::Problem said(std::string text) { return commands::make_problem(std::move(text)); }

}  // namespace

// A refusal returns a problem for the page. A success means that a restart or exit has been asked
// for, not always that the new version is in place.
asio::awaitable<std::expected<void, commands::Problem>> download_and_install_update(app::AppHandle app) {
    const auto settings = updater_settings(*app);
    if (!settings) co_return std::unexpected(said(std::string(cannot_update_sentence)));
    // Held until the coroutine ends, so every return below releases it and a second install is
    // refused meanwhile.
    auto guard = state::acquire_busy_guard(app);
    if (!guard) co_return std::unexpected(guard.error());
    auto& shell = state::shell_state(*app);

    // Set by the before-exit hook first thing: after that the stack is down and the shell
    // cleaned up, so a failure can only restart.
    auto hook_ran = std::make_shared<std::atomic<bool>>(false);
    // The updater keeps the callback; a weak pointer stops it from keeping the app alive as well.
    std::weak_ptr<app::App> weak = app;
    auto before_exit = [hook_ran, weak] {
        hook_ran->store(true);
        auto strong = weak.lock();
        if (!strong) return;
        // A failed stop is only logged, since the clean-up must still run before the process ends.
        if (auto stopped = stop_stack_before_update(strong); !stopped)
            write_err(fmt::format("[app update] stopping Zephlin before the installer: {}\n", stopped.error()));
        if (auto clean = update_shell(*strong).clean_up_before_exit) clean(*strong);
    };
    auto updater = AppUpdater::build(*settings, running_version(*app), before_exit, updater_host());
    if (!updater) co_return std::unexpected(said(updater.error()));

    // Three layers to unwrap: whether the worker ran, whether the check succeeded, and whether it
    // found an update.
    auto checked = co_await runtime::run_blocking(check_with, *updater);
    if (!checked) co_return std::unexpected(said(checked.error()));
    if (!*checked) co_return std::unexpected(said(checked->error()));
    if (!**checked) co_return std::unexpected(said(std::string(up_to_date_sentence)));
    FoundAppUpdate update = ***checked;

    // Begun only once there is something to download, so the refusals above have nothing to clear.
    begin_install_progress(shell.app_update);
    auto downloaded = co_await runtime::run_blocking(download_with, *updater, update, app);
    std::expected<std::string, std::string> bytes =
        downloaded ? std::move(*downloaded) : std::expected<std::string, std::string>(std::unexpected(downloaded.error()));
    if (!bytes) {
        clear_install_progress(shell.app_update);
        co_return std::unexpected(said(bytes.error()));
    }
    // A Stop during the download is noticed here, after the transfer, and is not looked for again
    // once the install starts.
    if (shell.stopped_during_update.load()) {
        clear_install_progress(shell.app_update);
        co_return std::unexpected(said(std::string(stopped_before_install_sentence)));
    }
    // Set before the install, because on Windows the process may end inside it.
    mark_restarting(shell.app_update);

    auto installed = co_await runtime::run_blocking(install_downloaded_update, *updater, update, std::move(*bytes));
    std::optional<std::string> failure;
    if (!installed) failure = installed.error();
    else if (!*installed) failure = installed->error();
    if (failure) {
        // Before the hook ran, the app is still whole and can report the error. After it, the
        // stack is down, so a restart is the only way back.
        if (hook_ran->load()) {
            write_err(fmt::format("[app update] the installer did not start: {}\n", *failure));
            state::restart_after_update(*app);
            co_return std::expected<void, commands::Problem>{};
        }
        clear_install_progress(shell.app_update);
        co_return std::unexpected(said(*failure));
    }
    // Stopping after the install keeps the stack running when the install fails.
    auto stopped = co_await runtime::run_blocking(stop_stack_before_update, app);
    std::optional<std::string> stop_failure;
    if (!stopped) stop_failure = stopped.error();
    else if (!*stopped) stop_failure = stopped->error();
    // The new program is already in place, so the restart goes ahead regardless.
    if (stop_failure) write_err(fmt::format("[app update] stopping Zephlin before the restart: {}\n", *stop_failure));
    state::restart_after_update(*app);
    co_return std::expected<void, commands::Problem>{};
}

// ---- signed shell updates ------------------------------------------------------------------------

commands::ShellUpdateStatus check_shell_update() {
    // A fixed answer that reads neither the manifest nor the feed.
    return commands::ShellUpdateStatus{false, false, std::nullopt, std::string(shell_update_detail)};
}

// Refuses whatever the arguments are, so it returns the problem itself and has no success case.
commands::Problem apply_shell_update(const std::string&, const std::string&, bool) {
    return commands::make_problem(std::string(shell_update_sentence));
}

// Carries only the name and ignores its settings; the code above reads them from the manifest when
// needed.
app::Plugin build_updater_plugin(const nlohmann::json&) {
    app::Plugin plugin;
    plugin.name = "updater";
    return plugin;
}

}  // namespace zephlin::self_update
