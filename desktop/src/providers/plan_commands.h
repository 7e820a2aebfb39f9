#pragma once
// The sign-in commands of the setup window (bodies; the table entries are in provider_commands).
//
//   begin_claude_sign_in    root         the sign-in link, or a Problem
//   finish_claude_sign_in   code         the token, or a plain text
//   begin_chatgpt_sign_in   root         the authorization link, or a Problem
//   finish_chatgpt_sign_in  (none)       the token store text, or a plain text
//   cancel_chatgpt_sign_in  (none)       null
//   begin_model_oauth       root, provider   an OAuthStart, or a plain text
//   finish_model_oauth      attemptId    null, or a plain text
//   cancel_model_oauth      attemptId    null, at once
//
// The plan sign-ins remember their root as the selected root first; the model sign-ins do not.
// A link is handed to the system's opener after the sign-in is stored; whether that works does not
// change the answer.

#include "commands/problem.h"
#include "commands/records.h"
#include "platform/app/app.h"
#include "state/shell.h"

#include <expected>
#include <filesystem>
#include <string>

namespace zephlin::providers {

std::expected<std::string, commands::Problem> begin_claude_sign_in(app::App& app, const std::string& root);
std::expected<std::string, std::string> finish_claude_sign_in(app::App& app, const std::string& code);
std::expected<std::string, commands::Problem> begin_chatgpt_sign_in(app::App& app, const std::string& root);
std::expected<std::string, std::string> finish_chatgpt_sign_in(app::App& app);
std::expected<void, std::string> cancel_chatgpt_sign_in(app::App& app);
std::expected<commands::OAuthStart, std::string> begin_model_oauth(const std::string& root, const std::string& provider);
std::expected<void, std::string> finish_model_oauth(const std::string& attempt_id);

// The root the user last chose, else the default folder.
std::filesystem::path current_root_or_default(state::Shell& shell);

}  // namespace zephlin::providers
