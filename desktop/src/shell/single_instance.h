#pragma once
// One copy of the desktop program per user. A second start hands over to the first, which brings
// the window `main` forward on the right page (the product's web app when the current
// installation's stack answers, the setup page otherwise); the tray's "Show Window" does the same.
// Routing never waits behind a stop or the quit clean-up: when they hold the lifecycle lock the
// window is shown on whatever page it has.

#include "platform/app/app.h"

#include <string>
#include <vector>

namespace zephlin::shell {

inline constexpr std::string_view restore_thread_name = "zephlin-second-instance-restore";

// The single-instance callback: starts the restore on a detached thread and returns at once.
// Arguments and folder of the second copy are not used.
void restore_existing_window(app::App& app, std::vector<std::string> args, std::string cwd);
// The restore thread's body.
void run_window_restore(app::AppHandle app);
// Runs on the calling thread; every failure is handled inside.
void restore_main_window(app::App& app);

}  // namespace zephlin::shell
