#pragma once
// The provider credential file: the result of a Google or xAI browser sign-in for one installation.
//
// One `Credentials` record lives in `<root>/.zephlin/model-oauth.json`. A save makes the folder
// private to the user (Windows: a protected access list through PowerShell; POSIX: 0700), takes
// the cross-process lock `<root>/.zephlin/model-oauth.json.lock/owner.lock`, looks at the cancel
// flag once under the lock and replaces the file atomically (0600 on POSIX). A failed save leaves
// the earlier record untouched. Loads take no lock: a reader sees the old record or the new one.
//
// Writers exclude each other across processes: the lock is an exclusive open of `owner.lock`
// (Windows: share mode none; POSIX: an exclusive `flock` on the open file). A second writer retries
// every 25 ms for at most 5 s on the monotonic clock, then fails with the system's text for the
// held lock. The lock folder and the lock file stay in place after release.
//
// Every function blocks (file system, a child process, sleeps): call them from blocking tasks,
// never from the window thread. Failures are the plain texts the sign-in commands show.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/host_system.h"
#include "platform/fs/lock_file.h"
#include "platform/json/writer.h"

namespace zephlin::providers {

// Written compact, keys in this order, the two optional ones left out when absent.
struct Credentials {
    std::uint8_t version = 1;               // `version`, always 1
    std::string session_id;                 // `sessionId`
    std::string provider;                   // `provider`: "google" or "xai"
    std::string client_id;                  // `clientId`
    std::optional<std::string> client_secret;  // `clientSecret` (Google only, when configured)
    std::string access_token;               // `accessToken`
    std::string refresh_token;              // `refreshToken`
    std::uint64_t expires_at = 0;           // `expiresAt`, Unix milliseconds
    std::string scope;                      // `scope`
    std::optional<std::string> quota_project;  // `quotaProject` (Google only)
    std::string proxy_token;                // `proxyToken`

    bool operator==(const Credentials&) const = default;
};

void write_json(json::JsonWriter& writer, const Credentials& record);

// Strict read: keys in any order, unknown keys ignored, a null optional key is absent; a missing
// required key, a repeated key, a wrong JSON type, a version outside 0..255 or a negative or
// fractional `expiresAt` fails with a short lower-case cause.
std::expected<Credentials, std::string> parse_credentials(std::string_view text);

// `<root>/.zephlin/model-oauth.json`.
std::filesystem::path model_oauth_path(const std::filesystem::path& root);

// Test hooks; callers outside tests pass nothing.
struct ModelOAuthOptions {
    // The system whose privacy step runs (Windows: PowerShell; otherwise 0700 on the folder).
    fs::HostSystem host = fs::build_host_system();
    // Where `powershell.exe` is looked up (PATH-style); the system folder when absent
    // (`powershell_search_path`).
    std::optional<std::string> search_path_for_testing;
    // How long a writer waits for the lock.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(5);
};

// The saved record for `provider` ("google" or "xai"). `expiresAt` is not looked at.
// Failures: "The saved provider sign-in is unavailable. Sign in again." (missing or unreadable
// file), "The saved provider sign-in is unreadable. Sign in again." (not a valid record),
// "The saved sign-in does not match this provider. Sign in again." (version not 1, another
// provider, empty `refreshToken` or `proxyToken`).
std::expected<Credentials, std::string> load_model_oauth(const std::filesystem::path& root,
                                                         std::string_view provider);

// Secures the folder, takes the lock, checks `cancel` ("Sign-in was canceled.") and replaces the
// file. Lock failures read "Could not save provider sign-in: " plus the lock's failure.
std::expected<void, std::string> save_model_oauth(const std::filesystem::path& root,
                                                  const Credentials& record,
                                                  const std::atomic<bool>& cancel,
                                                  const ModelOAuthOptions& options = {});

// The held credential lock: the open handle of `owner.lock`. Closing it (destruction) releases it.
class OAuthLock {
public:
    OAuthLock() = default;
    explicit OAuthLock(fs::LockedFile file) : file_(std::move(file)) {}

    bool held() const { return file_.held(); }
    void release() { file_.release(); }

private:
    fs::LockedFile file_;
};

// Takes the lock beside `credential_file` (its name + ".lock", then `owner.lock`). Fails with
// "Invalid credential lock directory." / "Invalid credential lock file." for a link or a wrong kind
// of entry, "Credential lock cannot be redirected." for a redirected one, the system's text when
// the lock stays held for `wait`, and any other I/O error's text at once.
std::expected<OAuthLock, std::string> lock_oauth_dir(
    const std::filesystem::path& credential_file,
    std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace zephlin::providers
