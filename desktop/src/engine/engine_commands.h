#pragma once
// The engine's setup-window commands, joined to the program's table by the shell:
//   detect_engine                (no arguments)       task, blocking pool -> `EngineStatus`
//   prepare_engine               (no arguments)       task                -> `EngineStatus` or `Problem`
//   windows_blocker              (no arguments)       task, blocking pool -> a blocker or null
//   windows_blocker_instruction  (blocker)            at once             -> the blocker's text
//   windows_fix                  (blocker)            task, blocking pool -> `WindowsFixOutcome` or `Problem`
//   windows_restart_pending      (no arguments)       task, blocking pool -> bool
//   windows_restart              (no arguments)       at once             -> null or `Problem`

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::engine {

std::vector<commands::Command> commands();

}  // namespace zephlin::engine
