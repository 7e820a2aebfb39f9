#pragma once
// What a host operation does once the broker hands it over: folder grants chosen by the owner,
// and listing, reading, writing and running commands inside a granted folder, every file touch in a
// sandbox container (sandbox.h). Each operation ends with exactly one result post.
//
// Checks, in this order where they apply: expiry (read more than 120,000 ms ago, or at or after its
// `expiresAt`), cancel, replay (an operationId is dispatched at most once per instance), the grant
// (known, not revoked, same Bot and actor), the path rules (host_paths.h, through real links), the
// owner's approval, then again stopped, expiry and the grant (`confirm_still_permitted`), since a
// dialog may stay open for long. `cancel` and `stop` skip all of them. The sandbox itself checks
// last that the grant's folder is still the one granted (sandbox.h).
//
// Folders that can never be granted are rebuilt from the environment at each pick: the home folder
// and any folder holding it; a folder in, or holding, one of the protected folders (the installation
// root, the program's own data folders whether or not they are made yet, credential folders under
// the home folder, system folders);
// a filesystem root; and a folder whose canonical path holds ",", "\"", "=" or a control character,
// which the engine's mount option could not carry as one path.
//
// Posted errors are chosen by the failure's kind (and, for the sandbox, by its fault), never by the
// output of the Bot's own command.

#include "host/host_access.h"
#include "host/host_failure.h"
#include "platform/fs/host_system.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::host {

inline constexpr std::uint64_t approval_lifetime_ms = 120000;

struct OperationOutcome {
    std::optional<std::string> result;
    std::optional<GrantSummary> grant;
};
using Outcome = std::expected<OperationOutcome, HostFailure>;

void dispatch_operation(HostAccess& access, const HostHttpClient& client, DesktopOperation operation);

std::expected<HostGrant, HostFailure> check_grant(HostAccess& access, const DesktopOperation& operation);
std::expected<void, HostFailure> check_operation_expiry(const HostAccess& access, const DesktopOperation& operation);
std::expected<void, HostFailure> confirm_still_permitted(HostAccess& access, const DesktopOperation& operation,
                                                         const HostGrant& grant);

// Whether a canonical path is a filesystem root: "/" on POSIX; on Windows a drive root ("C:\\",
// "\\\\?\\C:\\") or a share's root ("\\\\server\\share", "\\\\?\\UNC\\server\\share\\").
bool is_filesystem_root(fs::HostSystem system, std::string_view canonical);

// The folders no grant may touch, from the environment now.
struct ProtectedFolders {
    std::optional<std::filesystem::path> home;  // canonical
    std::vector<std::filesystem::path> folders;
};
ProtectedFolders protected_folders(const HostAccessConfig& config);
std::expected<void, HostFailure> check_grantable_folder(const std::filesystem::path& canonical,
                                                        const ProtectedFolders& protected_list);

Outcome choose_folder(HostAccess& access, const DesktopOperation& operation);
Outcome list_host_folder(HostAccess& access, const DesktopOperation& operation);
Outcome read_host_file(HostAccess& access, const DesktopOperation& operation);
Outcome write_host_file(HostAccess& access, const DesktopOperation& operation);
Outcome run_host_command(HostAccess& access, const DesktopOperation& operation);
Outcome cancel_operations(HostAccess& access, const DesktopOperation& operation);

// The `error` a Bot is shown for a failure.
std::string posted_error_text(const HostFailure& failure);
// The result record of an outcome.
OperationResult operation_result(const std::string& operation_id, const Outcome& outcome);

}  // namespace zephlin::host
