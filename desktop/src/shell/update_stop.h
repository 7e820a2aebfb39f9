#pragma once
// The stop before an app update: the stop sequence of the installation in use (the held root,
// else the running stack's, else the selected one, else `root`) without setting the
// stopped-during-update flag and leaving the local back end running (its tool commands are still
// cancelled). Every failure in one text, one per line. Blocks; run on the blocking pool or the
// updater's install thread.

#include "platform/app/app.h"
#include "release_update/update_steps.h"

#include <expected>
#include <filesystem>
#include <string>

namespace zephlin::shell {

std::expected<void, std::string> stop_stack_for_update(app::App& app, const std::filesystem::path& root);

// The shell's operations a release update reaches (release_update/update_steps.h): this stop, the
// compose stop of a recorded stack and its clearing (shell/stop.h), the menus' rebuild.
release_update::ReleaseUpdateShell release_update_shell_operations();

// Releases what the shell holds on screen before an installer takes over: every window is hidden.
void clean_up_before_update_exit(app::App& app);

}  // namespace zephlin::shell
