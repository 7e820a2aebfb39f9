#pragma once
// Sealing short secrets at rest with AES-256-GCM under a per-user key kept in a file.
//
// This is the protection of secrets on systems without a per-user data-protection service of
// their own (the Windows branch of the program uses that service instead). The key is 32 random
// bytes from the system's generator in a user-only file (0600, in a 0700 folder); whoever can
// read that file can unseal, so it protects against copies of the sealed files, backups of the
// data folder without the key, and other users, not against the user's own processes.
//
// Sealed form: one standard base64 text (with padding, no line break) of a 12-byte random nonce,
// the ciphertext (as long as the plain bytes) and the 16-byte authentication tag. A text that was
// changed in any byte, or sealed under another key, is refused; nothing is ever half-unsealed.
// `unseal` takes the text exactly (no trimming, no white space inside).
//
// Key file: `load_seal_key` reads exactly 32 bytes; with `create` it makes a missing key (and its
// folder). Creation is race-free across processes: the key is written and synced under a
// temporary name, then hard-linked to the key's name, which fails when another process got there
// first, whose key is then used. A key file of any other size, or a link in its place, is refused
// and never replaced: replacing it would make every secret sealed under it unreadable for good.
// POSIX only; on Windows `load_seal_key` always fails.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zephlin::crypto {

struct SealKey {
    std::array<std::uint8_t, 32> bytes{};
};

inline constexpr std::size_t seal_nonce_size = 12;
inline constexpr std::size_t seal_tag_size = 16;

// Failures: "<path>: <cause>", e.g. "no sealing key" (missing, without `create`),
// "sealing key has 5 bytes, expected 32", "sealing key is not a regular file", system errors.
std::expected<SealKey, std::string> load_seal_key(const std::filesystem::path& key_file, bool create);
// True when a file stands at `key_file` that `load_seal_key` can never read (another size, or no
// regular file): damage, which no retry mends. A missing key and a key out of reach (a system error
// such as no access) are not damage. Always false on Windows.
bool seal_key_is_damaged(const std::filesystem::path& key_file);

std::expected<std::string, std::string> seal(const SealKey& key, std::string_view plain);
// Failures: "sealed text is not base64", "sealed text is too short", "sealed text does not match
// its key".
std::expected<std::string, std::string> unseal(const SealKey& key, std::string_view sealed_text);

}  // namespace zephlin::crypto
