/*
 * Chooses one of three ways to run the program and builds the desktop one. The arguments select
 * the native host, the host installation or the desktop, and the first two finish without creating
 * an application. The desktop path builds the manifest on a thread with its own stack size,
 * creates the application from it, registers plug-ins, state and handlers, and then enters the
 * loop. Registration has to come before the loop, because the set-up hook run there reads the
 * shell state and the manifest stored by it.
 */
#include "shell/startup.h"

#include "engine/engine_settings.h"
#include "installation/stack_probe.h"
#include "intelligence/intelligence_bridge.h"
#include "manifest/app_manifest.h"
#include "page/desktop_page.h"
#include "platform/fs/paths.h"
#include "release_update/update_steps.h"
#include "self_update/app_update.h"
#include "shell/appearance.h"
#include "shell/command_table.h"
#include "shell/page_load.h"
#include "shell/quit.h"
#include "shell/setup_window.h"
#include "shell/single_instance.h"
#include "shell/stop.h"
#include "shell/telemetry_calls.h"
#include "shell/threads.h"
#include "shell/tray.h"
#include "shell/update_stop.h"
#include "shell/window_commands.h"
#include "stack/ports.h"
#include "stack/root_records.h"
#include "start/connection_watch.h"
#include "start/start_stack.h"
#include "state/progress.h"
#include "state/root.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zephlin::shell {
namespace {

// 8,388,608 bytes. The message for a failed thread start in `run_desktop` spells out the same
// size, so the two change together.
constexpr std::size_t manifest_stack_bytes = 8 * 1024 * 1024;

void write_startup_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The last launched root, only while its folder is still there: a removed installation is not
// offered to the window or the Recorder.
std::optional<std::filesystem::path> existing_last_launched_root(const std::filesystem::path& roaming) {
    auto root = stack::read_last_launched_root(roaming);
    // With an error code the check does not throw, and a folder that cannot be examined counts as
    // gone.
    std::error_code error;
    if (!root || !std::filesystem::is_directory(*root, error)) return std::nullopt;
    return root;
}

}  // namespace

ModeChoice select_process_mode(std::span<const std::string> args) {
    // An extension origin wins over the flag, wherever `read_extension_origin` finds it. The flag
    // counts only as the first argument after the program name: {"zephlin",
    // "--install-recorder-host"} installs, while the same flag in third place starts the desktop.
    if (auto origin = recorder::read_extension_origin(args)) return {ProcessMode::native_host, *origin};
    if (args.size() >= 2 && args[1] == "--install-recorder-host") return {ProcessMode::install_recorder_host, {}};
    return {ProcessMode::desktop, {}};
}

recorder::NativeHostContext prepare_native_host() {
    std::filesystem::path home(".");
    auto value = fs::read_process_env("HOME");
    // The second variable is asked only when the first gives no value. Without a usable one,
    // `home` stays the current folder.
    if (!value) value = fs::read_process_env("USERPROFILE");
    if (value && !value->empty()) home = *value;
    const auto roaming = recorder::app_data_folder(fs::build_host_system(), home, fs::read_process_env("XDG_CONFIG_HOME"),
                                                   fs::read_process_env("APPDATA"));
    recorder::NativeHostContext context;
    context.root = existing_last_launched_root(roaming);
    // The callbacks outlive this function, so each captures its own copy of the root. The root is
    // therefore fixed for the host's whole run, even if another one is launched meanwhile.
    const auto root = context.root;
    context.has_root = [root] { return root.has_value(); };
    context.server_answers = [root] { return installation::quick_stack_probe(root); };
    context.stack_probe = [root]() -> std::optional<installation::RunningStack> {
        if (!root) return std::nullopt;
        // Read again at each probe, so a changed port is picked up without a restart. Unreadable
        // ports give the same answer as no running stack.
        auto ports = stack::read_ports(*root);
        if (!ports) return std::nullopt;
        return installation::find_running_stack(std::nullopt, *root, ports->app, ports->server);
    };
    return context;
}

// The native host's result becomes the exit code as it is. The host installation gives 0, or 1
// with the sentence and any detail on standard error; its report goes to standard output only on
// success.
int run_app(std::span<const std::string> args, const AppFactory& make_app) {
    const auto choice = select_process_mode(args);
    switch (choice.mode) {
        case ProcessMode::native_host:
            return recorder::run_recorder_host(choice.origin, prepare_native_host());
        case ProcessMode::install_recorder_host: {
            auto report = recorder::install_recorder_host();
            if (!report) {
                std::string text = report.error().said + "\n";
                if (report.error().detail) text += *report.error().detail + "\n";
                write_startup_err(text);
                return 1;
            }
            const std::string lines = recorder::install_report(*report);
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        case ProcessMode::desktop:
            break;
    }
    return run_desktop(make_app);
}

// Steps run in order and the first failure ends them; what was registered before it is not undone.
// The caller treats such a failure as fatal and never enters the loop.
std::expected<void, std::string> configure_app(app::App& app, manifest::AppManifest manifest) {
    app.set_single_instance_handler(restore_existing_window);
    // The shell, opener and dialog facilities are the application shell's own; the program's
    // plug-ins follow in their fixed order.
    if (auto added = app.register_plugin(intelligence::build_intelligence_plugin()); !added) return added;
    if (auto added = app.register_plugin(page::build_desktop_plugin({save_appearance, stop_zephlin_from_status})); !added) return added;
    app::Plugin outside_links;
    outside_links.name = "outside-links";
    outside_links.on_navigation = guard_navigation;
    if (auto added = app.register_plugin(std::move(outside_links)); !added) return added;
    // Both registrations answer false when their state is already there. `setup_app` reads the two
    // of them, so neither may be left out or moved behind the start of the loop.
    if (!state::register_shell(app)) return std::unexpected("the Zephlin state was registered twice");
    if (!register_manifest(app, std::move(manifest))) return std::unexpected("the manifest was registered twice");
    // The setup commands are for the embedded pages of the program's own windows only.
    commands::install_command_table(&command_table());
    // A failed step is a setup failure for telemetry, classed by the step's id.
    state::set_step_failed_hook([](app::App& failed_in, std::string_view step) {
        record_setup_failed(failed_in, setup_error_class_for_step(step));
    });
    start::set_menus_refresh(refresh_menus);
    start::set_connection_refresh(show_connection_refresh);
    app.set_invoke_handler(commands::invoke_handler, app::CommandGate{{"main", "status"}, true, {}});
    app.set_page_load_handler(on_page_load);
    app.set_window_event_handler(on_window_event);
    app.set_exit_signal_handler(on_exit_signal);
    // Only with the shell's test commands on: lets an end-to-end test choose a tray item, and play
    // an installation whose product app is served from its own loopback address.
    app.set_testing_handler([](app::Call& call) {
        if (call.name == "menu_for_testing" && call.app) {
            // Chooses a tray item as the user would; the window system's tray is not reachable here.
            const auto* args = std::get_if<nlohmann::json>(&call.payload);
            // The order of these tests matters: a payload that is not JSON gives a null pointer,
            // and indexing a constant JSON object needs the key to exist. `contains` is also false
            // for anything but an object, so a list or a bare string ends here too.
            if (args == nullptr || !args->contains("item") || !(*args)["item"].is_string()) {
                call.answer.fail(app::json_string_text(app::missing_key_text(call.name, "item")));
                return true;
            }
            const auto item = (*args)["item"].get<std::string>();
            // Answered before the item runs, so the caller has its reply even when the item is one
            // that ends the program.
            call.answer.succeed("null");
            on_menu_event(*call.app, item);
            return true;
        }
        if (call.name != "allow_app_origin_for_testing" || !call.app) return false;
        const auto* args = std::get_if<nlohmann::json>(&call.payload);
        if (args == nullptr || !args->contains("address") || !(*args)["address"].is_string()) {
            call.answer.fail(app::json_string_text(app::missing_key_text(call.name, "address")));
            return true;
        }
        allow_app_origin(*call.app, (*args)["address"].get<std::string>());
        call.answer.succeed("null");
        return true;
    });
    return {};
}

int run_desktop(const AppFactory& make_app) {
    // Two levels tell two failures apart: an empty optional means the thread's body never stored a
    // result, an unexpected value is the build's own error. The body writes through a reference to
    // this local, so `run_on_thread_with_stack` must not return before the body has ended.
    std::optional<std::expected<manifest::AppManifest, std::string>> built;
    auto thread = run_on_thread_with_stack(manifest_stack_bytes, "zephlin-manifest",
                                           [&built] { built.emplace(manifest::build_app_manifest()); });
    if (!thread) {
        write_startup_err(fmt::format("unable to create thread with 8MiB stack: {}\n", thread.error()));
        return fatal_exit_code;
    }
    if (!built || !*built) {
        write_startup_err(fmt::format("the generated manifest failed while being built: {}\n",
                              built ? built->error() : std::string("the build did not finish")));
        return fatal_exit_code;
    }
    // The configuration is taken from the manifest here, before `configure_app` moves the manifest
    // into the application's state. Swapping the two would read a moved-from value.
    auto app = make_app(manifest::app_config(**built));
    if (!app) {
        write_startup_err(fmt::format("the Zephlin window could not be created: {}\n", app.error()));
        return fatal_exit_code;
    }
    if (auto configured = configure_app(**app, std::move(**built)); !configured) {
        write_startup_err(fmt::format("the Zephlin window could not be created: {}\n", configured.error()));
        return fatal_exit_code;
    }
    const int code = (*app)->run(setup_app, on_run_event_exit);
    // Telemetry's start-up may still run on its own thread when the loop ends at once (a failed
    // set-up); the process ends only after it, never under it.
    (void)telemetry::process_telemetry().handle();
    return code;
}

namespace {
// Holds the function the set-up hook starts on a detached thread. It is atomic because it can be
// replaced from outside the hook; passing null to the setter brings the default back.
std::atomic<void (*)()> background_registration{recorder::recorder_install_thread};
}  // namespace

void set_background_registration_for_testing(void (*body)()) {
    background_registration.store(body != nullptr ? body : recorder::recorder_install_thread);
}

// Returning an error makes the set-up fail. Missing optional things (no updater entry, no data
// folder, no window `main`) are passed over, while the manifest, the setup page address, the tray
// and its menu are required.
std::expected<void, std::string> setup_app(app::App& app) {
    auto manifest = managed_manifest(app);
    if (!manifest) return std::unexpected("the Zephlin manifest is not there");
    state::Shell& shell = state::shell_state(app);

    if (manifest->plugins.is_object() && manifest->plugins.contains("updater")) {
        if (auto added = app.register_plugin(self_update::build_updater_plugin(manifest->plugins["updater"])); !added)
            return added;
    } else {
        write_startup_err("[updater] not configured in this build; no update check\n");
    }
    // Both sets of update operations are stored before the checker gets the means to start its
    // thread, so the thread cannot run ahead of them.
    self_update::set_update_shell(app, self_update::UpdateShell{stop_stack_for_update, clean_up_before_update_exit});
    release_update::set_release_update_shell(app, release_update_shell_operations());
    self_update::start_update_checker(app, *manifest, start_detached_thread);
    init_setup_telemetry(app);

    if (auto roaming = app.app_data_dir()) {
        // Remembered before the loop handles requests, so later root lookups can find it. A root
        // whose folder has gone is not remembered, and the lookup is left to its default.
        if (auto root = existing_last_launched_root(*roaming)) state::remember_selected_root(shell, *root);
    }
    // Always under the default installation folder, whichever root was launched last.
    engine::set_engine_bin_dir(engine::engine_bin_dir(engine::engine_dir(state::default_root_folder())));
    if (auto local = app.app_local_data_dir()) engine::set_docker_config_dir(*local / "docker-config");

    if (auto recorded = record_setup_page_url(app); !recorded) return recorded;
    if (auto main = app.get_window("main")) apply_saved_appearance(app, *main, PageKind::SetupPage);
    fit_main_window_to_monitor(app);
    shell.setup_complete.store(true);

    // Unlike the failures around it, this one is not returned: when the thread cannot start, the
    // process aborts. The empty braces are the thread's name, left blank.
    if (auto started = start_detached_thread({}, background_registration.load()); !started) {
        write_startup_err(fmt::format("[recorder] could not start the host installation: {}\n", started.error()));
        std::abort();
    }
    if (auto tray = app.create_tray(tray_icon_spec()); !tray) return tray;
    if (auto menu = build_tray(app); !menu) return menu;
    // Set last, when the tray and its menu both exist and there are items to choose.
    app.set_menu_event_handler(on_menu_event);
    return {};
}

}  // namespace zephlin::shell
