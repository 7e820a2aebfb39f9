#pragma once
// The program's entry: the process mode chosen from the command line, and the desktop
// application's start-up with its setup hook.
//
// Modes, from the first argument after the program name only (any other argument is ignored):
// - exactly "chrome-extension://" + 32 letters a-p + "/": the Recorder's native-messaging host;
//   no window, tray or manifest is made; the exit code is the host loop's;
// - exactly "--install-recorder-host": registers the Recorder host; each written path and a line
//   break on standard output and exit code 0, or the Problem's sentence (and its detail on a line
//   of its own) on standard error and exit code 1;
// - anything else, or nothing: the desktop application.
//
// Desktop start-up: the manifest is built on a thread with an 8 MiB stack; the application is
// made from it; the plug-ins (single instance, zephlin-intelligence, zephlin-desktop,
// outside-links), the Shell, the command dispatcher, the page-load, window-event and exit-signal
// handlers are attached; then the loop runs, creates `main` and calls `setup_app` before anything
// else.
// Fatal start-up failures are written to standard error and end the process with code 101.

#include "manifest/app_manifest.h"
#include "platform/app/app.h"
#include "recorder/recorder_host.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zephlin::shell {

enum class ProcessMode { native_host, install_recorder_host, desktop };

struct ModeChoice {
    ProcessMode mode = ProcessMode::desktop;
    std::string origin;  // for native_host
};

// `args` as the operating system gives them, the program name first; bytes, not necessarily UTF-8.
ModeChoice select_process_mode(std::span<const std::string> args);

// The last launched root (from the roaming folder the host computes itself: HOME, else
// USERPROFILE when HOME is not set, "." when the value is empty) and the queries over it. Works
// without the application shell.
recorder::NativeHostContext prepare_native_host();

using AppFactory = std::function<std::expected<std::shared_ptr<app::App>, std::string>(app::AppConfig)>;

// Runs the chosen mode; the process's exit code.
int run_app(std::span<const std::string> args, const AppFactory& make_app);

// The desktop application: manifest, application, configuration, loop.
int run_desktop(const AppFactory& make_app);

// Registers the plug-ins, the Shell and the manifest and attaches the handlers (start-up steps 2
// to 4). Fails when a plug-in is refused or state was registered before.
std::expected<void, std::string> configure_app(app::App& app, manifest::AppManifest manifest);

// The setup hook: runs once on the main thread right after `main` was created.
std::expected<void, std::string> setup_app(app::App& app);

// Replaces the body of the background Recorder host registration that `setup_app` starts
// (`recorder::recorder_install_thread`); null restores it. Tests that run `setup_app` in-process
// give a no-op, so no detached thread outlives the test's home folder and environment.
void set_background_registration_for_testing(void (*body)());

inline constexpr int fatal_exit_code = 101;

}  // namespace zephlin::shell
