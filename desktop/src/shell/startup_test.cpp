#include "shell/startup.h"

#include "engine/engine_settings.h"
#include "platform/process/process.h"
#include "shell/shell_test_support.h"
#include "shell/tray.h"
#include "testing/build_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace zephlin::shell {
namespace {

using testing::ShellApp;
using zephlin::testing::ScopedEnv;
using zephlin::testing::TempDir;

const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

TEST(SelectProcessMode, FirstArgumentOnly) {
    struct Case {
        std::vector<std::string> args;
        ProcessMode mode;
    };
    const Case cases[] = {
        {{"zephlin-desktop", origin}, ProcessMode::native_host},
        {{"zephlin-desktop", origin, "--parent-window=0"}, ProcessMode::native_host},
        {{"zephlin-desktop", "chrome-extension://ppppppppppppppppppppppppppppppaa/"}, ProcessMode::native_host},
        {{"zephlin-desktop", "chrome-extension://Abcdefghijklmnopabcdefghijklmnop/"}, ProcessMode::desktop},
        {{"zephlin-desktop", "chrome-extension://qbcdefghijklmnopabcdefghijklmnop/"}, ProcessMode::desktop},
        {{"zephlin-desktop", "chrome-extension://0bcdefghijklmnopabcdefghijklmnop/"}, ProcessMode::desktop},
        {{"zephlin-desktop", "chrome-extension://abcdefghijklmnopabcdefghijklmnopa"}, ProcessMode::desktop},
        {{"zephlin-desktop", "chrome-extension://bcdefghijklmnopabcdefghijklmnop/"}, ProcessMode::desktop},   // 51
        {{"zephlin-desktop", "chrome-extension://aabcdefghijklmnopabcdefghijklmnop/"}, ProcessMode::desktop}, // 53
        {{"zephlin-desktop", "chrome-extension://abcdefghijklmnop\xC3\xA9" "cdefghijklmnop/"}, ProcessMode::desktop},
        {{"zephlin-desktop", "\xFF\xFE"}, ProcessMode::desktop},
        {{"zephlin-desktop", "--other", origin}, ProcessMode::desktop},
        {{"zephlin-desktop", "--install-recorder-host"}, ProcessMode::install_recorder_host},
        {{"zephlin-desktop", "--install-recorder-host", "more"}, ProcessMode::install_recorder_host},
        {{"zephlin-desktop", "--install-recorder-host "}, ProcessMode::desktop},
        {{"zephlin-desktop", "--Install-Recorder-Host"}, ProcessMode::desktop},
        {{"zephlin-desktop", "x", "--install-recorder-host"}, ProcessMode::desktop},
        {{"zephlin-desktop"}, ProcessMode::desktop},
        {{}, ProcessMode::desktop},
    };
    for (const auto& c : cases) {
        const auto choice = select_process_mode(c.args);
        EXPECT_EQ(choice.mode, c.mode) << (c.args.size() > 1 ? c.args[1] : "(none)");
        if (c.mode == ProcessMode::native_host) {
            EXPECT_EQ(choice.origin, c.args[1]);
        }
    }
}

TEST(PrepareNativeHost, FindsTheLastLaunchedRootWithoutTheShell) {
    TempDir dir;
    std::filesystem::create_directories(dir / "installs" / "mine");
    const auto record = (dir / "installs" / "mine").string();
    dir.write("home/.config/ai.quorvantis.zephlin.desktop/last-launched-root.json", "\"" + record + "\"");
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    {
        ScopedEnv home("HOME", (dir / "home").string());
        auto context = prepare_native_host();
        EXPECT_EQ(context.root, dir / "installs" / "mine");
        EXPECT_TRUE(context.has_root());
        EXPECT_FALSE(context.stack_probe());
    }
    {
        // An empty HOME means the current folder; USERPROFILE is not asked.
        ScopedEnv home("HOME", "");
        ScopedEnv profile("USERPROFILE", (dir / "home").string());
        EXPECT_FALSE(prepare_native_host().root);
    }
    {
        ScopedEnv home(std::string("HOME"), std::nullopt);
        ScopedEnv profile("USERPROFILE", (dir / "home").string());
        EXPECT_EQ(prepare_native_host().root, dir / "installs" / "mine");
    }
    {
        // A recorded folder that is gone counts as none.
        std::filesystem::remove_all(dir / "installs");
        ScopedEnv home("HOME", (dir / "home").string());
        auto context = prepare_native_host();
        EXPECT_FALSE(context.root);
        EXPECT_FALSE(context.has_root());
    }
}

TEST(AppDataFolder, PerSystem) {
    using fs::HostSystem;
    const std::filesystem::path home = "/h";
    EXPECT_EQ(recorder::app_data_folder(HostSystem::windows, home, std::nullopt, "/appdata"),
              std::filesystem::path("/appdata/ai.quorvantis.zephlin.desktop"));
    EXPECT_EQ(recorder::app_data_folder(HostSystem::windows, home, "/x", std::nullopt),
              std::filesystem::path("/h/AppData/Roaming/ai.quorvantis.zephlin.desktop"));
    EXPECT_EQ(recorder::app_data_folder(HostSystem::macos, home, "/x", "/y"),
              std::filesystem::path("/h/Library/Application Support/ai.quorvantis.zephlin.desktop"));
    EXPECT_EQ(recorder::app_data_folder(HostSystem::linux, home, "/cfg", "/y"),
              std::filesystem::path("/cfg/ai.quorvantis.zephlin.desktop"));
    EXPECT_EQ(recorder::app_data_folder(HostSystem::linux, home, "relative", std::nullopt),
              std::filesystem::path("/h/.config/ai.quorvantis.zephlin.desktop"));
}

TEST(SetupApp, PreparesTheShellTheWindowAndTheTray) {
    ShellApp fx(false);
    std::filesystem::create_directories(fx.home / "elsewhere");
    fx.home.write(".config/ai.quorvantis.zephlin.desktop/last-launched-root.json",
                  nlohmann::json((fx.home / "elsewhere").string()).dump());
    // Taller than the monitor allows: the start-up fit shrinks it.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(fx.app->run(
                  [](app::App& a) {
                      auto main = a.get_window("main");
                      auto state = static_cast<app::fake::FakeWindow&>(*main).state();
                      state.inner.height = 1200;
                      static_cast<app::fake::FakeWindow&>(*main).set_state(state);
                      return setup_app(a);
                  },
                  on_run_event_exit),
              0);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[updater] not configured in this build; no update check\n"), std::string::npos) << err;

    auto& shell = fx.shell();
    EXPECT_EQ(shell.selected_root.get(), fx.home / "elsewhere");
    EXPECT_EQ(shell.setup_page_url.get(), "zephlin://localhost/");
    EXPECT_TRUE(shell.setup_complete.load());
    // The engine's folder comes from the default installation folder, not the last launched one.
    // (Checked by name: the settings are kept once per process, by the first start-up that ran.)
    const auto bin = engine::engine_bin_dir_setting();
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->filename(), "bin");
    EXPECT_EQ(bin->parent_path().filename(), "zephlin-engine");
    EXPECT_EQ(bin->parent_path().parent_path().filename(), "Zephlin");
    EXPECT_EQ(engine::docker_config_dir_setting()->filename(), "docker-config");
    EXPECT_EQ(fx.window()->state().inner.height, 1040u - 48u);
    auto tray = fx.app->tray("zephlin");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Zephlin");
    auto menu = fx.app->tray_menu("zephlin");
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->items[0].text, "Not running");
    // The menu handler is attached: Quit asks for the exit.
    fx.app->fire_menu_event("quit");
    EXPECT_GE(fx.app->exit_requests().size(), 1u);
    // The quit's clean-up runs on its own thread; the test ends only after it, as the program does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fx.app->exit_code() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fx.app->exit_code());
}

TEST(SetupApp, WithoutARecordedRootNothingIsSelected) {
    ShellApp fx;
    EXPECT_FALSE(fx.shell().selected_root.get());
}

TEST(SetupApp, TrayFailuresStopStartUp) {
    for (std::string op : {"create_tray", "set_tray_menu"}) {
        ShellApp fx(false);
        fx.app->fail_next(op, "no tray here");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fx.app->run(setup_app, on_run_event_exit), 1);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to setup app: no tray here"), std::string::npos)
            << op;
    }
}

TEST(ConfigureApp, RegistersOnce) {
    ShellApp fx(false);
    auto manifest = manifest::build_app_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_FALSE(configure_app(*fx.app, *manifest));
}

// ---- the real program, one run per mode ----

process::Command program(std::vector<std::string> args, const TempDir& home) {
    process::Command command;
    command.argv = {zephlin::testing::program_path().string()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.environment.set = {
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
    };
    command.environment.remove = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
    command.time_limit = std::chrono::seconds(60);
    return command;
}

TEST(Program, DesktopModeReachesTheSetupHook) {
    const std::vector<std::vector<std::string>> cases = {
        // A near miss of the host origin starts the desktop application.
        {"chrome-extension://Abcdefghijklmnopabcdefghijklmnop/"},
        // The toolkit's own options are arguments like any other: ignored.
        {"-platform", "nosuch"},
        {"--unknown", "-platform", "nosuch", "-style", "nosuch", "-reverse"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        TempDir home;
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        // The time limit stays as the safety net: it ends the program should it never get there.
        auto child = process::spawn(program(args, home));
        ASSERT_TRUE(child) << child.error();
        bool reached = false;
        std::string err;
        while (auto line = child->next_line()) {
            if (line->stream != process::Stream::err) continue;
            if (line->text == "[updater] not configured in this build; no update check") {
                reached = true;
                break;
            }
            err += line->text + "\n";
        }
        EXPECT_TRUE(reached) << err;
        child->kill_tree();
        (void)child->wait();
    }
}

}  // namespace
}  // namespace zephlin::shell
