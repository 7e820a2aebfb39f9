/*
 * Reads, writes and removes per-root secrets that sit sealed on disk, and overlays them on
 * settings read from an env file. Each cache operation passes through one locked section, checks
 * the name, then consults the in-memory map, and only then touches the folder, the key and the
 * sealed file. Sealing and unsealing fork on the configured host: a PowerShell child on Windows, a
 * key file elsewhere. When unsealing fails because of the key, the unopenable files are moved away
 * and the map entries of that root are dropped together. A staged change must end in a commit or a
 * roll back, and the free functions at the end share one process-wide cache.
 */
#include "stack/credential_cache.h"

#include "engine/windows_tools.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/seal.h"
#include "platform/fs/entry_kind.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "platform/text/utf8.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace zephlin::stack {
namespace {

constexpr std::string_view broken_said = "Zephlin could not access its credential cache. Restart Zephlin and try again.";
constexpr std::string_view folder_said = "Zephlin could not access the place it keeps your sign-in details.";
constexpr std::string_view read_said =
    "Zephlin could not read your sign-in details from this computer's protected storage.";
constexpr std::string_view save_said = "Zephlin could not save your sign-in details to this computer's protected storage.";
constexpr std::string_view remove_said = "Zephlin could not remove a saved credential on this computer.";
constexpr std::string_view settings_said = "Zephlin could not read its settings.";
constexpr std::string_view key_lost_said = sealing_key_lost_sentence;
constexpr std::string_view not_plain_cause = "credential directory is not a plain directory";

// A sealed secret is a few kilobytes at most.
constexpr std::uint64_t max_sealed_bytes = 1024 * 1024;
constexpr std::size_t max_script_output = 4 * 1024 * 1024;

// The value goes in as base64 of its UTF-8 bytes and comes out the same way: the console code page
// of a PowerShell child is not ours to choose, and base64 survives every one of them.
constexpr std::string_view seal_script =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$plain = [Console]::In.ReadToEnd()\n"
    "$bytes = [Convert]::FromBase64String($plain)\n"
    "Add-Type -AssemblyName System.Security\n"
    "$sealed = [Security.Cryptography.ProtectedData]::Protect($bytes, $null, 'CurrentUser')\n"
    "[Convert]::ToBase64String($sealed)\n";
// Scope and entropy (`CurrentUser`, `$null`) must stay equal to those in the sealing script, or
// files sealed earlier stop opening. `Stop` turns any error into a failed exit, which is what the
// caller checks; `Add-Type` loads the assembly that holds `ProtectedData`.
constexpr std::string_view unseal_script =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$sealed = [Convert]::FromBase64String([Console]::In.ReadToEnd().Trim())\n"
    "Add-Type -AssemblyName System.Security\n"
    "$bytes = [Security.Cryptography.ProtectedData]::Unprotect($sealed, $null, 'CurrentUser')\n"
    "[Convert]::ToBase64String($bytes)\n";

// `said` is the sentence for the user and `detail` the technical cause. Keep paths and system
// errors in the second one.
commands::Problem problem(std::string_view said, std::string_view detail = {}) {
    return commands::make_problem_with_detail(std::string(said), detail);
}

std::string located(const std::filesystem::path& path, std::string_view cause) {
    return fmt::format("{}: {}", path.string(), cause);
}

// Names become file names: only the characters of setting names, so none can leave the folder.
bool is_secret_name(std::string_view name) {
    // The ranges are spelled out in ASCII, so the locale has no say and bytes of non-ASCII
    // characters are refused. `../x` fails at its first dot and `A-B` at the hyphen.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The refused name can hold any bytes, so it is made valid UTF-8 and quoted as a JSON string
// before it enters a message.
std::string invalid_name_detail(std::string_view name) {
    std::string shown;
    json::append_string(shown, text::to_valid_utf8(name));
    return fmt::format("{} is not a setting name", shown);
}

// One spelling per root: empty components (repeated or trailing separators) and `.` after the
// first component are dropped; everything else, letter case included, counts.
std::string root_key(const std::filesystem::path& root) {
    // Works on the spelling alone and never asks the file system. On POSIX `/srv//app/./x/` gives
    // `/`, `srv`, `app`, `x`, each followed by a zero byte, the same key as `/srv/app/x`. `..` and
    // links are not resolved, so two spellings through them count as two roots.
    std::string key;
    bool first = true;
    for (const auto& part : root) {
        const auto text = part.string();
        // A leading `.` is kept, so `./app` and `app` have different keys.
        if (text.empty() || (!first && text == ".")) continue;
        key += text;
        // The zero byte cannot occur inside a path component, so it marks the borders: `ab/c` and
        // `a/bc` cannot end up with the same key.
        key.push_back('\0');
        first = false;
    }
    return key;
}

std::string trimmed_text(std::string_view text) { return std::string(text::trim_white_space(text)); }

}  // namespace

bool is_managed_secret_name(std::string_view name) {
    return std::find(managed_secret_names.begin(), managed_secret_names.end(), name) != managed_secret_names.end();
}

std::pair<EnvValues, EnvValues> split_managed_secrets(const EnvValues& settings) {
    std::pair<EnvValues, EnvValues> split;
    // Both arms of the conditional are lvalues, so it picks one of the two maps itself, not a
    // copy, and `emplace` fills `split`.
    for (const auto& [key, value] : settings) (is_managed_secret_name(key) ? split.second : split.first).emplace(key, value);
    return split;
}

std::filesystem::path secrets_folder_path(const std::filesystem::path& root) { return root / ".secrets"; }

// Does not check `name`. Callers that take a name from outside must pass it through
// `is_secret_name` first, as the cache operations do, since a separator in it would change the
// folder.
std::filesystem::path sealed_file_path(const std::filesystem::path& root, std::string_view name) {
    return secrets_folder_path(root) / (std::string(name) + ".dpapi");
}

std::expected<std::filesystem::path, commands::Problem> secrets_dir(const std::filesystem::path& root) {
    const auto folder = secrets_folder_path(root);
    // A folder that cannot be inspected is a failure, not a missing one, so nothing is created on
    // a guess.
    auto kind = fs::inspect_entry(folder);
    if (!kind) return std::unexpected(problem(folder_said, located(folder, kind.error())));
    if (*kind == fs::EntryKind::missing) {
        if (auto made = fs::create_private_dir(folder); !made)
            return std::unexpected(problem(folder_said, located(folder, made.error())));
        // `kind` still says missing after the creation, and the check below accepts only a
        // directory, so it has to be read again. This also catches something else having taken the
        // name meanwhile.
        kind = fs::inspect_entry(folder);
        if (!kind) return std::unexpected(problem(folder_said, located(folder, kind.error())));
    }
    // Comes before the permissions are tightened, so that access is never changed on an entry that
    // is not a plain folder.
    if (*kind != fs::EntryKind::directory) return std::unexpected(problem(folder_said, located(folder, not_plain_cause)));
    // A folder found with wider access (made by hand, or restored from a copy) is closed again.
    if (auto closed = fs::restrict_to_user(folder); !closed)
        return std::unexpected(problem(folder_said, located(folder, closed.error())));
    return folder;
}

// Says only that a file is there, not that it can be opened. An invalid name or a failed status
// check counts as no secret.
bool has_cached_secret(const std::filesystem::path& root, std::string_view name) {
    if (!is_secret_name(name)) return false;
    std::error_code error;
    const auto status = std::filesystem::status(sealed_file_path(root, name), error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

EnvValues read_env_settings(const std::filesystem::path& env_path, std::span<const std::string_view> keys) {
    return try_read_env_file(env_path, keys);
}

std::string_view dpapi_seal_script() { return seal_script; }
std::string_view dpapi_unseal_script() { return unseal_script; }

std::expected<std::string, std::string> powershell_search_path(const std::optional<std::string>& given) {
    if (given) return *given;
    auto folder = engine::windows_tool_folder(engine::WindowsHost::current(), "powershell");
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Taken as UTF-8 rather than through `string()`, whose narrow encoding on Windows could not
    // hold every folder name. The copy only changes the character type from `char8_t` to `char`.
    const std::u8string text = folder->u8string();
    return std::string(text.begin(), text.end());
}

std::expected<std::string, std::string> run_dpapi_script(std::string_view script, std::string_view input,
                                                         const std::optional<std::string>& search_path) {
    auto search = powershell_search_path(search_path);
    if (!search) return std::unexpected(std::move(search.error()));
    process::Command command;
    // Only the script is on the command line. The input goes through standard input, because a
    // process's arguments can be seen by other programs.
    command.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
    command.stdin_bytes = std::string(input);
    command.search_path = std::move(*search);
    command.out_cap = max_script_output;
    command.err_cap = 64 * 1024;
    auto ran = process::run(command);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!ran->status.success()) {
        auto err = text::to_valid_utf8(ran->err);
        // A child can fail without writing anything, so a blank error text is replaced by its exit
        // status; otherwise the detail would be empty.
        if (text::is_blank(err)) return std::unexpected("powershell ended with " + process::describe_exit_status(ran->status));
        return std::unexpected(std::move(err));
    }
    return text::to_valid_utf8(ran->out);
}

CredentialCache::CredentialCache(CredentialCacheOptions options) : options_(std::move(options)) {}

// `fn` must return an `expected` whose error is a `Problem`. The mutex is not recursive, so `fn`
// must not call `read`, `write`, `remove` or `roll_back`; it would lock itself out. Failures that
// `fn` returns leave the cache usable; only an exception marks it broken.
template <class Fn>
auto CredentialCache::locked(Fn&& fn) -> decltype(fn()) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(problem(broken_said));
    try {
        // Inside the `try`, so a hook that throws takes the same path as a fault in the real work.
        if (options_.inside_lock_for_testing) options_.inside_lock_for_testing();
        return fn();
    } catch (...) {
        // Whatever the map holds now may be half-updated; nothing here trusts it again.
        broken_ = true;
        return std::unexpected(problem(broken_said));
    }
}

bool CredentialCache::broken_for_testing() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

std::filesystem::path CredentialCache::key_file() const {
    if (options_.key_file_for_testing) return *options_.key_file_for_testing;
    auto base = fs::local_app_data_folder(fs::build_host_system());
    // An empty path means there is no local data folder. Sealing, unsealing and `key_cannot_open`
    // test for it before they use the path.
    if (!base) return {};
    return *base / "ai.quorvantis.zephlin.desktop" / "credential-key" / "seal.key";
}

// Asked only after an unsealing has failed. True leads to files being moved away, so each doubtful
// case answers false and leaves them in place.
bool CredentialCache::key_cannot_open(const std::filesystem::path& root) const {
    if (options_.host == fs::HostSystem::windows) return false;
    const auto path = key_file();
    if (path.empty()) return false;
    std::error_code error;
    // The link itself is examined, so a key path that is a link with a lost target is not taken
    // for a missing key.
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) return true;
    if (crypto::seal_key_is_damaged(path)) return true;
    auto key = crypto::load_seal_key(path, false);
    // The key is there and not damaged but cannot be loaded, for example for lack of access. That
    // says nothing about whether it fits, so the files stay.
    if (!key) return false;
    // A key that opens none of the root's sealed files is not the one they were sealed with; when
    // one opens, it is the file that was damaged, not the key.
    for (const auto& entry : std::filesystem::directory_iterator(secrets_folder_path(root), error)) {
        if (entry.path().extension() != ".dpapi") continue;
        auto bytes = fs::read_file(entry.path(), max_sealed_bytes);
        // One file that opens proves the key. With three sealed files of which one is cut short,
        // the first good one met ends the search with false.
        if (bytes && crypto::unseal(*key, text::trim_white_space(*bytes))) return false;
    }
    return true;
}

commands::Problem CredentialCache::set_aside_unopenable(const std::filesystem::path& root) {
    const auto key_path = key_file();
    // Whole seconds since the epoch, taken once, so both names of one incident match: at
    // 1700000000 they are `seal.key.damaged-1700000000` and `unopened-1700000000`.
    const auto stamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::error_code error;
    std::string state;
    // `state` ends up in the detail and is settled here, before the key is loaded again. After a
    // successful rename the key path is empty, and that later load finds no key.
    if (crypto::seal_key_is_damaged(key_path)) {
        // Kept, never deleted; out of the way so that a new key can be made.
        const std::filesystem::path kept = key_path.string() + ".damaged-" + stamp;
        std::filesystem::rename(key_path, kept, error);
        state = error ? "damaged" : "damaged, kept as " + kept.filename().string();
    } else if (!std::filesystem::exists(std::filesystem::symlink_status(key_path, error))) {
        state = "missing";
    } else {
        state = "it does not open what was sealed with it";
    }

    // Every sealed file of the root that this key does not open goes, so no later read meets it again.
    auto key = crypto::load_seal_key(key_path, false);
    const auto folder = secrets_folder_path(root);
    const auto aside = folder / ("unopened-" + stamp);
    bool moved = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Folders are skipped, which leaves earlier `unopened-` folders as they are.
        if (!entry.is_regular_file(error) || entry.path().extension() != ".dpapi") continue;
        auto bytes = fs::read_file(entry.path(), max_sealed_bytes);
        // A file that cannot be read stays, since nothing is known about its content, and so does
        // one that opens. With no key loaded the second test drops out, and every readable sealed
        // file is moved.
        if (!bytes || (key && crypto::unseal(*key, text::trim_white_space(*bytes)))) continue;
        // The folder is made when the first file needs it, so a run with nothing to move leaves no
        // empty folder. If it cannot be made, the remaining files stay where they are.
        if (!moved && !fs::create_private_dir(aside)) break;
        std::error_code renamed;
        std::filesystem::rename(entry.path(), aside / entry.path().filename(), renamed);
        // Set only by a rename that worked, so the detail names the folder only when something is
        // in it.
        moved = moved || !renamed;
    }
    const auto spelling = root_key(root);
    // Entries that still open go as well and are read again from disk. If the others stayed,
    // `read` would keep returning secrets whose files are gone, and `write` of the same value
    // would return early without sealing it under a new key.
    std::erase_if(values_, [&spelling](const auto& item) { return item.first.first == spelling; });

    std::string detail = located(key_path, state);
    if (moved) detail += "; the sealed files it could not open are in " + aside.string();
    auto lost = problem(key_lost_said, detail);
    lost.connection = commands::ProblemConnection::model;
    return lost;
}

std::expected<std::string, std::string> CredentialCache::seal_value(std::string_view value) const {
    if (options_.host == fs::HostSystem::windows) {
        // The script decodes its input from base64, so the raw value is encoded first.
        auto out = run_dpapi_script(seal_script, crypto::base64_encode(value), options_.search_path_for_testing);
        if (!out) return std::unexpected(std::move(out.error()));
        // The script's output ends in a line break, which must not become part of the sealed text.
        auto sealed = trimmed_text(*out);
        // Whatever goes into the file must be something the unsealing can read back.
        if (sealed.empty() || !crypto::base64_decode(sealed)) return std::unexpected(std::string("the sealed value did not come back as base64"));
        return sealed;
    }
    const auto path = key_file();
    if (path.empty()) return std::unexpected(std::string("no local data folder for the sealing key"));
    // Sealing may create a missing key file; the other loads pass false. A new key made while
    // reading could open none of the existing files and would hide that the old one is lost.
    auto key = crypto::load_seal_key(path, true);
    if (!key) return std::unexpected(std::move(key.error()));
    return crypto::seal(*key, value);
}

std::expected<std::string, std::string> CredentialCache::unseal_text(std::string_view text) const {
    if (options_.host == fs::HostSystem::windows) {
        // Passed on untrimmed because the script trims its own input. The key file branch below
        // has to trim for itself.
        auto out = run_dpapi_script(unseal_script, text, options_.search_path_for_testing);
        if (!out) return std::unexpected(std::move(out.error()));
        auto bytes = crypto::base64_decode(text::trim_white_space(*out));
        if (!bytes) return std::unexpected(std::string("the unsealed value did not come back as base64"));
        return std::string(bytes->begin(), bytes->end());
    }
    const auto path = key_file();
    if (path.empty()) return std::unexpected(std::string("no local data folder for the sealing key"));
    auto key = crypto::load_seal_key(path, false);
    if (!key) return std::unexpected(std::move(key.error()));
    return crypto::unseal(*key, text::trim_white_space(text));
}

std::expected<std::optional<std::string>, commands::Problem> CredentialCache::read(const std::filesystem::path& root,
                                                                                   std::string_view name) {
    using Result = std::expected<std::optional<std::string>, commands::Problem>;
    return locked([&]() -> Result {
        if (!is_secret_name(name)) return std::unexpected(problem(read_said, invalid_name_detail(name)));
        Key key{root_key(root), std::string(name)};
        // A hit returns before the folder is looked at, so a sealed file changed or deleted by
        // another program during the run is not noticed for a cached name.
        if (auto found = values_.find(key); found != values_.end()) return std::optional<std::string>(found->second);

        // Called for its check and its effects; the path is built separately below.
        if (auto folder = secrets_dir(root); !folder) return std::unexpected(std::move(folder.error()));
        const auto path = sealed_file_path(root, name);
        auto bytes = fs::read_file(path, max_sealed_bytes);
        if (!bytes) {
            // Nothing is cached for an absent file, so a secret that appears later is found by the
            // next read.
            if (bytes.error().kind == fs::ReadErrorKind::not_found) return std::optional<std::string>();
            return std::unexpected(problem(read_said, located(path, bytes.error().message)));
        }
        auto value = unseal_text(*bytes);
        if (!value) {
            // The first failure with a lost key moves the file away, and the next read of that
            // name then takes the not-found path above.
            if (key_cannot_open(root)) return std::unexpected(set_aside_unopenable(root));
            return std::unexpected(problem(read_said, located(path, value.error())));
        }
        auto kept = trimmed_text(*value);
        values_[key] = kept;
        return std::optional<std::string>(std::move(kept));
    });
}

std::expected<void, commands::Problem> CredentialCache::write(const std::filesystem::path& root, std::string_view name,
                                                              std::string_view value) {
    return write_keeping(root, name, value, nullptr);
}

std::expected<void, commands::Problem> CredentialCache::write_keeping(const std::filesystem::path& root,
                                                                      std::string_view name, std::string_view value,
                                                                      fs::KeptFile* kept) {
    using Result = std::expected<void, commands::Problem>;
    return locked([&]() -> Result {
        if (!is_secret_name(name)) return std::unexpected(problem(save_said, invalid_name_detail(name)));
        Key key{root_key(root), std::string(name)};
        if (auto found = values_.find(key); found != values_.end()) {
            // An unchanged value returns before anything is sealed, and `kept` is left as the
            // caller made it because no file is replaced.
            if (found->second == value) return {};
            // The old entry goes before the first step that can fail. After a failed write the
            // next read then goes to disk instead of trusting memory.
            values_.erase(found);
        }
        // Sealing comes before the folder and the file are touched, so a failure here leaves the
        // stored copy as it was.
        auto sealed = seal_value(value);
        if (!sealed) {
            // A damaged key refuses every seal; what it sealed before is set aside with it.
            if (options_.host != fs::HostSystem::windows && crypto::seal_key_is_damaged(key_file()))
                return std::unexpected(set_aside_unopenable(root));
            return std::unexpected(problem(save_said, sealed.error()));
        }
        if (auto folder = secrets_dir(root); !folder) return std::unexpected(std::move(folder.error()));
        const auto path = sealed_file_path(root, name);
        // The old file has to be kept before the atomic write replaces it; afterwards there would
        // be nothing left to put back.
        if (kept) {
            auto keeping = fs::keep_file(path);
            if (!keeping) return std::unexpected(problem(save_said, located(path, keeping.error())));
            *kept = std::move(*keeping);
        }
        // Replaced whole and user-only: a failed write leaves the previous copy readable.
        fs::WriteOptions write_options;
        write_options.private_permissions = true;
        if (auto written = fs::write_file_atomic(path, *sealed, write_options); !written)
            return std::unexpected(problem(save_said, located(path, written.error())));
        // Cached only once the file is in place, so the map never holds a value whose write
        // failed.
        values_[key] = std::string(value);
        return {};
    });
}

std::expected<void, commands::Problem> CredentialCache::remove(const std::filesystem::path& root, std::string_view name) {
    using Result = std::expected<void, commands::Problem>;
    return locked([&]() -> Result {
        if (!is_secret_name(name)) return std::unexpected(problem(remove_said, invalid_name_detail(name)));
        // Dropped even if the deletion below fails; the next read then shows what is really on
        // disk.
        values_.erase(Key{root_key(root), std::string(name)});
        if (auto folder = secrets_dir(root); !folder) return std::unexpected(std::move(folder.error()));
        const auto path = sealed_file_path(root, name);
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return std::unexpected(problem(remove_said, located(path, fs::os_error_text(error))));
        return {};
    });
}

std::expected<void, commands::Problem> CredentialCache::store(const std::filesystem::path& root,
                                                              const EnvValues& secrets) {
    // Each entry takes the lock for itself, so operations from other threads can run between two
    // entries.
    for (const auto& [name, value] : secrets) {
        auto done = text::is_blank(value) ? remove(root, name) : write(root, name, value);
        if (!done) return done;
    }
    return {};
}

std::expected<StagedSecrets, commands::Problem> CredentialCache::stage(const std::filesystem::path& root,
                                                                       const EnvValues& secrets) {
    StagedSecrets staged;
    staged.root_ = root;
    for (const auto& [name, value] : secrets) {
        if (text::is_blank(value)) {
            // Blank values are only noted here. Their files stay until `commit`, so a roll back
            // has nothing to restore for them.
            staged.removals_.push_back(name);
            continue;
        }
        fs::KeptFile kept;
        auto written = write_keeping(root, name, value, &kept);
        // Recorded before the result is checked: a write can fail after the old file was already
        // kept, and that entry must be rolled back too.
        staged.written_.emplace_back(name, std::move(kept));
        if (!written) {
            // `write_keeping` has released the lock by now, which `roll_back` needs to take it.
            roll_back(staged);
            return std::unexpected(std::move(written.error()));
        }
    }
    return staged;
}

std::expected<void, commands::Problem> CredentialCache::commit(StagedSecrets& staged) {
    // From here on the new values are final. If a removal below fails, a roll back can no longer
    // bring the replaced files back, but `removals_` is still filled, and names already removed
    // count as success when `commit` is called again.
    for (auto& [name, kept] : staged.written_) kept.drop();
    staged.written_.clear();
    for (const auto& name : staged.removals_) {
        if (auto removed = remove(staged.root_, name); !removed) return removed;
    }
    staged.removals_.clear();
    return {};
}

void CredentialCache::roll_back(StagedSecrets& staged) {
    // Takes the mutex directly instead of going through `locked`, so the old files are put back
    // even when the cache has been marked broken.
    std::lock_guard lock(mutex_);
    for (auto& [name, kept] : staged.written_) {
        // The cache would otherwise keep the value that is no longer on disk.
        values_.erase(Key{root_key(staged.root_), name});
        // There is no result to return, so a failure is written to standard error and the loop
        // goes on with the other files.
        if (auto back = kept.put_back(); !back)
            std::fprintf(stderr, "[credentials] could not put back %s: %s\n", name.c_str(), back.error().c_str());
    }
    staged.written_.clear();
    staged.removals_.clear();
}

std::expected<EnvValues, commands::Problem> CredentialCache::read_settings(
    const std::filesystem::path& root, const std::filesystem::path& env_path, std::span<const std::string_view> keys) {
    // Unlike `read_env_settings`, this reports an unreadable file, so it is not mistaken for empty
    // settings.
    auto values = read_env_file(env_path, keys);
    if (!values) return std::unexpected(problem(settings_said, located(env_path, values.error().message)));
    for (const auto key : keys) {
        if (!is_managed_secret_name(key)) continue;
        auto sealed = read(root, key);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        // An absent or blank sealed copy leaves the env file's value alone. With
        // `COMPUTER_TOKEN=a` in the file and `b` sealed the result is `b`; with nothing sealed it
        // stays `a`.
        if (*sealed && !text::is_blank(**sealed)) (*values)[std::string(key)] = std::move(**sealed);
    }
    return std::move(*values);
}

CredentialCache& credential_cache() {
    // Built on the first call, which the language makes safe across threads. The callers share its
    // map, its lock and its broken state, so one fault closes the cache to all of them until the
    // process restarts.
    static CredentialCache cache;
    return cache;
}

std::expected<std::optional<std::string>, commands::Problem> read_cached_secret(const std::filesystem::path& root,
                                                                                std::string_view name) {
    return credential_cache().read(root, name);
}

std::expected<std::optional<std::string>, commands::Problem> read_saved_secret(const std::filesystem::path& root,
                                                                               std::string_view name) {
    return credential_cache().read(root, name);
}

std::expected<void, commands::Problem> write_cached_secret(const std::filesystem::path& root, std::string_view name,
                                                           std::string_view value) {
    return credential_cache().write(root, name, value);
}

std::expected<void, commands::Problem> remove_cached_secret(const std::filesystem::path& root, std::string_view name) {
    return credential_cache().remove(root, name);
}

std::expected<void, commands::Problem> store_cached_secrets(const std::filesystem::path& root,
                                                            const EnvValues& secrets) {
    return credential_cache().store(root, secrets);
}

std::expected<EnvValues, commands::Problem> read_settings(const std::filesystem::path& root,
                                                          const std::filesystem::path& env_path,
                                                          std::span<const std::string_view> keys) {
    return credential_cache().read_settings(root, env_path, keys);
}

}  // namespace zephlin::stack
