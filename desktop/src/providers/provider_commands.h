#pragma once
// The providers' setup-window commands, joined to the program's table by the shell:
//   providers               (no arguments)    at once -> the provider catalog
//   begin_claude_sign_in    root              task    -> the sign-in link
//   finish_claude_sign_in   code              task    -> the token
//   begin_chatgpt_sign_in   root              task    -> the authorization link
//   finish_chatgpt_sign_in  (no arguments)    task    -> the token store text
//   cancel_chatgpt_sign_in  (no arguments)    task    -> null
//   begin_model_oauth       root, provider    task    -> an OAuthStart
//   finish_model_oauth      attemptId         task    -> null
//   cancel_model_oauth      attemptId         at once -> null
// The task commands do their work on the blocking pool (see plan_commands.h).

#include "commands/dispatcher.h"

#include <vector>

namespace zephlin::providers {

std::vector<commands::Command> commands();

}  // namespace zephlin::providers
