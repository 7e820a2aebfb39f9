/*
 * Gathers the values fixed at compile time into one BuildSettings object that all callers share.
 * Each macro the build leaves undefined gets a fallback here, built_in copies the macros into a
 * fresh object, and build_settings keeps the result in a function-local static. With
 * ZEPHLIN_ROAD_SETTINGS defined, from_road_file lays values from a JSON file over that object
 * before it is stored. The first call to build_settings does this work, so later changes to the
 * environment or the file have no effect.
 */
#include "commands/build_settings.h"

#ifdef ZEPHLIN_ROAD_SETTINGS
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#endif

// The code's own values, for each setting a build does not give.
#ifndef ZEPHLIN_TELEMETRY_INTAKE_URL
#define ZEPHLIN_TELEMETRY_INTAKE_URL "https://telemetry.quorvantis.ai/ingest"
#endif
#ifndef ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL
#define ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL "https://github.com"
#endif
#ifndef ZEPHLIN_CODE_HOST_URL
#define ZEPHLIN_CODE_HOST_URL "https://code.quorvantis.ai"
#endif
#ifndef ZEPHLIN_CODE_HOST_API_URL
#define ZEPHLIN_CODE_HOST_API_URL "https://api.code.quorvantis.ai"
#endif
#ifndef ZEPHLIN_RELEASE_REPOSITORY
#define ZEPHLIN_RELEASE_REPOSITORY "quorvantis/zephlin"
#endif
#ifndef ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES
// Must be a string literal, unlike the numeric settings below, because setting_number parses it.
#define ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES ""
#endif
#ifndef ZEPHLIN_UPDATER_INSECURE_TRANSPORT
#define ZEPHLIN_UPDATER_INSECURE_TRANSPORT 0
#endif
#ifndef ZEPHLIN_BUILD_YEAR
// The date and time settings go into int fields, so they must be integers. Give them without a
// leading zero: 08 and 09 are not valid C++ literals, and build_description pads them anyway.
#define ZEPHLIN_BUILD_YEAR 2026
#endif
#ifndef ZEPHLIN_BUILD_MONTH
#define ZEPHLIN_BUILD_MONTH 11
#endif
#ifndef ZEPHLIN_BUILD_DAY
#define ZEPHLIN_BUILD_DAY 7
#endif
#ifndef ZEPHLIN_BUILD_HOUR
#define ZEPHLIN_BUILD_HOUR 7
#endif
#ifndef ZEPHLIN_BUILD_MINUTE
#define ZEPHLIN_BUILD_MINUTE 46
#endif
#ifndef ZEPHLIN_BUILD_COMMIT
#define ZEPHLIN_BUILD_COMMIT "ba75ee2a"
#endif
// Settings with no value of the code's own: empty unless the build gives them.
#ifndef ZEPHLIN_COMPOSE_X86_64_SHA256
#define ZEPHLIN_COMPOSE_X86_64_SHA256 ""
#endif
#ifndef ZEPHLIN_COMPOSE_AARCH64_SHA256
#define ZEPHLIN_COMPOSE_AARCH64_SHA256 ""
#endif
#ifndef ZEPHLIN_PODMAN_AMD64_SHA256
#define ZEPHLIN_PODMAN_AMD64_SHA256 ""
#endif
#ifndef ZEPHLIN_PODMAN_ARM64_SHA256
#define ZEPHLIN_PODMAN_ARM64_SHA256 ""
#endif
#ifndef ZEPHLIN_CLI_RUNTIME_SHA256
#define ZEPHLIN_CLI_RUNTIME_SHA256 ""
#endif
#ifndef ZEPHLIN_CLI_SCRIPT_SHA256
#define ZEPHLIN_CLI_SCRIPT_SHA256 ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_ACCOUNTS_HOST
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_ACCOUNTS_HOST ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_TOKEN_HOST
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_TOKEN_HOST ""
#endif
#ifndef ZEPHLIN_GOOGLE_MODEL_OAUTH_SCOPE_HOST
#define ZEPHLIN_GOOGLE_MODEL_OAUTH_SCOPE_HOST ""
#endif
#ifndef ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID
#define ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID ""
#endif
#ifndef ZEPHLIN_XAI_MODEL_OAUTH_AUTH_HOST
#define ZEPHLIN_XAI_MODEL_OAUTH_AUTH_HOST ""
#endif
#ifndef ZEPHLIN_XAI_MODEL_OAUTH_ACCOUNTS_HOST
#define ZEPHLIN_XAI_MODEL_OAUTH_ACCOUNTS_HOST ""
#endif
#ifndef ZEPHLIN_CLAUDE_TOKEN_PREFIX
#define ZEPHLIN_CLAUDE_TOKEN_PREFIX ""
#endif
#ifndef ZEPHLIN_CLAUDE_AUTHORIZE_HOST
#define ZEPHLIN_CLAUDE_AUTHORIZE_HOST ""
#endif
#ifndef ZEPHLIN_CHATGPT_AUTHORIZE_HOST
#define ZEPHLIN_CHATGPT_AUTHORIZE_HOST ""
#endif
#ifndef ZEPHLIN_UPDATER_ENDPOINTS
#define ZEPHLIN_UPDATER_ENDPOINTS ""
#endif
#ifndef ZEPHLIN_UPDATER_PUBKEY
#define ZEPHLIN_UPDATER_PUBKEY ""
#endif

namespace zephlin::commands {
namespace {

// The digits of a setting given as text; 0 for anything else.
constexpr std::uint64_t setting_number(const char* text) {
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        // One character outside 0 to 9 throws away the digits already read, so "12k", "-5" and "
        // 7" all give 0.
        if (*text < '0' || *text > '9') return 0;
        // Shifts the earlier digits one place left and adds the new one: "42" gives 4, then 4 * 10
        // + 2 = 42.
        value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    return value;
}

// Pairs each macro with its field by hand. A new setting needs a field in the header, a fallback
// above and a line here; without this line the field silently keeps its initial value, whatever
// the build gives.
BuildSettings built_in() {
    BuildSettings s;
    s.telemetry_intake_url = ZEPHLIN_TELEMETRY_INTAKE_URL;
    s.engine_download_base_url = ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL;
    s.compose_x86_64_sha256 = ZEPHLIN_COMPOSE_X86_64_SHA256;
    s.compose_aarch64_sha256 = ZEPHLIN_COMPOSE_AARCH64_SHA256;
    s.podman_amd64_sha256 = ZEPHLIN_PODMAN_AMD64_SHA256;
    s.podman_arm64_sha256 = ZEPHLIN_PODMAN_ARM64_SHA256;
    s.code_host_url = ZEPHLIN_CODE_HOST_URL;
    s.code_host_api_url = ZEPHLIN_CODE_HOST_API_URL;
    s.release_repository = ZEPHLIN_RELEASE_REPOSITORY;
    s.cli_runtime_sha256 = ZEPHLIN_CLI_RUNTIME_SHA256;
    s.cli_script_sha256 = ZEPHLIN_CLI_SCRIPT_SHA256;
    s.google_client_id = ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID;
    s.google_client_secret = ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET;
    s.google_quota_project = ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT;
    s.google_accounts_host = ZEPHLIN_GOOGLE_MODEL_OAUTH_ACCOUNTS_HOST;
    s.google_token_host = ZEPHLIN_GOOGLE_MODEL_OAUTH_TOKEN_HOST;
    s.google_scope_host = ZEPHLIN_GOOGLE_MODEL_OAUTH_SCOPE_HOST;
    s.xai_client_id = ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID;
    s.xai_auth_host = ZEPHLIN_XAI_MODEL_OAUTH_AUTH_HOST;
    s.xai_accounts_host = ZEPHLIN_XAI_MODEL_OAUTH_ACCOUNTS_HOST;
    s.claude_token_prefix = ZEPHLIN_CLAUDE_TOKEN_PREFIX;
    s.claude_authorize_host = ZEPHLIN_CLAUDE_AUTHORIZE_HOST;
    s.chatgpt_authorize_host = ZEPHLIN_CHATGPT_AUTHORIZE_HOST;
    s.updater_endpoints = ZEPHLIN_UPDATER_ENDPOINTS;
    s.updater_pubkey = ZEPHLIN_UPDATER_PUBKEY;
    // Any non-zero integer switches this on, not just 1.
    s.updater_insecure_transport = ZEPHLIN_UPDATER_INSECURE_TRANSPORT != 0;
    s.updater_max_download_bytes = setting_number(ZEPHLIN_UPDATER_MAX_DOWNLOAD_BYTES);
    s.build_year = ZEPHLIN_BUILD_YEAR;
    s.build_month = ZEPHLIN_BUILD_MONTH;
    s.build_day = ZEPHLIN_BUILD_DAY;
    s.build_hour = ZEPHLIN_BUILD_HOUR;
    s.build_minute = ZEPHLIN_BUILD_MINUTE;
    s.build_commit = ZEPHLIN_BUILD_COMMIT;
    return s;
}

#ifdef ZEPHLIN_ROAD_SETTINGS
// A road build is useless without its world's addresses, so a missing or unreadable file ends the
// program at once with its reason rather than letting it reach for the maker's hosts.
[[noreturn]] void road_settings_fail(const std::string& why) {
    std::fprintf(stderr, "zephlin-desktop (road build): %s\n", why.c_str());
    // Ends the process without running destructors or exit handlers, which matters because this
    // can happen while the static in build_settings is still being initialised.
    std::_Exit(2);
}

// Takes the compiled settings by value and returns them with the file's values laid over them. It
// returns only if the file could be opened and holds a JSON object.
BuildSettings from_road_file(BuildSettings s) {
    const char* path = std::getenv("ZEPHLIN_ROAD_SETTINGS_FILE");
    // A variable that is set but empty counts as not set.
    if (path == nullptr || *path == '\0') road_settings_fail("ZEPHLIN_ROAD_SETTINGS_FILE is not set");
    std::ifstream in(path);
    if (!in) road_settings_fail(std::string("cannot read ") + path);
    // The false turns parse exceptions off: bad syntax yields a discarded value, which is not an
    // object. The next check therefore catches both broken JSON and well-formed JSON of another
    // kind, such as an array.
    const auto file = nlohmann::json::parse(in, nullptr, false);
    if (!file.is_object()) road_settings_fail(std::string(path) + " is not a JSON object");
    const auto text = [&](const char* key, std::string& into) {
        // A missing key or a value that is not a string leaves the compiled value in place without
        // an error; any string, even an empty one, replaces it.
        if (auto it = file.find(key); it != file.end() && it->is_string()) into = it->get<std::string>();
    };
    // The file can change just the settings named from here to the return. Others, such as the
    // build time and commit, keep what built_in gave them.
    text("ZEPHLIN_TELEMETRY_INTAKE_URL", s.telemetry_intake_url);
    text("ZEPHLIN_ENGINE_DOWNLOAD_BASE_URL", s.engine_download_base_url);
    text("ZEPHLIN_CODE_HOST_URL", s.code_host_url);
    text("ZEPHLIN_CODE_HOST_API_URL", s.code_host_api_url);
    text("ZEPHLIN_RELEASE_REPOSITORY", s.release_repository);
    text("ZEPHLIN_CLI_RUNTIME_SHA256", s.cli_runtime_sha256);
    text("ZEPHLIN_CLI_SCRIPT_SHA256", s.cli_script_sha256);
    text("ZEPHLIN_UPDATER_ENDPOINTS", s.updater_endpoints);
    text("ZEPHLIN_UPDATER_PUBKEY", s.updater_pubkey);
    // Takes a JSON true or false; 1 or "true" leaves the compiled value as it was.
    if (auto it = file.find("ZEPHLIN_UPDATER_INSECURE_TRANSPORT"); it != file.end() && it->is_boolean()) {
        s.updater_insecure_transport = it->get<bool>();
    }
    return s;
}
#endif

}  // namespace

const BuildSettings& build_settings() {
#ifdef ZEPHLIN_ROAD_SETTINGS
    // C++ initialises this once even if several threads make the first call together. built_in
    // runs first, so values from the file win.
    static const BuildSettings settings = from_road_file(built_in());
#else
    static const BuildSettings settings = built_in();
#endif
    return settings;
}

}  // namespace zephlin::commands
