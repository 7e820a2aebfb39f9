#pragma once
// Operations of other subsystems that the stack and the start probes call, standing in until their
// owners land. Each answers as its owner does when there is nothing to find.

#include "commands/problem.h"
#include "platform/fs/paths.h"
#include "stack/env_file.h"

#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::stack::pending {

// Stands for the settings reader of the model providers (`.env` overlaid by the protected copies):
// with no protected copies, the `.env` values alone.
inline std::expected<EnvValues, commands::Problem> read_settings(const std::filesystem::path& /*root*/,
                                                                 const std::filesystem::path& env_path,
                                                                 std::span<const std::string_view> keys) {
    auto values = read_env_file(env_path, keys);
    if (!values) return std::unexpected(commands::make_problem_with_detail("Zephlin could not read its settings.",
                                                                           values.error().message));
    return std::move(*values);
}

// Stands for the model providers' list of managed secret names (the fixed set of thirteen).
inline bool is_managed_secret_name(std::string_view name) {
    static constexpr std::array<std::string_view, 13> names = {
        "OPENAI_API_KEY",       "COMPUTER_TOKEN",           "AGENT_TOOL_TOKEN",      "SUPERVISOR_TOKEN",
        "ANTHROPIC_API_KEY",    "KEY_ENCRYPTION_KEY",       "CHATGPT_OAUTH_TOKEN",   "MANAGED_AGENT_TOKEN",
        "INTELLIGENCE_API_KEY", "WORKER_SHARED_SECRET",     "CLAUDE_CODE_OAUTH_TOKEN",
        "QVT_INTELLIGENCE_API_KEY", "OPENAI_COMPATIBLE_CREDENTIAL",
    };
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Stands for the local back end's record reader and its stack id (`read_local_eval_record`,
// `recorded_stack_id`): no record, so no stack id.
inline std::optional<std::string> local_eval_stack_id(const std::filesystem::path& /*root*/) { return std::nullopt; }

}  // namespace zephlin::stack::pending
