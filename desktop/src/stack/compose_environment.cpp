/*
 * Turns what a start has decided (model credentials, back-end addresses, ports, harness, stored
 * secrets) into one map of environment variables. The helpers write into that same map by
 * reference, and compose_environment calls them in a fixed order, because a later write replaces
 * an earlier one. Each back-end address goes in twice, once as the host reaches it and once as a
 * container does, and the relay list is built from the container form. The remaining functions
 * keep the ChatGPT token file under the home folder and answer small questions about saved
 * settings.
 */
#include "stack/compose_environment.h"

#include "platform/app/url.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "stack/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zephlin::stack {
namespace {

constexpr std::string_view container_host = "host.docker.internal";
// The token file's path inside a container. The host-side path comes from chatgpt_auth_path, and
// both end in .langchain/chatgpt-auth.json.
constexpr std::string_view container_chatgpt_auth = "/root/.langchain/chatgpt-auth.json";
// Size limit passed to the read of the token file: 4 * 1024 * 1024 = 4194304 bytes.
constexpr std::uint64_t max_auth_bytes = 4 * 1024 * 1024;

std::string trimmed(std::string_view text) { return std::string(fs::trim_folder_text(text)); }

// Sets the key to the trimmed text when that is not empty.
void set_if_not_blank(ComposeEnvironment& env, std::string_view key, std::string_view text) {
    // Blank text leaves the map as it was, so a key cleared beforehand stays present with an empty
    // value, and a key never set stays absent.
    auto value = trimmed(text);
    if (!value.empty()) env[std::string(key)] = std::move(value);
}

// Unlike set_if_not_blank this writes an empty value too, and it does not trim.
void set(ComposeEnvironment& env, std::string_view key, std::string value) { env[std::string(key)] = std::move(value); }

// Visitor for ModelCredentials. std::visit needs an overload for each alternative, so a new kind
// of credentials does not compile until it is handled here. It holds references only and must not
// outlive the map and ports it was built from.
struct ModelKeys {
    ComposeEnvironment& env;
    const StackPorts& ports;

    // compose_environment skips the visit for NoModel, but std::visit still requires this
    // overload.
    void operator()(const NoModel&) const {}
    void operator()(const OpenAiApiKey& c) const { set_if_not_blank(env, "OPENAI_API_KEY", c.key); }
    // The provider is named even when the key is blank. The plain OpenAI key leaves BOT_PROVIDER
    // at the empty value written before the visit.
    void operator()(const AnthropicApiKey& c) const {
        set_if_not_blank(env, "ANTHROPIC_API_KEY", c.key);
        set(env, "BOT_PROVIDER", "anthropic");
    }
    void operator()(const ClaudePlan& c) const { set_if_not_blank(env, "CLAUDE_CODE_OAUTH_TOKEN", c.token); }
    // Only the path of the token file enters the environment; the tokens themselves reach disk
    // through write_chatgpt_auth. A blank token store leaves the path empty.
    void operator()(const ChatGptPlan& c) const {
        if (!trimmed(c.token_store_json).empty()) set(env, "CHATGPT_AUTH_FILE", std::string(container_chatgpt_auth));
    }
    void operator()(const ProviderSignIn& c) const {
        set(env, "ZEPHLIN_MODEL_OAUTH_FILE", c.credential_file);
        set(env, "OPENAI_API_KEY", c.key);
        set(env, "OPENAI_BASE_URL", fmt::format("http://127.0.0.1:{}/api/model-provider/v1", ports.server));
        set(env, "OPENAI_CONTAINER_BASE_URL",
            fmt::format("http://{}:{}/api/model-provider/v1", container_host, ports.server));
        set(env, "BOT_PROVIDER", "openai");
        set(env, "BOT_MODEL", c.model);
        set(env, "AGENT_BOT_MODEL", c.model);
    }
    // A blank key becomes a placeholder, so OPENAI_API_KEY is not empty for an endpoint that asks
    // for none.
    void operator()(const CompatibleEndpoint& c) const {
        auto key = trimmed(c.key);
        set(env, "OPENAI_API_KEY", key.empty() ? std::string("no-key-needed") : std::move(key));
        set_if_not_blank(env, "OPENAI_BASE_URL", c.base_url);
        if (c.container_base_url) set_if_not_blank(env, "OPENAI_CONTAINER_BASE_URL", *c.container_base_url);
        // The two model keys are not among those cleared before the visit, so a blank model adds
        // no entry for them here.
        set_if_not_blank(env, "BOT_MODEL", c.model);
        set_if_not_blank(env, "AGENT_BOT_MODEL", c.model);
    }
};

// The serialisation of `url` (parsed from `input`) with its host replaced. A host-side address typed
// without a final slash keeps having none.
std::string url_text_with_host(const app::Url& url, std::string_view input, std::string_view host) {
    std::string text = url.serialize();
    const auto authority = text.find("://");
    if (authority != std::string::npos && !url.host().empty()) {
        const auto start = authority + 3;
        const auto end = text.find_first_of("/?#", start);
        const auto at = text.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
        const auto host_start = at == std::string::npos ? start : start + at + 1;
        // Replaces only the host's own characters, which keeps port, path and query. If the
        // serialised text does not show the host at this position, it is left unchanged.
        if (text.compare(host_start, url.host().size(), url.host()) == 0) text.replace(host_start, url.host().size(), host);
    }
    const auto trimmed_input = fs::trim_folder_text(input);
    // Removes the slash only when the path is the bare root and the caller typed none.
    if (url.path() == "/" && !trimmed_input.ends_with('/') && text.ends_with('/')) text.pop_back();
    return text;
}

bool is_ipv4_loopback(std::string_view host) {
    // The URL parser has already normalised IPv4 hosts to four decimal parts.
    const auto dot = host.find('.');
    // The first part must be exactly 127; a name without a dot is refused here.
    if (dot == std::string_view::npos || host.substr(0, dot) != "127") return false;
    int parts = 1;
    for (char c : host.substr(dot)) {
        if (c == '.') {
            ++parts;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return parts == 4;
}

bool is_loopback_host(std::string_view host) {
    // The leading dot in the suffix matters: a.localhost matches, mylocalhost does not.
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    // An IPv6 host may arrive in brackets; they are removed so that one comparison with ::1 covers
    // both forms.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "::1" || is_ipv4_loopback(host);
}

// Builds comma-separated port=target entries. With app 4000, server 4001 and a gateway at
// localhost:4100 the result is 4000=server:3001,4001=server:3001,4100=host.docker.internal:4100.
std::string loopback_relays(const StackPorts& ports, std::string_view gateway_url) {
    std::vector<std::string> entries = {fmt::format("{}=server:3001", ports.app),
                                        fmt::format("{}=server:3001", ports.server)};
    const auto container_gateway = container_side_url(gateway_url);
    if (auto url = app::Url::parse(container_gateway); url && !container_gateway.empty()) {
        // A gateway on the app or server port gets no entry of its own, since that port is already
        // relayed to the server and would otherwise have two targets.
        if (auto port = url->port_or_known_default(); port && *port != ports.app && *port != ports.server)
            entries.push_back(fmt::format("{}={}:{}", *port, container_host, *port));
    }
    // std::unique drops only neighbours. That is enough, because the only possible duplicate is
    // the first pair, when app and server share a port.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return fmt::format("{}", fmt::join(entries, ","));
}

void harness_keys(ComposeEnvironment& env, const std::optional<ResolvedHarness>& harness, const StackPorts& ports) {
    set(env, "PICKED_HARNESS_SOURCE",
        !harness ? std::string() : std::holds_alternative<CatalogImage>(*harness) ? "installed" : "byo");
    set(env, "PICKED_HARNESS_CONTAINER_URL", "");
    // With no harness, only the two keys above are written, both empty.
    if (!harness) return;
    if (const auto* installed = std::get_if<CatalogImage>(&*harness)) {
        const auto host_port = ports.picked_harness_host.value_or(installed->port);
        auto path = trimmed(installed->run_path);
        if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
        set(env, "PICKED_HARNESS_IMAGE", installed->image);
        set(env, "PICKED_HARNESS_PORT", std::to_string(installed->port));
        set(env, "PICKED_HARNESS_NAME", installed->name);
        set(env, "PICKED_HARNESS_URL", fmt::format("http://127.0.0.1:{}{}", host_port, path));
        set(env, "PICKED_HARNESS_CONTAINER_URL", fmt::format("http://agent-harness:{}{}", installed->port, path));
        set(env, "PICKED_HARNESS_KIND", installed->mastra ? "remote-mastra" : "remote-ag-ui");
        set_if_not_blank(env, "PICKED_HARNESS_AGENT_ID", installed->agent_id);
    } else {
        // std::get throws for any other alternative, so a further kind of harness needs its own
        // branch. The container URL stays empty for an endpoint of the user's own.
        const auto& own = std::get<OwnEndpoint>(*harness);
        set(env, "PICKED_HARNESS_NAME", own.name);
        set(env, "PICKED_HARNESS_URL", trimmed(own.url));
        set(env, "PICKED_HARNESS_KIND", "remote-ag-ui");
        set_if_not_blank(env, "PICKED_HARNESS_AGENT_ID", own.agent_id);
    }
}

}  // namespace

ComposeEnvironment compose_environment(const BackEndConnection& back_end, const ModelCredentials& credentials,
                                       const commands::EngineStatus& engine_status, const StackPorts& ports,
                                       const std::vector<std::pair<std::string, std::string>>& extra_entries,
                                       const std::optional<ResolvedHarness>& harness,
                                       const EnvValues& stored_secrets, const EditionSettings& edition) {
    ComposeEnvironment env;

    if (!std::holds_alternative<NoModel>(credentials)) {
        // Cleared first, so a key of an earlier choice does not linger in `.env`.
        for (std::string_view key : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_CONTAINER_BASE_URL",
                                     "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CHATGPT_AUTH_FILE",
                                     "ZEPHLIN_MODEL_OAUTH_FILE", "BOT_PROVIDER", "CHATGPT_OAUTH_TOKEN"})
            set(env, key, "");
        std::visit(ModelKeys{env, ports}, credentials);
    }

    set(env, "INTELLIGENCE_API_URL", host_side_url(back_end.api_url));
    set(env, "INTELLIGENCE_GATEWAY_WS_URL", host_side_url(back_end.gateway_ws_url));
    set(env, "INTELLIGENCE_CONTAINER_API_URL", container_side_url(back_end.api_url));
    set(env, "INTELLIGENCE_CONTAINER_GATEWAY_WS_URL", container_side_url(back_end.gateway_ws_url));
    set(env, "ZEPHLIN_THIS_MACHINE_CONTAINER_HOST", std::string(container_host));
    set(env, "QVT_INTELLIGENCE_API_KEY", trimmed(back_end.api_key));
    set(env, "INTELLIGENCE_API_KEY", trimmed(back_end.api_key));

    // A secret found in stored_secrets is offered for keeping; a missing one is passed as nullopt.
    // Stored values must therefore be handed in again on each start to survive it.
    for (const auto key : GENERATED_SECRET_KEYS) {
        const auto stored = stored_secrets.find(std::string(key));
        set(env, key,
            keep_or_generate(key, stored == stored_secrets.end() ? std::nullopt : std::optional(stored->second)));
    }

    set(env, "DATABASE_URL",
        fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", edition.database_user, edition.database_password,
                    ports.postgres, edition.database_name));

    set(env, "TRUSTED_ORIGINS",
        fmt::format("http://127.0.0.1:{0},http://localhost:{0},http://[::1]:{0}", ports.app));
    set(env, "ZEPHLIN_PUBLIC_URL", fmt::format("http://127.0.0.1:{}", ports.app));
    set(env, "AGENT_COMPUTER_URL", fmt::format("http://127.0.0.1:{}", ports.computer));
    set(env, "MANAGED_AGENT_AG_UI_URL", "");

    harness_keys(env, harness, ports);

    set(env, "COMPUTER_SUPERVISOR_URL", "");
    set(env, "COMPUTER_SUPERVISOR_CONTAINER_URL", "");
    set(env, "COMPUTER_PERSON_ID", "personal");
    set(env, "COMPUTER_LOOPBACK_RELAYS", loopback_relays(ports, back_end.gateway_ws_url));

    set(env, "SERVER_INTERNAL_URL", fmt::format("http://127.0.0.1:{}", ports.server));

    // Written after the fixed addresses, so a port entry with the same key wins over them.
    for (auto& [key, value] : port_env_entries(ports)) env[key] = value;

    set(env, "ZEPHLIN_TOOL_URL", "http://server:3001/api/agent-tools/call");
    set(env, "AGENT_COMPUTER_ALLOW_PRIVATE_HOSTS", "true");
    set(env, "ZEPHLIN_EDITION", "personal");
    set(env, "TENANT_PACKAGE_DIR", "../examples/personal");
    set(env, "INITIAL_ADMIN_EMAILS", edition.initial_admin_email);
    set(env, "ZEPHLIN_SINGLE_USER", "true");
    set(env, "IMAGE_PULL_POLICY", "missing");

    // Extra entries replace anything set so far, for example IMAGE_PULL_POLICY. Only the engine
    // socket settings below come later.
    for (const auto& [key, value] : extra_entries) env[key] = value;

    if (engine_status.engine_socket) {
        set(env, "ENGINE_SOCKET", *engine_status.engine_socket);
        set(env, "ZEPHLIN_HOST_GATEWAY", "10.0.2.2");
    }
    return env;
}

std::string host_side_url(std::string_view text) {
    const auto input = fs::trim_folder_text(text);
    auto url = app::Url::parse(input);
    if (!url || !url->has_host() || url->host() != "localhost") return std::string(input);
    return url_text_with_host(*url, input, "127.0.0.1");
}

std::string container_side_url(std::string_view text) {
    const auto input = fs::trim_folder_text(text);
    auto url = app::Url::parse(input);
    // The empty result doubles as the signal "not on this computer", which loopback_relays relies
    // on to leave out the gateway entry.
    if (!url || !url->has_host() || url->host().empty() || !is_loopback_host(url->host())) return {};
    return url_text_with_host(*url, input, container_host);
}

std::filesystem::path chatgpt_auth_path(const std::filesystem::path& home) {
    return home / ".langchain" / "chatgpt-auth.json";
}

std::expected<std::optional<std::string>, IoError> read_chatgpt_auth(const std::filesystem::path& home) {
    auto bytes = fs::read_file(chatgpt_auth_path(home), max_auth_bytes);
    if (!bytes) {
        // A missing file is the ordinary state before any sign-in, so it is a success without a
        // value rather than an error.
        if (bytes.error().kind == fs::ReadErrorKind::not_found) return std::optional<std::string>();
        return std::unexpected(IoError{IoErrorKind::other, bytes.error().message});
    }
    if (!is_valid_utf8(*bytes))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    auto text = trimmed(*bytes);
    // An empty object is what write_chatgpt_auth leaves when there is no plan, so reading it back
    // must also mean no tokens.
    if (text.empty() || text == "{}") return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

bool has_chatgpt_auth(const std::filesystem::path& home) {
    auto text = read_chatgpt_auth(home);
    // A failed read also gives false; a caller that must tell failure from absence needs
    // read_chatgpt_auth.
    return text && text->has_value();
}

std::expected<void, IoError> write_chatgpt_auth(const std::filesystem::path& home, const ModelCredentials& credentials) {
    // Any other kind of credentials still writes this empty object, which replaces tokens left by
    // an earlier plan.
    std::string content = "{}";
    if (const auto* plan = std::get_if<ChatGptPlan>(&credentials)) {
        auto text = trimmed(plan->token_store_json);
        if (!text.empty()) content = std::move(text);
    }
    content.push_back('\n');
    const auto path = chatgpt_auth_path(home);
    // The tokens are a secret: their folder is the user's alone.
    if (auto made = fs::create_private_dir(path.parent_path()); !made)
        return std::unexpected(IoError{IoErrorKind::other, std::move(made.error())});
    // Comes after the folder has been created, since on a first sign-in there may be none to write
    // into.
    return write_file_atomically(path, content);
}

bool saved_endpoint_key_matches(const std::optional<SavedEndpointChoice>& saved, std::string_view base_url) {
    // An unset model compares unequal as well, so it counts as no match.
    if (!saved || saved->model != commands::ModelIntent::compatible_endpoint) return false;
    if (std::find(saved->categories.begin(), saved->categories.end(), "compatible-endpoint-api-key") ==
        saved->categories.end())
        return false;
    return saved->compatible_endpoint && *saved->compatible_endpoint == fs::trim_folder_text(base_url);
}

EnvValues settings_without_installation_id(const EnvValues& settings) {
    // Works on a copy, so the caller's map keeps the id; erasing an absent key does nothing.
    EnvValues copy = settings;
    copy.erase("ZEPHLIN_INSTALLATION_ID");
    return copy;
}

}  // namespace zephlin::stack
