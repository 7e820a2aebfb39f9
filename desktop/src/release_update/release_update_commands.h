#pragma once
// The release update's setup-window commands, joined to the program's table by the shell after the
// installation's (installation/installation_commands.h):
//   prepare_installation  (root, harness?)  task -> null or `Problem`, once the installation ended
//   upgrade_and_start     (root, apiUrl, gatewayWsUrl, model, harness?)
//                                           task -> `UpgradeOutcome` or `Problem`, once the stack runs or the attempt ended

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::release_update {

std::vector<commands::Command> commands();

}  // namespace zephlin::release_update
