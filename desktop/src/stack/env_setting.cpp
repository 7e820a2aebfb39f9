/*
 * Asks the credential cache for a list of one key and unwraps the map it returns into a single
 * string; the overload without a cache passes the process-wide one.
 */
#include "stack/env_setting.h"

#include "stack/credential_cache.h"

#include <array>

namespace zephlin::stack {

std::expected<std::string, commands::Problem> read_env_setting(CredentialCache& cache,
                                                               const std::filesystem::path& root, std::string_view key) {
    const std::array<std::string_view, 1> keys = {key};
    auto settings = cache.read_settings(root, root / ".env", keys);
    if (!settings) return std::unexpected(settings.error());
    auto found = settings->find(std::string(key));
    // Only a failed read reaches the caller as a Problem.
    return found == settings->end() ? std::string() : found->second;
}

std::expected<std::string, commands::Problem> read_env_setting(const std::filesystem::path& root, std::string_view key) {
    return read_env_setting(credential_cache(), root, key);
}

}  // namespace zephlin::stack
