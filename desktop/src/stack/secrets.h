#pragma once
// The stack's generated secrets: five shared tokens and the encryption key, made once per
// installation and kept from start to start.
//
// Contract:
// - A new secret is 32 bytes from the operating system's generator, written as standard base64
//   with padding (44 characters, the last one `=`). The generator failing ends the process with a
//   line on standard error: there is no weaker fallback, and a stack without secrets cannot run.
// - A stored value is judged trimmed of white space. `KEY_ENCRYPTION_KEY` stays only when it is
//   the canonical base64 of 32 bytes, not the zero-key text and no development placeholder
//   (`is_usable_secret`); the other five stay unless empty, a placeholder or the zero-key text
//   (`keeps_stored_token`, no decoding). Whatever does not stay is generated again.
// - The development placeholders are the defaults of the stack's own development configuration;
//   a stored value equal to one of them is never used, whichever key holds it.

#include "commands/problem.h"
#include "stack/env_file.h"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::stack {

// In the byte order in which they are processed.
inline constexpr std::array<std::string_view, 6> GENERATED_SECRET_KEYS = {
    "AGENT_TOOL_TOKEN", "COMPUTER_TOKEN",   "KEY_ENCRYPTION_KEY",
    "MANAGED_AGENT_TOKEN", "SUPERVISOR_TOKEN", "WORKER_SHARED_SECRET",
};

// Base64 of 32 zero bytes: 43 `A` and `=`.
inline constexpr std::string_view zero_key_text = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The stack's development defaults for the worker shared secret (25 characters), the computer
// token (26) and the supervisor token (28). They must equal what the release's development
// configuration uses; they live here so one edit follows a change there.
inline constexpr std::array<std::string_view, 3> development_placeholder_secrets = {
    "development-worker-secret",
    "development-computer-token",
    "development-supervisor-token",
};

std::string generate_secret();

bool is_usable_secret(std::string_view text);
bool keeps_stored_token(std::string_view text);

// The keep test of `key` for a stored value (trimmed first): `is_usable_secret` for
// KEY_ENCRYPTION_KEY, `keeps_stored_token` for the other keys.
bool stored_secret_stays(std::string_view key, std::string_view stored);

// The stored value, trimmed, when it stays; otherwise a newly generated secret.
std::string keep_or_generate(std::string_view key, const std::optional<std::string>& stored);

// The installation's stored values of the six keys (`.env`, overlaid by the protected copies),
// only the non-empty ones; the settings reader's Problem unchanged. A missing `.env` is no failure.
std::expected<EnvValues, commands::Problem> read_generated_secrets(const std::filesystem::path& root);

// The entries of `settings` (in key order) whose value is not empty and whose key is a managed
// secret name or ZEPHLIN_DESKTOP_HOST_TOKEN: what must never show in diagnostic text.
std::vector<std::pair<std::string, std::string>> secret_entries(const EnvValues& settings);

}  // namespace zephlin::stack
