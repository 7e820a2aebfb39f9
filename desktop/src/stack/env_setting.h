#pragma once
// One setting of an installation as the stack is given it: the value in `<root>/.env`, replaced by
// its sealed copy when the name is a managed secret and that copy is not blank.

#include "commands/problem.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zephlin::stack {

class CredentialCache;

// The value, or empty text when the setting has none. The settings reader's Problem unchanged
// ("Zephlin could not read its settings.", or a sealed copy that cannot be read).
std::expected<std::string, commands::Problem> read_env_setting(CredentialCache& cache,
                                                               const std::filesystem::path& root, std::string_view key);
// The same through the process-wide credential cache.
std::expected<std::string, commands::Problem> read_env_setting(const std::filesystem::path& root, std::string_view key);

}  // namespace zephlin::stack
