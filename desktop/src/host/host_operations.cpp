/*
 * Carries out what a Bot asks of this computer: choosing a folder, listing, reading, writing,
 * running a command, and cancelling or stopping such work. dispatch_operation is the way in; it
 * refuses expired, cancelled and repeated operations, runs the matching handler and posts its
 * outcome. choose_folder turns the user's pick into a grant, and the handlers for files and
 * commands start by looking that grant up, reach paths through a hold on its root and do the work
 * as a shell command in the sandbox. Writes and commands also ask the approver, and permission is
 * confirmed again before the container starts. Grants, started and cancelled ids and running
 * containers are shared between operations and read or changed under state_lock, which is released
 * while the user is asked or a container runs.
 */
#include "host/host_operations.h"

#include "host/host_paths.h"
#include "host/sandbox.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/host_system.h"
#include "platform/fs/paths.h"
#include "platform/text/utf8.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>


namespace zephlin::host {
namespace {

constexpr fs::HostSystem this_system = fs::build_host_system();

// Refused is the one kind whose own text can reach the Bot, through posted_error_text, so word
// these texts for that reader. Changing a word can also change which fixed text is posted.
HostFailure refused(std::string_view text) { return {HostFailureKind::Refused, std::string(text)}; }

// The start of the new file's name that a write renames over its target.
constexpr std::string_view write_temp_prefix = ".zephlin-write-";
// Posted as "The requested path is outside the approved folder."; the file's name goes to the
// diagnostic line only.
constexpr std::string_view linked_from_outside_text = "A file in the approved folder is linked from outside it: ";

std::string new_grant_id() {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Process 4120 at 1700000000000000000 ns gives "host-grant-4120-1700000000000000000". A clock
    // set before 1970 gives a negative count, written as 0 so that no second minus sign gets into
    // the id.
    return "host-grant-" + std::to_string(host_process_id()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

// The last name of a folder, for the Bot to show; "Selected folder" when there is none to show.
std::string display_name(const std::filesystem::path& folder) {
    const auto name = host_path_text(folder.filename());
    // A filesystem root has no last name, and a name that is not valid UTF-8 could not go into the
    // posted result as text; both get the fixed words.
    if (name.empty() || !text::is_valid_utf8(name)) return "Selected folder";
    return name;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The characters the engine's `--mount` option would read as the end of a path or of an option.
bool unsafe_for_mount(std::string_view path) {
    // Read as unsigned: the bytes of a non-ASCII UTF-8 name are 0x80 and above, and as negative
    // chars they would pass for control characters in the test against 0x20.
    for (unsigned char c : path)
        if (c == ',' || c == '"' || c == '=' || c < 0x20 || c == 0x7F) return true;
    return false;
}

// The cause of a failure is dropped, since the callers treat a path that cannot be resolved as one
// that is not there.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
    auto canonical = canonical_host_path(path);
    if (!canonical) return std::nullopt;
    return *canonical;
}

// The canonical form of a folder that need not exist yet: its nearest existing folder made
// canonical, with the names below it joined on as they are. A folder made later at that place has
// this path, so a protected folder still to be made is protected from the start.
std::optional<std::filesystem::path> canonical_even_if_missing(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    // Climbs one name at a time until a folder resolves. The path is normalized first, because a
    // ".." left in it would make a step to the parent go to the wrong folder.
    for (auto at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
        if (auto canonical = canonical_or_none(at)) {
            // The names were gathered from the innermost outwards, so they go back on in reverse.
            // If only /data exists of /data/app/store, missing holds "store", "app", and the
            // result is /data/app/store.
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) *canonical /= *name;
            return canonical;
        }
        // A root is its own parent, so without this the loop would not end when even the root
        // fails to resolve.
        if (at == at.parent_path()) break;
        // A path that ends in a separator has an empty last name; its parent is the same folder
        // without the separator, so nothing is missing yet.
        if (!at.filename().empty()) missing.push_back(at.filename());
    }
    return std::nullopt;
}

// A variable that is set but empty counts as unset. An empty HOME therefore falls through to
// USERPROFILE, and no protected path is built on an empty base.
std::optional<std::string> env_value(const char* name) {
    auto value = fs::read_process_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

// ---- checks -------------------------------------------------------------------------------------------

std::expected<void, HostFailure> check_operation_expiry(const HostAccess& access, const DesktopOperation& operation) {
    // The age on the steady clock: a system clock set back would otherwise keep an approval valid.
    const auto steady = access.steady_clock();
    // A steady reading at or before the time of receipt counts as age 0 instead of going below
    // zero. No lock is taken in this check, because dispatch_operation calls it with state_lock
    // held.
    const auto age = steady > operation.received_at_steady_ms ? steady - operation.received_at_steady_ms : 0;
    // Either limit ends the approval, and their edges differ: an age of exactly
    // approval_lifetime_ms still passes, while a clock that has just reached expires_at is already
    // too late.
    if (age > approval_lifetime_ms || (operation.expires_at && access.clock() >= *operation.expires_at))
        return std::unexpected(refused("Host operation approval expired."));
    return {};
}

// Returns a copy, so the caller can go on using the grant after the lock is released. The copy
// does not show a later revocation, which is why confirm_still_permitted looks the grant up again.
std::expected<HostGrant, HostFailure> check_grant(HostAccess& access, const DesktopOperation& operation) {
    if (!operation.grant_id) return std::unexpected(refused("Host operation missing grant id."));
    std::lock_guard lock(access.state_lock);
    auto found = access.state.grants.find(*operation.grant_id);
    if (found == access.state.grants.end()) return std::unexpected(refused("Host grant is unknown on this device."));
    const auto& grant = found->second;
    if (grant.revoked) return std::unexpected(refused("Host grant was revoked."));
    // Knowing a grant id is not enough: both the Bot and the actor must be those the folder was
    // granted to.
    if (grant.bot_id != operation.bot_id || grant.actor_id != operation.actor_id)
        return std::unexpected(refused("Host grant is bound to a different Bot or actor."));
    return grant;
}

// The last question before a container starts. Path checks and above all the user's answer take
// time, and meanwhile the operation may have been cancelled, have expired or have lost its grant,
// so the checks made at the start are repeated here against the shared state.
std::expected<void, HostFailure> confirm_still_permitted(HostAccess& access, const DesktopOperation& operation,
                                                         const HostGrant& grant) {
    {
        std::lock_guard lock(access.state_lock);
        if (access.state.stopped || access.state.canceled.contains(operation.operation_id))
            return std::unexpected(refused("Host access was stopped before execution."));
    }
    if (auto fresh = check_operation_expiry(access, operation); !fresh) return fresh;
    std::lock_guard lock(access.state_lock);
    // Looked up by id in the shared map; the grant passed in is the caller's copy and may still
    // say it is not revoked.
    auto found = access.state.grants.find(grant.grant_id);
    if (found == access.state.grants.end() || found->second.revoked || found->second.bot_id != operation.bot_id ||
        found->second.actor_id != operation.actor_id)
        return std::unexpected(refused("Host grant was revoked before execution."));
    return {};
}

bool is_filesystem_root(fs::HostSystem system, std::string_view canonical) {
    // Outside Windows a root is one or more slashes and nothing else: "/" and "//" are roots,
    // "/home" and the empty text are not.
    if (system != fs::HostSystem::windows) return !canonical.empty() && canonical.find_first_not_of('/') == std::string_view::npos;
    auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    auto rest_is_separators = [&](std::string_view rest) {
        for (char c : rest)
            if (!is_separator(c)) return false;
        return true;
    };
    // "\\?\UNC\server\share" and "\\server\share": a share and nothing below it.
    auto share_root = [&](std::string_view share) {
        // Takes the text after the leading separators. "server\share\" splits into "server" and
        // "share" with one separator left over, so it is a root; "server\share\docs" has a name
        // left over and is not.
        const auto server_end = share.find_first_of("\\/");
        if (server_end == std::string_view::npos || server_end == 0) return false;
        auto name = share.substr(server_end + 1);
        const auto name_end = name.find_first_of("\\/");
        if (name_end == 0) return false;
        return name_end == std::string_view::npos || rest_is_separators(name.substr(name_end));
    };
    std::string_view path = canonical;
    // Must be tested before the plain share form, which also starts with two separators: there "?"
    // would be taken for the server and "UNC" for the share, and "\\?\UNC\server\share" would not
    // be seen as a root. Without "UNC\" the rest falls through to the drive test.
    if (path.starts_with("\\\\?\\")) {
        path.remove_prefix(4);
        if (path.starts_with("UNC\\")) return share_root(path.substr(4));
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        return share_root(path.substr(2));
    }
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    // "C:" and "C:\" are roots, "C:\Users" is not. A path with neither a drive nor a share is not
    // a root either.
    return drive && rest_is_separators(path.substr(2));
}

// Gathers the folders that must not be granted from the configuration, the home folder and the
// environment. Paths are resolved or joined onto a resolved base, because they are compared with a
// canonical folder and an unresolved link would not match it. An entry listed twice does no harm.
ProtectedFolders protected_folders(const HostAccessConfig& config) {
    ProtectedFolders list;
    std::optional<std::string> home_text = env_value("HOME");
    if (!home_text) home_text = env_value("USERPROFILE");
    // If neither variable gives a folder that resolves, home stays empty and the entries below it
    // are left out, as is the test against the home in check_grantable_folder.
    if (home_text) list.home = canonical_or_none(path_from_host_text(*home_text));
    // A folder that does not resolve is dropped here, so the fixed lists below can name places
    // that exist on some systems only. add_data_folder keeps such a folder.
    auto add_canonical = [&](const std::filesystem::path& path) {
        if (auto canonical = canonical_or_none(path)) list.folders.push_back(*canonical);
    };
    // The program's own data, made or still to be made: the remembered approvals must never be
    // handed to a Bot to rewrite, nor the folder they will be written in.
    auto add_data_folder = [&](const std::filesystem::path& path) {
        if (auto canonical = canonical_even_if_missing(path)) list.folders.push_back(*canonical);
    };
    for (const auto& folder : config.folders) add_canonical(folder);
    for (const auto& folder : config.data_folders) add_data_folder(folder);
    if (list.home) {
        // Added on every system and without asking whether they exist, so a credential folder made
        // after the grant was already on the list when the grant was checked.
        static constexpr std::string_view under_home[] = {
            ".ssh", ".gnupg", ".aws", ".config/gcloud", ".config/gh", ".local/share/keyrings", ".claude", ".codex",
            ".cargo/credentials", ".cargo/credentials.toml", ".netrc", ".git-credentials", ".npmrc", ".docker",
            ".kube", "Library/Application Support/Zephlin", "Library/Application Support/Google/Chrome",
            "Library/Application Support/BraveSoftware", "Library/Application Support/Firefox", "Library/Keychains",
            "AppData/Roaming/Zephlin", "AppData/Roaming/GitHub CLI", "AppData/Local/Google/Chrome",
            "AppData/Local/BraveSoftware", "AppData/Roaming/Mozilla/Firefox",
            "AppData/Roaming/Microsoft/Windows/PowerShell"};
        for (auto relative : under_home) list.folders.push_back(join_onto_canonical(*list.home, relative));
        // With an empty identifier the joined path would be the whole of .config or .local/share,
        // and not one program's folder in it.
        if (!config.app_identifier.empty() && this_system == fs::HostSystem::linux) {
            // Both spellings of the per-user folders, whatever XDG_CONFIG_HOME and XDG_DATA_HOME say now.
            list.folders.push_back(join_onto_canonical(*list.home, ".config/" + config.app_identifier));
            list.folders.push_back(join_onto_canonical(*list.home, ".local/share/" + config.app_identifier));
        }
    }
    if (!config.app_identifier.empty()) {
        // Follows the folders these variables name now, which may lie outside the home:
        // XDG_DATA_HOME=/data with the identifier "app" protects /data/app, made or not.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "LOCALAPPDATA"}) {
            if (auto base = env_value(name)) add_data_folder(path_from_host_text(*base) / config.app_identifier);
        }
    }
    // Places missing on this system are dropped by add_canonical. On macOS /etc is a link into
    // /private, so two of these entries resolve to the same folder.
    for (const char* system : {"/System", "/Library", "/Applications", "/private/etc", "/etc", "/var/run"})
        add_canonical(system);
    for (const char* name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData"}) {
        if (auto value = env_value(name)) add_canonical(path_from_host_text(*value));
    }
    // Covers a roaming folder that has been moved away from AppData/Roaming below the home, where
    // the list above looks for it.
    if (auto app_data = env_value("AppData")) add_canonical(path_from_host_text(*app_data) / "GitHub CLI");
    return list;
}

std::expected<void, HostFailure> check_grantable_folder(const std::filesystem::path& canonical,
                                                        const ProtectedFolders& protected_list) {
    const auto refusal = refused("That folder cannot be granted to a Bot.");
    // The folder is later mounted by its path, so one whose name holds such a character, as
    // "/work/a,b" does, is refused here and not when the first container starts.
    if (unsafe_for_mount(host_path_text(canonical))) return std::unexpected(refusal);
    // The home is tested in one direction, the list below in both. Putting the home into that list
    // would refuse folders above it as well as those below it.
    if (protected_list.home && is_inside_folder_any_case(canonical, *protected_list.home))
        return std::unexpected(refusal);
    for (const auto& folder : protected_list.folders) {
        // Tested both ways round: with /etc protected, neither /etc/ssl, which lies in it, nor a
        // folder that contains /etc can be granted.
        if (is_inside_folder_any_case(canonical, folder) || is_inside_folder_any_case(folder, canonical))
            return std::unexpected(refusal);
    }
    return {};
}

// ---- the operations -----------------------------------------------------------------------------------

Outcome choose_folder(HostAccess& access, const DesktopOperation& operation) {
    if (!access.approver) return std::unexpected(HostFailure{HostFailureKind::NotConfigured, "no approver"});
    auto picked = access.approver->ask_folder_access(FolderAccessRequest{
        .bot_id = operation.bot_id, .actor_id = operation.actor_id, .bot_name = operation.bot_name});
    if (!picked) return std::unexpected(picked.error());
    // Resolved before anything is judged, so a picked link to /etc is checked as the folder it
    // leads to, and that folder becomes the root of the grant.
    auto folder = canonical_host_path(*picked);
    if (!folder) return std::unexpected(folder.error());
    if (is_filesystem_root(this_system, host_path_text(*folder)))
        return std::unexpected(refused("The filesystem root cannot be granted."));
    if (auto grantable = check_grantable_folder(*folder, protected_folders(access.config)); !grantable)
        return std::unexpected(grantable.error());
    // The checks in dispatch_operation were made before the user was asked, so expiry, stop and
    // cancel are looked at again. confirm_still_permitted cannot do it here, as it needs a stored
    // grant and there is none yet.
    if (auto fresh = check_operation_expiry(access, operation); !fresh) return std::unexpected(fresh.error());
    {
        std::lock_guard lock(access.state_lock);
        if (access.state.stopped || access.state.canceled.contains(operation.operation_id))
            return std::unexpected(refused("Host operation was canceled before the folder was granted."));
    }
    HostGrant grant{.grant_id = new_grant_id(),
                    .bot_id = operation.bot_id,
                    .actor_id = operation.actor_id,
                    .root = *folder,
                    .bot_name = operation.bot_name,
                    .revoked = false};
    // Made before the grant is moved into the map, while its id can still be read. The Bot is told
    // the folder's last name, not its full path.
    GrantSummary summary{.grant_id = grant.grant_id, .display_name = display_name(*folder), .writable = false};
    {
        std::lock_guard lock(access.state_lock);
        access.state.grants.insert_or_assign(grant.grant_id, std::move(grant));
    }
    return OperationOutcome{.result = std::nullopt, .grant = std::move(summary)};
}

namespace {

enum class PlaceKind { folder, file };

// An existing place of the grant, looked at through the hold on its root without following links,
// checked to be a folder or a file, once the operation is still permitted; then the read-only
// command on it, in a container started from the same hold.
Outcome read_only_on_place(HostAccess& access, const DesktopOperation& operation, const HostGrant& grant,
                           std::string_view relative, PlaceKind kind, const std::string& command_before,
                           const std::string& command_after) {
    if (auto checked = check_relative_path(this_system, relative); !checked) return std::unexpected(checked.error());
    auto root = hold_grant_root(grant.root);
    if (!root) return std::unexpected(root.error());
    auto found = place_below_root(*root, relative);
    if (!found) return std::unexpected(found.error());
    if (kind == PlaceKind::folder && *found != fs::BeneathKind::directory)
        return std::unexpected(refused("Host path is not a directory."));
    if (kind == PlaceKind::file && *found != fs::BeneathKind::file)
        return std::unexpected(refused("Host path is not a file."));
    // Comes after the path checks, so a cancel or a revocation that arrives during them still
    // prevents the container.
    if (auto permitted = confirm_still_permitted(access, operation, grant); !permitted)
        return std::unexpected(permitted.error());
    // command_before and command_after go into the shell as they are and must be fixed text. The
    // path comes from the operation, so it goes through shell_quote. The false makes the run
    // read-only.
    auto output = run_in_sandbox(access, operation.operation_id, grant, *root, false,
                                 command_before + shell_quote(sandbox_path(this_system, relative)) + command_after, {});
    if (!output) return std::unexpected(output.error());
    return OperationOutcome{.result = std::move(*output)};
}

}  // namespace

// Without a relative path the root itself is listed. find leaves out the folder itself and what
// lies deeper than one level, and prints one name per line. Sorting comes before the cut, so a
// folder of 500 names gives the first 200 in sorted order.
Outcome list_host_folder(HostAccess& access, const DesktopOperation& operation) {
    auto grant = check_grant(access, operation);
    if (!grant) return std::unexpected(grant.error());
    return read_only_on_place(access, operation, *grant, operation.relative_path.value_or("."), PlaceKind::folder,
                              "find ",
                              // The one-time check file of the run (see sandbox.h) is the program's, not the folder's.
                              " -maxdepth 1 -mindepth 1 ! -name '" + std::string(grant_check_prefix) +
                                  "*' -printf '%f\\n' | sort | head -200");
}

Outcome read_host_file(HostAccess& access, const DesktopOperation& operation) {
    auto grant = check_grant(access, operation);
    if (!grant) return std::unexpected(grant.error());
    // Unlike a listing, which falls back to the root, a read has no file to fall back to.
    if (!operation.relative_path) return std::unexpected(refused("Host read missing a relative path."));
    return read_only_on_place(access, operation, *grant, *operation.relative_path, PlaceKind::file, "cat -- ", "");
}

// What can be refused without the user is refused before the question is asked. The shell steps
// are chained, so a failed backup or copy stops the write; a failure removes the temporary file
// and exits with 1, and the target keeps its old content until the final mv. The -T makes mv fail
// on a target that is a folder instead of moving the new file into it.
Outcome write_host_file(HostAccess& access, const DesktopOperation& operation) {
    auto grant = check_grant(access, operation);
    if (!grant) return std::unexpected(grant.error());
    if (!operation.relative_path) return std::unexpected(refused("Host write missing a relative path."));
    if (!operation.content) return std::unexpected(refused("Host write missing content."));
    const auto& relative = *operation.relative_path;
    if (auto checked = check_relative_path(this_system, relative); !checked) return std::unexpected(checked.error());
    auto root = hold_grant_root(grant->root);
    if (!root) return std::unexpected(root.error());
    const auto names = relative_names(this_system, relative);
    // A path that names just the root leaves no file name. The subtraction below also needs at
    // least one name, or it would wrap around.
    if (names.empty()) return std::unexpected(refused(write_escaped_text));
    // The folder the file goes in, reached below the hold without a link.
    const auto parent_names = std::span(names).first(names.size() - 1);
    // For "a/b/c.txt" this looks at a/b; for "c.txt" the list is empty and the root itself is
    // meant. The folder must already exist, as a write does not create it.
    auto parent = place_below_root(*root, parent_names);
    if (!parent) return std::unexpected(parent.error());
    if (*parent != fs::BeneathKind::directory) return std::unexpected(refused(path_unavailable_text));
    // A failure of the question counts as nothing there.
    if (auto target = fs::kind_beneath(*root, names); target && *target == fs::BeneathKind::link)
        return std::unexpected(refused("Host write target escaped through a link."));
    if (!access.approver) return std::unexpected(HostFailure{HostFailureKind::NotConfigured, "no approver"});
    // The question shows the Bot's name as stored with the grant, not the one this operation
    // carries.
    if (auto approved = access.approver->ask_file_change(FileChangeRequest{.bot_id = operation.bot_id,
                                                                           .bot_name = grant->bot_name,
                                                                           .root = grant->root,
                                                                           .relative_path = relative,
                                                                           .content = *operation.content});
        !approved)
        return std::unexpected(approved.error());
    if (auto permitted = confirm_still_permitted(access, operation, *grant); !permitted)
        return std::unexpected(permitted.error());
    // A name no earlier backup has, so two overwrites within one second both keep their contents.
    auto backup_name = free_backup_name(*root, relative, std::chrono::system_clock::now());
    if (!backup_name) return std::unexpected(backup_name.error());
    // Makes the temporary name hard to meet by chance, since cat would overwrite a file that
    // already had it. Without a random number the write stops before anything is changed.
    auto number = crypto::random_u64();
    if (!number) return std::unexpected(HostFailure{HostFailureKind::File, "no randomness: " + number.error()});
    const std::string backup_folder = std::string(sandbox_root) + "/" + std::string(backup_folder_name);
    const std::string backup_path = backup_folder + "/" + *backup_name;
    const auto target = shell_quote(sandbox_path(this_system, relative));
    std::string parent_path(sandbox_root);
    for (const auto& name : parent_names) parent_path += "/" + text::to_valid_utf8(name);
    // The number is padded to 16 hex digits, so 255 ends the name in "00000000000000ff". The file
    // lies in the target's own folder because mv replaces a name in one step only within one file
    // system.
    const auto temp = shell_quote(parent_path + "/" + std::string(write_temp_prefix) + fmt::format("{:016x}", *number));
    // The new content goes to a new file beside the target, renamed over its name: a file linked
    // from elsewhere keeps its old content there. The new file starts as a copy of the old one, so it
    // keeps the old file's permission bits.
    auto written = run_in_sandbox(access, operation.operation_id, *grant, *root, true,
                                  "mkdir -p -- " + shell_quote(backup_folder) + " && if [ -e " + target +
                                      " ]; then cp -- " + target + " " + shell_quote(backup_path) + " && cp -- " +
                                      target + " " + temp + "; fi && cat > " + temp + " && mv -f -T -- " + temp + " " +
                                      target + " || { rm -f -- " + temp + "; exit 1; }",
                                  *operation.content);
    if (!written) return std::unexpected(written.error());
    // The shell decides whether there was an old file and does not report it back, hence the "if";
    // the name is given in both cases.
    return OperationOutcome{.result = "Wrote file. Backup, if the file existed, is " + std::string(backup_folder_name) +
                                      "/" + *backup_name};
}

// The command follows the cd on a line of its own, so the "|| exit 1" belongs to the cd alone. The
// command text is not quoted, as it is itself the program the shell is to run.
Outcome run_host_command(HostAccess& access, const DesktopOperation& operation) {
    auto grant = check_grant(access, operation);
    if (!grant) return std::unexpected(grant.error());
    if (!operation.command) return std::unexpected(refused("Host command missing command text."));
    if (text::is_blank(*operation.command)) return std::unexpected(refused("Host command was empty."));
    std::string working(sandbox_root);
    std::optional<fs::HeldFolder> root;
    if (operation.relative_path && !text::is_blank(*operation.relative_path)) {
        if (auto checked = check_relative_path(this_system, *operation.relative_path); !checked)
            return std::unexpected(checked.error());
        auto held = hold_grant_root(grant->root);
        if (!held) return std::unexpected(held.error());
        // Asks whether the place can be reached, not whether it is a folder. A path that names a
        // file passes here and ends at the cd.
        if (auto found = place_below_root(*held, *operation.relative_path); !found)
            return std::unexpected(found.error());
        working = sandbox_path(this_system, *operation.relative_path);
        // Kept for the run, so the container starts from the same hold the path was checked
        // through.
        root = std::move(*held);
    }
    // "never" ends here without a question. "allow" does not skip the approver: it is passed on as
    // allowed_by_policy, and other values arrive there as false.
    if (operation.command_policy == "never")
        return std::unexpected(refused("Commands on this computer are set to never run."));
    // A command that does not ask to write gets a read-only mount.
    const bool writable = operation.writable.value_or(false);
    if (!access.approver) return std::unexpected(HostFailure{HostFailureKind::NotConfigured, "no approver"});
    if (auto approved = access.approver->ask_command_approval(
            CommandApprovalRequest{.bot_id = operation.bot_id,
                                   .bot_name = grant->bot_name,
                                   .root = grant->root,
                                   .command = *operation.command,
                                   .relative_path = operation.relative_path,
                                   .writable = writable,
                                   .allowed_by_policy = operation.command_policy == "allow"});
        !approved)
        return std::unexpected(approved.error());
    if (auto permitted = confirm_still_permitted(access, operation, *grant); !permitted)
        return std::unexpected(permitted.error());
    // No path was given, so nothing had to be checked before the question and the root is first
    // held now.
    if (!root) {
        auto held = hold_grant_root(grant->root);
        if (!held) return std::unexpected(held.error());
        root = std::move(*held);
    }
    // A writable mount would let the command write a file that also has a name outside the grant,
    // through the name inside it.
    if (writable) {
        auto linked = fs::file_linked_from_outside(*root);
        // A search that fails refuses the command; it does not count as finding no linked file.
        if (!linked) return std::unexpected(HostFailure{HostFailureKind::File, "could not look for linked files: " + linked.error()});
        if (*linked) return std::unexpected(refused(std::string(linked_from_outside_text) + text::to_valid_utf8(**linked)));
    }
    // The working folder or nothing: a failed cd ends the shell before the command's first statement.
    auto ran = run_in_sandbox(access, operation.operation_id, *grant, *root, writable,
                              "cd -- " + shell_quote(working) + " || exit 1\n" + *operation.command, {});
    if (!ran) return std::unexpected(ran.error());
    return OperationOutcome{.result = std::move(*ran)};
}

// Marks the work as cancelled, revokes grants and then removes the containers that match. The
// actor "*" stands for everyone. A cancel that names no target applies to its own operation id.
Outcome cancel_operations(HostAccess& access, const DesktopOperation& operation) {
    const auto& target = operation.target_operation_id ? *operation.target_operation_id : operation.operation_id;
    const bool everyone = operation.actor_id == "*";
    const bool stop = operation.kind == OperationKind::stop;
    std::vector<SandboxContainer> matched;
    {
        std::lock_guard lock(access.state_lock);
        auto& state = access.state;
        // Recorded even when no such operation is known yet. One that arrives later is refused by
        // dispatch_operation, and one still waiting for the user is stopped by
        // confirm_still_permitted.
        state.canceled.insert(target);
        if (operation.grant_id) {
            auto found = state.grants.find(*operation.grant_id);
            if (found != state.grants.end() && (everyone || found->second.actor_id == operation.actor_id))
                found->second.revoked = true;
        }
        // A stop revokes all grants of the actor, not just a named one, so later operations need a
        // newly granted folder.
        if (stop) {
            for (auto& [id, grant] : state.grants)
                if (everyone || grant.actor_id == operation.actor_id) grant.revoked = true;
        }
        for (const auto& [key, container] : state.containers) {
            const bool own = everyone || container.actor_id == operation.actor_id;
            // A grant id only reaches containers of the asking actor: one actor's cancel must not end
            // another's work by naming its grant.
            const bool by_grant = own && operation.grant_id && container.grant_id == operation.grant_id;
            if ((stop && own) || by_grant || container.operation_id == target) matched.push_back(container);
        }
    }
    // Containers are removed without the lock, so other operations need not wait for it. matched
    // holds copies because the map may change in the meantime.
    for (const auto& container : matched) {
        // The first failure ends the call before the erase below, so the matched entries are left
        // in the map for a later cancel to find.
        if (auto removed = remove_host_container(access, container.name); !removed)
            return std::unexpected(removed.error());
    }
    std::lock_guard lock(access.state_lock);
    for (const auto& container : matched) access.state.containers.erase(container.operation_id);
    return OperationOutcome{};
}

// ---- dispatch and post --------------------------------------------------------------------------------

std::string posted_error_text(const HostFailure& failure) {
    switch (failure.kind) {
        case HostFailureKind::NotConfigured: return "Local host access is not configured.";
        case HostFailureKind::Sandbox:
            if (failure.fault == SandboxFault::timed_out) return "The host operation timed out and was stopped.";
            if (failure.fault == SandboxFault::output_limit)
                return "The host operation produced too much output and was stopped.";
            // A failed command, an engine fault and a fault of none share this text, so the Bot
            // does not learn the exit code or the engine's message from it.
            return "The local sandbox could not complete the operation.";
        case HostFailureKind::Connection: return "The desktop lost its host access connection.";
        case HostFailureKind::Refused:
            // The refusal is sorted by phrases in its text, and the first match wins. "The
            // filesystem root cannot be granted." is posted as "That folder cannot be granted to a
            // Bot.", while "Host grant was revoked." matches none and is posted unchanged.
            // Rewording a refusal elsewhere can move it to another case.
            if (contains(failure.text, "approved folder")) return "The requested path is outside the approved folder.";
            if (contains(failure.text, "unavailable")) return "The requested path is unavailable.";
            if (contains(failure.text, "cannot be granted")) return "That folder cannot be granted to a Bot.";
            return failure.text;
        case HostFailureKind::File: return "The local file operation failed.";
    }
    // Reached only if kind holds a value outside the enumeration.
    return failure.text;
}

OperationResult operation_result(const std::string& operation_id, const Outcome& outcome) {
    if (outcome) return {.operation_id = operation_id, .ok = true, .result = outcome->result, .grant = outcome->grant};
    return {.operation_id = operation_id, .ok = false, .error = posted_error_text(outcome.error())};
}

void dispatch_operation(HostAccess& access, const HostHttpClient& client, DesktopOperation operation) {
    Outcome outcome = OperationOutcome{};
    // Cancel and stop skip the expiry and replay checks, so a late or repeated one still takes
    // effect.
    if (operation.kind == OperationKind::cancel || operation.kind == OperationKind::stop) {
        outcome = cancel_operations(access, operation);
    } else {
        std::optional<HostFailure> refusal;
        {
            // The three tests and the insert share one lock, so of two arrivals with the same id
            // just one can start. insert reports false in second when the id was already there. An
            // expired or cancelled operation is refused before its id is recorded as started.
            std::lock_guard lock(access.state_lock);
            if (auto fresh = check_operation_expiry(access, operation); !fresh) {
                refusal = fresh.error();
            } else if (access.state.canceled.contains(operation.operation_id)) {
                refusal = refused("Host operation was canceled.");
            } else if (!access.state.started.insert(operation.operation_id).second) {
                refusal = refused("Host operation replay was refused.");
            }
        }
        // Runs after the lock is released, because the handlers take state_lock themselves.
        if (refusal) {
            outcome = std::unexpected(*refusal);
        } else {
            switch (operation.kind) {
                case OperationKind::choose_folder: outcome = choose_folder(access, operation); break;
                case OperationKind::list_files: outcome = list_host_folder(access, operation); break;
                case OperationKind::read_file: outcome = read_host_file(access, operation); break;
                case OperationKind::write_file: outcome = write_host_file(access, operation); break;
                case OperationKind::run_command: outcome = run_host_command(access, operation); break;
                // Already handled above; listed so that the switch names every kind.
                case OperationKind::cancel:
                case OperationKind::stop: break;
            }
        }
    }
    // The precise cause goes to this line, while the posted result carries the text chosen by
    // posted_error_text.
    if (!outcome) write_host_line("host access operation " + operation.operation_id + " failed: " + outcome.error().text);
    // A result that cannot be posted is written to the diagnostic line and not sent again here;
    // what the operation did stays done.
    if (auto sent = send_operation_result(access.config, client, operation_result(operation.operation_id, outcome)); !sent)
        write_host_line("host access broker could not post result: " + sent.error());
}

}  // namespace zephlin::host
