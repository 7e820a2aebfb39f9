#pragma once
// The setup window's commands that the shell itself answers, all at once on the delivering thread:
//   show_setup        (no arguments)               -> null, or a plain failure text
//   fit_setup_window  (contentHeight: number)      -> null; never fails
//   default_root      (no arguments)               -> the default installation folder as text
// With them come the general commands (shell/general_commands.h); together they join the
// program's command table (shell/command_table.h).

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::shell {

std::vector<commands::Command> shell_commands();
}  // namespace zephlin::shell
