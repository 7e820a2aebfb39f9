#pragma once
// The program's setup-window command table: the lists each subsystem exports, in a fixed order,
// built once and installed as the dispatcher's table at start-up (`configure_app`).

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::shell {

// Every command of the program, each from the subsystem that holds its body.
std::vector<commands::Command> program_commands();
// Built once from program_commands().
const commands::CommandTable& command_table();

}  // namespace zephlin::shell
