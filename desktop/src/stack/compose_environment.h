#pragma once
// The environment a start configures the stack with: model provider and credentials, the local
// intelligence back end, the database address, the shared secrets, the agent harness, the local
// ports and the fixed settings of the single-user desktop edition. Also the rules that turn
// loopback addresses into addresses a container reaches, and the host-side file in which a ChatGPT
// plan sign-in keeps its tokens.
//
// `compose_environment` cannot fail and is pure but for drawing new secrets: an address that a
// container cannot use gives an empty value, a missing or unusable stored secret a new one, and a
// missing harness or model leaves its keys out. A later setting of one key replaces the earlier.

#include "commands/records.h"
#include "stack/env_file.h"
#include "stack/harness_catalog.h"
#include "stack/ports.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zephlin::stack {

// Variable name to value, ordered by name; an empty value is still a key.
using ComposeEnvironment = EnvValues;

// The model choice of a start resolved into credentials.
struct NoModel {};
struct OpenAiApiKey {
    std::string key;
};
struct AnthropicApiKey {
    std::string key;
};
struct ClaudePlan {
    std::string token;
};
struct ChatGptPlan {
    std::string token_store_json;
};
// A Google or xAI sign-in, served through the local server's provider proxy.
struct ProviderSignIn {
    std::string credential_file;
    std::string key;
    std::string model;
};
struct CompatibleEndpoint {
    std::string base_url;
    std::optional<std::string> container_base_url;
    std::string key;
    std::string model;
};
using ModelCredentials =
    std::variant<NoModel, OpenAiApiKey, AnthropicApiKey, ClaudePlan, ChatGptPlan, ProviderSignIn, CompatibleEndpoint>;

// Where the local intelligence back end answers, and its key as stored for the installation.
struct BackEndConnection {
    std::string api_url;
    std::string gateway_ws_url;
    std::string api_key;
};

// Settings of the desktop edition that the release's compose file must agree with.
struct EditionSettings {
    std::string database_user = "zephlin";
    std::string database_password = "marlpit";
    std::string database_name = "zephlin";
    std::string initial_admin_email = "admin@zephlin.local";
};

ComposeEnvironment compose_environment(const BackEndConnection& back_end, const ModelCredentials& credentials,
                                       const commands::EngineStatus& engine_status, const StackPorts& ports,
                                       const std::vector<std::pair<std::string, std::string>>& extra_entries,
                                       const std::optional<ResolvedHarness>& harness,
                                       const EnvValues& stored_secrets, const EditionSettings& edition = {});

// The address as the desktop reaches it: host `localhost` becomes 127.0.0.1 (port, path and the
// absence of a final slash kept); any other text comes back trimmed.
std::string host_side_url(std::string_view text);
// The same address as a container reaches it (host `host.docker.internal`), or empty text when it
// is no URL or not on this computer's loopback (localhost, *.localhost, 127.x.x.x, [::1]).
std::string container_side_url(std::string_view text);

// The ChatGPT token file, `.langchain/chatgpt-auth.json` under `home`.
std::filesystem::path chatgpt_auth_path(const std::filesystem::path& home);
// Its text, trimmed; none when missing, empty or `{}`. Other read failures (not UTF-8 included)
// are returned.
std::expected<std::optional<std::string>, IoError> read_chatgpt_auth(const std::filesystem::path& home);
bool has_chatgpt_auth(const std::filesystem::path& home);
// Writes the ChatGPT plan's token store (trimmed) when the credentials are of that kind and it is
// not blank, else `{}`, followed by a line feed. The `.langchain` folder is created user-only.
std::expected<void, IoError> write_chatgpt_auth(const std::filesystem::path& home, const ModelCredentials& credentials);

// What `saved_endpoint_key_matches` reads of the saved model choice (`.zephlin-saved.json`).
struct SavedEndpointChoice {
    std::optional<commands::ModelIntent> model;
    std::vector<std::string> categories;  // kebab-case category names
    std::optional<std::string> compatible_endpoint;
};

// True when the saved choice is a compatible endpoint with a saved key whose endpoint equals
// `base_url` trimmed, byte for byte (the stored value is not trimmed).
bool saved_endpoint_key_matches(const std::optional<SavedEndpointChoice>& saved, std::string_view base_url);

// A copy without ZEPHLIN_INSTALLATION_ID.
EnvValues settings_without_installation_id(const EnvValues& settings);

}  // namespace zephlin::stack
