#include "providers/model_oauth.h"

#include "engine/command_output.h"
#include "platform/fs/entry_kind.h"
#include "platform/fs/fs.h"
#include "platform/fs/lock_file.h"
#include "platform/json/reader.h"
#include "platform/process/process.h"
#include "stack/credential_cache.h"
#include "stack/env_file.h"

#include <fmt/core.h>

#include <system_error>

namespace zephlin::providers {
namespace {

constexpr std::string_view unavailable_text = "The saved provider sign-in is unavailable. Sign in again.";
constexpr std::string_view unreadable_text = "The saved provider sign-in is unreadable. Sign in again.";
constexpr std::string_view mismatch_text = "The saved sign-in does not match this provider. Sign in again.";
constexpr std::string_view not_plain_text = "The provider credential directory must be a plain directory.";
constexpr std::string_view redirected_folder_text = "The provider credential directory cannot be redirected.";
constexpr std::string_view private_failure_text =
    "Zephlin could not make the provider sign-in private to your Windows account. ";
constexpr std::string_view lock_failure_prefix = "Could not save provider sign-in: ";
constexpr std::string_view canceled_text = "Sign-in was canceled.";
constexpr std::string_view invalid_lock_dir_text = "Invalid credential lock directory.";
constexpr std::string_view invalid_lock_file_text = "Invalid credential lock file.";
constexpr std::string_view redirected_lock_text = "Credential lock cannot be redirected.";

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::uint64_t max_credentials_bytes = 1024 * 1024;

// Gives the folder one access rule: the current user, full control, inherited by everything in it.
constexpr std::string_view private_folder_script =
    "$ErrorActionPreference='Stop'; $sid=[System.Security.Principal.WindowsIdentity]::GetCurrent().User; "
    "$acl=New-Object System.Security.AccessControl.DirectorySecurity; $acl.SetOwner($sid); "
    "$acl.SetAccessRuleProtection($true,$false); "
    "$rule=New-Object System.Security.AccessControl.FileSystemAccessRule($sid,'FullControl',"
    "'ContainerInherit,ObjectInherit','None','Allow'); $acl.AddAccessRule($rule); "
    "Set-Acl -LiteralPath $env:ZEPHLIN_OAUTH_DIRECTORY -AclObject $acl";

std::expected<void, std::string> make_folder_private(const std::filesystem::path& folder,
                                                     const ModelOAuthOptions& options) {
    if (options.host != fs::HostSystem::windows) {
        std::error_code error;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     error);
        if (error) return std::unexpected(fs::os_error_text(error));
        return {};
    }
    auto search = stack::powershell_search_path(options.search_path_for_testing);
    if (!search) return std::unexpected(std::string(private_failure_text) + search.error());
    process::Command command;
    // On Windows a name without extension is looked up as powershell.exe.
    command.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(private_folder_script)};
    command.environment.set["ZEPHLIN_OAUTH_DIRECTORY"] = folder.string();
    // A module path of the user's could load code into the child that secures the folder.
    command.environment.remove.push_back("PSModulePath");
    command.search_path = std::move(*search);
    command.out_cap = 64 * 1024;
    command.err_cap = 64 * 1024;
    auto ran = process::run(command);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (!ran->status.success())
        return std::unexpected(std::string(private_failure_text) + engine::clean_command_output(ran->err));
    return {};
}

}  // namespace

void write_json(json::JsonWriter& writer, const Credentials& record) {
    writer.begin_object();
    writer.field("version", record.version);
    writer.field("sessionId", record.session_id);
    writer.field("provider", record.provider);
    writer.field("clientId", record.client_id);
    writer.field_if("clientSecret", record.client_secret);
    writer.field("accessToken", record.access_token);
    writer.field("refreshToken", record.refresh_token);
    writer.field("expiresAt", record.expires_at);
    writer.field("scope", record.scope);
    writer.field_if("quotaProject", record.quota_project);
    writer.field("proxyToken", record.proxy_token);
    writer.end_object();
}

std::expected<Credentials, std::string> parse_credentials(std::string_view text) {
    static const auto shape = json::record_shape<Credentials>(
        "Credentials", json::UnknownKeys::skip, json::required("version", &Credentials::version),
        json::required("sessionId", &Credentials::session_id), json::required("provider", &Credentials::provider),
        json::required("clientId", &Credentials::client_id),
        json::optional("clientSecret", &Credentials::client_secret),
        json::required("accessToken", &Credentials::access_token),
        json::required("refreshToken", &Credentials::refresh_token),
        json::required("expiresAt", &Credentials::expires_at), json::required("scope", &Credentials::scope),
        json::optional("quotaProject", &Credentials::quota_project),
        json::required("proxyToken", &Credentials::proxy_token));
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(std::move(value.error()));
    // The file holds an object; the toolkit's array form is no record of ours.
    if (!value->is_object()) return std::unexpected(json::invalid_type(*value, shape.expectation()));
    return shape.read(*value);
}

std::filesystem::path model_oauth_path(const std::filesystem::path& root) {
    return root / ".zephlin" / "model-oauth.json";
}

std::expected<Credentials, std::string> load_model_oauth(const std::filesystem::path& root,
                                                         std::string_view provider) {
    auto bytes = fs::read_file(model_oauth_path(root), max_credentials_bytes);
    if (!bytes) return std::unexpected(std::string(unavailable_text));
    auto record = parse_credentials(*bytes);
    if (!record) return std::unexpected(std::string(unreadable_text));
    if (record->version != 1 || record->provider != provider || record->refresh_token.empty() ||
        record->proxy_token.empty())
        return std::unexpected(std::string(mismatch_text));
    return std::move(*record);
}

std::expected<void, std::string> save_model_oauth(const std::filesystem::path& root, const Credentials& record,
                                                  const std::atomic<bool>& cancel,
                                                  const ModelOAuthOptions& options) {
    const auto file = model_oauth_path(root);
    const auto folder = file.parent_path();

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fs::os_error_text(error));
    auto kind = fs::inspect_entry(folder);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == fs::EntryKind::redirected) return std::unexpected(std::string(redirected_folder_text));
    if (*kind != fs::EntryKind::directory) return std::unexpected(std::string(not_plain_text));

    if (auto made = make_folder_private(folder, options); !made) return std::unexpected(std::move(made.error()));

    auto lock = lock_oauth_dir(file, options.lock_wait);
    if (!lock) return std::unexpected(std::string(lock_failure_prefix) + lock.error());
    // Read once, under the lock: a cancel that came while we waited writes nothing.
    if (cancel.load()) return std::unexpected(std::string(canceled_text));
    auto written = stack::write_file_atomically(file, json::to_json_text(record));
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

std::expected<OAuthLock, std::string> lock_oauth_dir(const std::filesystem::path& credential_file,
                                                     std::chrono::milliseconds wait) {
    auto lock_folder = credential_file;
    lock_folder += ".lock";

    std::error_code error;
    std::filesystem::create_directory(lock_folder, error);
    if (error) {
        // An existing entry of any kind is looked at below; only a real failure stops here.
        if (error != std::errc::file_exists) return std::unexpected(fs::os_error_text(error));
    }
    auto kind = fs::inspect_entry(lock_folder);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == fs::EntryKind::redirected) return std::unexpected(std::string(redirected_lock_text));
    if (*kind != fs::EntryKind::directory) return std::unexpected(std::string(invalid_lock_dir_text));

    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto file = fs::lock_file(lock_folder / "owner.lock", deadline);
    if (!file) {
        switch (file.error().kind) {
            case fs::LockFailure::not_a_file: return std::unexpected(std::string(invalid_lock_file_text));
            case fs::LockFailure::redirected: return std::unexpected(std::string(redirected_lock_text));
            case fs::LockFailure::system: break;
        }
        return std::unexpected(std::move(file.error().message));
    }
    return OAuthLock(std::move(*file));
}

}  // namespace zephlin::providers
