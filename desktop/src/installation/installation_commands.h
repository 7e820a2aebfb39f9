#pragma once
// The installation's setup-window commands, joined to the program's table by the shell:
//   upgrade_due           (root)            task -> `UpgradeDue` or null
// (`prepare_installation` and `upgrade_and_start` are the release update's:
// release_update/release_update_commands.h.)

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::installation {

std::vector<commands::Command> commands();

}  // namespace zephlin::installation
