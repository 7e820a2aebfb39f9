#pragma once
// The back end's app connectors of an installation: provisioning them through the back end's tool
// and the settings they give the stack.
//
// STAND-IN until the back-end commands land: provisioning does nothing and there are no app
// settings, so the stack runs without app connectors.

#include "commands/problem.h"
#include "stack/env_file.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace zephlin::intelligence {

// Provisions the connectors and writes their settings; `label` names the tool's run in its logs.
std::expected<void, commands::Problem> write_app_connector_settings(const std::filesystem::path& root,
                                                                    std::string_view label);

// Merges the written settings into `<root>/.env` and answers those the stack's environment needs.
std::expected<stack::EnvValues, commands::Problem> merge_app_settings_into_env(const std::filesystem::path& root);

}  // namespace zephlin::intelligence
