/*
 * Decides whether a stored secret can be kept and makes a new one when it cannot.
 * `keep_or_generate` passes the stored text to `stored_secret_stays`, which trims it and picks the
 * strict test for the encryption key or the loose one for tokens. Nothing here writes a result
 * back; the caller has to store a generated value, or the next call makes a different one.
 */
#include "stack/secrets.h"

#include "platform/crypto/crypto.h"
#include "platform/fs/paths.h"
#include "stack/credential_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zephlin::stack {
namespace {

bool is_placeholder(std::string_view text) {
    return std::find(development_placeholder_secrets.begin(), development_placeholder_secrets.end(), text) !=
           development_placeholder_secrets.end();
}

}  // namespace

std::string generate_secret() {
    auto bytes = crypto::random_bytes(32);
    if (!bytes) {
        // A predictable secret would be worse than none; nothing can start without one.
        std::fprintf(stderr, "[stack] the system's random generator failed: %s\n", bytes.error().c_str());
        std::abort();
    }
    return crypto::base64_encode(*bytes);
}

bool is_usable_secret(std::string_view text) {
    // The zero key decodes to 32 bytes and would pass the size test below, so it is refused by its
    // text.
    if (is_placeholder(text) || text == zero_key_text) return false;
    auto decoded = crypto::base64_decode(text);
    // Secrets of 31 and 33 bytes also encode to 44 characters, so the decoded size is what counts.
    return decoded && decoded->size() == 32;
}

bool keeps_stored_token(std::string_view text) {
    return !text.empty() && !is_placeholder(text) && text != zero_key_text;
}

bool stored_secret_stays(std::string_view key, std::string_view stored) {
    const auto value = fs::trim_folder_text(stored);
    return key == "KEY_ENCRYPTION_KEY" ? is_usable_secret(value) : keeps_stored_token(value);
}

std::string keep_or_generate(std::string_view key, const std::optional<std::string>& stored) {
    if (stored && stored_secret_stays(key, *stored)) return std::string(fs::trim_folder_text(*stored));
    return generate_secret();
}

std::expected<EnvValues, commands::Problem> read_generated_secrets(const std::filesystem::path& root) {
    return read_settings(root, root / ".env", GENERATED_SECRET_KEYS);
}

std::vector<std::pair<std::string, std::string>> secret_entries(const EnvValues& settings) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, value] : settings) {
        if (value.empty()) continue;
        if (is_managed_secret_name(key) || key == "ZEPHLIN_DESKTOP_HOST_TOKEN") entries.emplace_back(key, value);
    }
    return entries;
}

}  // namespace zephlin::stack
