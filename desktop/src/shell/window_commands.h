#pragma once
// The setup window's commands that the shell itself answers, all at once on the delivering thread:
//   show_setup        (no arguments)               -> null, or a plain failure text
//   fit_setup_window  (contentHeight: number)      -> null; never fails
//   default_root      (no arguments)               -> the default installation folder as text
//
// Until they join the program's command table, `shell_invoke_handler` offers a call to the
// program's table first and to these second.

#include "commands/dispatcher.h"
#include "platform/app/call.h"

#include <vector>

namespace zephlin::shell {

std::vector<commands::Command> shell_commands();
const commands::CommandTable& shell_command_table();

// The program's dispatcher, then the shell's commands; false when neither has the name.
bool shell_invoke_handler(app::Call& call);

}  // namespace zephlin::shell
