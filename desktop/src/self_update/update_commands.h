#pragma once
// The app update's setup-window commands, joined to the program's table by the shell:
//   app_update_offer     ()                               task     -> `UpdateOffer`
//   dismiss_app_update   (version)                        task     -> null or `Problem`
//   install_app_update   ()                               task     -> null (when it returns at all) or `Problem`
//   check_shell_update   ()                               at once  -> `ShellUpdateStatus`, always the same
//   apply_shell_update   (root, version, restartAcknowledged)  at once  -> always a `Problem`

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::self_update {

std::vector<commands::Command> commands();

}  // namespace zephlin::self_update
