#pragma once
// Test support for the shell's suites: the program's start-up on the in-memory application shell,
// in a private home folder, with the environment cleared of the per-user folder variables.

#include "manifest/app_manifest.h"
#include "platform/app/fake/fake_app.h"
#include "shell/quit.h"
#include "shell/startup.h"
#include "state/shell.h"
#include "telemetry/telemetry.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace zephlin::shell::testing {

// A compose file of the current generation: the server and the worker run in containers.
inline constexpr std::string_view current_compose = "services:\n  server:\n    image: s\n  worker:\n    image: w\n";

class ShellApp {
public:
    // `run`: also creates the windows and runs the setup hook, as the loop's start does.
    explicit ShellApp(bool run = true) {
        auto manifest = manifest::build_app_manifest();
        EXPECT_TRUE(manifest.has_value());
        app = app::fake::FakeApp::create(manifest::app_config(*manifest));
        set_background_registration_for_testing([] {});
        auto configured = configure_app(*app, std::move(*manifest));
        EXPECT_TRUE(configured.has_value()) << (configured ? "" : configured.error());
        if (run) {
            EXPECT_EQ(app->run(setup_app, on_run_event_exit), 0);
        }
    }

    // Telemetry's start-up runs on a thread of its own and reads this fixture's environment: the
    // fixture goes only once it has ended, and nothing of it is still running at the process's exit.
    // Tasks still queued for the main thread hold the application, as an ended loop drops them.
    ~ShellApp() {
        (void)telemetry::process_telemetry().handle();
        app->stop_main_thread();
    }

    state::Shell& shell() { return state::shell_state(*app); }
    std::shared_ptr<app::fake::FakeWindow> window(std::string_view label = "main") { return app->fake_window(label); }
    // The default installation root of this home.
    std::filesystem::path root() const { return home.path() / "Zephlin"; }
    std::filesystem::path roaming() const { return home.path() / ".config" / "ai.quorvantis.zephlin.desktop"; }
    // Makes `root()` an installation of the current generation.
    void install_current_layout() { home.write("Zephlin/docker-compose.yml", current_compose); }
    // Shows an app page in `main` and reports its load, as the shell's loop would.
    void load_in_main(const std::string& url, app::PageLoadEvent event = app::PageLoadEvent::finished) {
        if (event == app::PageLoadEvent::finished) app->fire_page_load("main", url, app::PageLoadEvent::started);
        app->fire_page_load("main", url, event);
    }

    zephlin::testing::TempDir home;
    zephlin::testing::ScopedEnv home_env{"HOME", home.path().string()};
    zephlin::testing::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    zephlin::testing::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
    zephlin::testing::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
    zephlin::testing::ScopedEnv appdata_env{"APPDATA", std::nullopt};
    // No delivery thread of telemetry may still be sending when the test's process exits.
    zephlin::testing::ScopedEnv telemetry_env{"DO_NOT_TRACK", "1"};
    std::shared_ptr<app::fake::FakeApp> app;
};

}  // namespace zephlin::shell::testing
