#pragma once
// The maker's addresses, digests and sign-in clients, the update feed and key, and the build's own
// time and commit. They are build settings given to this one unit (commands/build_settings.cpp), so
// a tree that differs only in them recompiles that unit and takes everything else from the
// compiler cache. An empty text is a setting not given: each caller says what that means.
//
// The road build of the end-to-end tests reads every value from the JSON file named by
// ZEPHLIN_ROAD_SETTINGS_FILE instead (keys are the CMake setting names); no other build reads it.

#include <cstdint>
#include <string>

namespace zephlin::commands {

struct BuildSettings {
    std::string telemetry_intake_url;
    std::string engine_download_base_url;
    std::string compose_x86_64_sha256;
    std::string compose_aarch64_sha256;
    std::string podman_amd64_sha256;
    std::string podman_arm64_sha256;
    std::string code_host_url;
    std::string code_host_api_url;
    std::string release_repository;
    std::string cli_runtime_sha256;
    std::string cli_script_sha256;
    std::string google_client_id;
    std::string google_client_secret;
    std::string google_quota_project;
    std::string google_accounts_host;
    std::string google_token_host;
    std::string google_scope_host;
    std::string xai_client_id;
    std::string xai_auth_host;
    std::string xai_accounts_host;
    std::string claude_token_prefix;
    std::string claude_authorize_host;
    std::string chatgpt_authorize_host;
    // Addresses in order, separated by blanks.
    std::string updater_endpoints;
    std::string updater_pubkey;
    // Lets the feed and the installer come over plain http: loopback test builds only.
    bool updater_insecure_transport = false;
    // 0: the updater's own default.
    std::uint64_t updater_max_download_bytes = 0;
    int build_year = 0;
    int build_month = 0;
    int build_day = 0;
    int build_hour = 0;
    int build_minute = 0;
    std::string build_commit;
};

const BuildSettings& build_settings();

}  // namespace zephlin::commands
