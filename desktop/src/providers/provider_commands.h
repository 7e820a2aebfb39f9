#pragma once
// The providers' setup-window commands, joined to the program's table by the shell:
//   providers  (no arguments)  at once -> the provider catalog

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::providers {

std::vector<commands::Command> commands();

}  // namespace zephlin::providers
