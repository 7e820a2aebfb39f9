#pragma once
// The protected credential cache of an installation, and the settings reader built on it.
//
// Each secret lives sealed in its own file `<root>/.secrets/<NAME>.dpapi`: one base64 text, with
// nothing around it. The sealing is the system's own where there is one:
// - Windows: the data-protection API for the current user, reached through `powershell` with the
//   value on standard input and the result on standard output. Both cross the streams as base64
//   (the value's UTF-8 bytes going in, the unsealed bytes coming out), so no console code page can
//   change a character; the file holds the base64 of the protected bytes.
// - elsewhere: AES-256-GCM under the user's own key file (platform/crypto/seal.h), kept in
//   `<local data>/ai.quorvantis.zephlin.desktop/credential-key/seal.key`.
// A sealed file never holds the secret's bytes. It is written atomically (a temporary file renamed
// over it) and user-only (0600; the `.secrets` folder 0700 on POSIX, on Windows one access rule for
// the user, which its files inherit), so a failed write leaves the previous copy whole. The text is trimmed before unsealing, and the unsealed value is trimmed.
//
// The cache maps (root, name) to the value read or written during the run, so repeated reads and
// writes of an unchanged value seal nothing. Roots compare component by component: repeated and
// trailing separators do not count, letter case does. A missing file and a failure are never
// cached. One mutex serialises every read, write and remove, the sealing child included; a fault
// thrown while it is held marks the cache broken for the rest of the process.
//
// Secret names are the setting names the program uses: letters, digits and `_` only; any other
// name is refused before a path is made of it. `.secrets` must be a plain folder (not a file, a
// link or a junction); it is looked at without following links and created when missing.
//
// Failures are `Problem`s with the sentences the setup window shows; details name the file or
// folder and the cause. Every operation blocks (file system, a child process): call them from
// blocking tasks.
//
// A sealing key that can no longer open what was sealed under it (its file deleted, cut or
// replaced; POSIX only) would fail every read the same way for good. So the first read or write
// that meets it sets aside every sealed file of the root that does not open, into
// `.secrets/unopened-<seconds>`, and a damaged key file beside itself (`seal.key.damaged-<seconds>`),
// and fails once with `sealing_key_lost_sentence` (detail: the key file, its state and that
// folder; `connection` `model`). From then on those secrets read as never saved, so each is set up
// again through its own step, and a new key seals them; nothing is deleted, so restoring the key
// and the set-aside files keeps them.

#include "commands/problem.h"
#include "platform/fs/fs.h"
#include "platform/fs/host_system.h"
#include "stack/env_file.h"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::stack {

// The settings whose values are kept sealed, never left in `.env` by a saved model choice and put
// over the `.env` values by `read_settings`. Compared byte for byte.
inline constexpr std::array<std::string_view, 13> managed_secret_names = {
    "OPENAI_API_KEY",          "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN",  "CHATGPT_OAUTH_TOKEN",
    "OPENAI_COMPATIBLE_CREDENTIAL", "INTELLIGENCE_API_KEY", "QVT_INTELLIGENCE_API_KEY", "COMPUTER_TOKEN",
    "AGENT_TOOL_TOKEN",        "SUPERVISOR_TOKEN",  "MANAGED_AGENT_TOKEN",      "WORKER_SHARED_SECRET",
    "KEY_ENCRYPTION_KEY",
};

inline constexpr std::string_view sealing_key_lost_sentence =
    "Zephlin can no longer open the sign-ins and secrets it saved here, because their key file is missing or "
    "damaged. Set up your AI and the back end again, or restore that key file from a backup to keep them.";

bool is_managed_secret_name(std::string_view name);

// (plain settings, managed secrets): each entry, unchanged, goes to the second map when its name
// is a managed secret name, else to the first.
std::pair<EnvValues, EnvValues> split_managed_secrets(const EnvValues& settings);

// `<root>/.secrets`, and `<root>/.secrets/<name>.dpapi`.
std::filesystem::path secrets_folder_path(const std::filesystem::path& root);
std::filesystem::path sealed_file_path(const std::filesystem::path& root, std::string_view name);

// The folder check: creates `.secrets` (and missing parents, the root included) when missing and
// accepts only a plain folder. "Zephlin could not access the place it keeps your sign-in details."
std::expected<std::filesystem::path, commands::Problem> secrets_dir(const std::filesystem::path& root);

// True when the sealed file exists and is no folder; no lock, no cache, no unsealing.
bool has_cached_secret(const std::filesystem::path& root, std::string_view name);

// `.env` alone; an unreadable file reads as empty.
EnvValues read_env_settings(const std::filesystem::path& env_path, std::span<const std::string_view> keys);

// Runs one data-protection script through `powershell` ("-NoProfile", "-NonInteractive",
// "-Command", script) with `input` on standard input; its standard output (invalid UTF-8
// replaced), untrimmed, or the failure's detail: the start error, or the script's standard error.
std::expected<std::string, std::string> run_dpapi_script(std::string_view script, std::string_view input,
                                                         const std::optional<std::string>& search_path = {});
// Where `powershell` is looked up: `given` when there is one (tests), otherwise only the Windows
// system folder's WindowsPowerShell\v1.0 (`SystemRoot`, else `windir`, then System32), never PATH
// or the current folder, so no other program of that name is handed the user's secrets.
std::expected<std::string, std::string> powershell_search_path(const std::optional<std::string>& given);
// The two scripts, as the program runs them.
std::string_view dpapi_seal_script();
std::string_view dpapi_unseal_script();

struct CredentialCacheOptions {
    // Which sealing runs: the data-protection API through PowerShell on Windows, the key file
    // elsewhere.
    fs::HostSystem host = fs::build_host_system();
    // Where `powershell` is looked up; the system folder when absent (`powershell_search_path`).
    std::optional<std::string> search_path_for_testing;
    // The sealing key file; `<local data>/ai.quorvantis.zephlin.desktop/credential-key/seal.key`
    // when absent.
    std::optional<std::filesystem::path> key_file_for_testing;
    // Runs under the cache lock at the start of every read, write and remove.
    std::function<void()> inside_lock_for_testing;
};

// A change of several secrets still open: see `CredentialCache::stage`.
class StagedSecrets {
private:
    friend class CredentialCache;
    std::filesystem::path root_;
    std::vector<std::pair<std::string, fs::KeptFile>> written_;  // the old sealed file of each
    std::vector<std::string> removals_;
};

// One cache. The program uses one per process (`credential_cache()`); tests make their own.
class CredentialCache {
public:
    explicit CredentialCache(CredentialCacheOptions options = {});
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // The value, or none when the sealed file does not exist.
    std::expected<std::optional<std::string>, commands::Problem> read(const std::filesystem::path& root,
                                                                      std::string_view name);
    // Seals and stores the value exactly as given (no trimming, no blank check).
    std::expected<void, commands::Problem> write(const std::filesystem::path& root, std::string_view name,
                                                 std::string_view value);
    // A file that is already gone is success.
    std::expected<void, commands::Problem> remove(const std::filesystem::path& root, std::string_view name);
    // In key order: a value that is not blank is written (untrimmed), a blank one removes the
    // stored copy. Stops at the first failure; what was done before it stays done.
    std::expected<void, commands::Problem> store(const std::filesystem::path& root, const EnvValues& secrets);
    // `store` in two halves, for a save of several files that must not lose the old secrets before
    // the rest is written: `stage` seals the values that are not blank over the old ones, each old
    // sealed file kept aside, and leaves the blank ones alone; `commit` then removes the blank ones
    // and forgets what was kept, or `roll_back` puts every old sealed file back. A stage that fails
    // has rolled itself back.
    std::expected<StagedSecrets, commands::Problem> stage(const std::filesystem::path& root,
                                                          const EnvValues& secrets);
    std::expected<void, commands::Problem> commit(StagedSecrets& staged);
    void roll_back(StagedSecrets& staged);
    // The listed keys of `.env` (a missing file reads as empty; an unreadable one fails with
    // "Zephlin could not read its settings."), each managed secret among them replaced or added
    // by its sealed copy when that is not blank. Any failure to read a sealed copy fails it all.
    std::expected<EnvValues, commands::Problem> read_settings(const std::filesystem::path& root,
                                                              const std::filesystem::path& env_path,
                                                              std::span<const std::string_view> keys);

    bool broken_for_testing() const;

private:
    using Key = std::pair<std::string, std::string>;

    template <class Fn>
    auto locked(Fn&& fn) -> decltype(fn());

    // `write`, keeping the old sealed file in `kept` when one is given.
    std::expected<void, commands::Problem> write_keeping(const std::filesystem::path& root, std::string_view name,
                                                         std::string_view value, fs::KeptFile* kept);
    // Whether a sealed file of the root failed to open because of the key (missing, damaged, or one
    // that opens none of the root's sealed files), rather than a damaged file or a key out of reach.
    // Never on Windows.
    bool key_cannot_open(const std::filesystem::path& root) const;
    // Sets aside what the key no longer opens; the Problem that says so. Under the lock.
    commands::Problem set_aside_unopenable(const std::filesystem::path& root);
    std::expected<std::string, std::string> seal_value(std::string_view value) const;
    std::expected<std::string, std::string> unseal_text(std::string_view text) const;
    std::filesystem::path key_file() const;

    CredentialCacheOptions options_;
    mutable std::mutex mutex_;
    bool broken_ = false;
    std::map<Key, std::string> values_;
};

// The process-wide cache that the functions below use.
CredentialCache& credential_cache();

std::expected<std::optional<std::string>, commands::Problem> read_cached_secret(const std::filesystem::path& root,
                                                                                std::string_view name);
// The same read, under the name the back end's connection code uses.
std::expected<std::optional<std::string>, commands::Problem> read_saved_secret(const std::filesystem::path& root,
                                                                               std::string_view name);
std::expected<void, commands::Problem> write_cached_secret(const std::filesystem::path& root, std::string_view name,
                                                           std::string_view value);
std::expected<void, commands::Problem> remove_cached_secret(const std::filesystem::path& root, std::string_view name);
std::expected<void, commands::Problem> store_cached_secrets(const std::filesystem::path& root,
                                                            const EnvValues& secrets);
std::expected<EnvValues, commands::Problem> read_settings(const std::filesystem::path& root,
                                                          const std::filesystem::path& env_path,
                                                          std::span<const std::string_view> keys);

}  // namespace zephlin::stack
