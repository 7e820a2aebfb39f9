#include "stack/compose_environment.h"

#include "stack/secrets.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zephlin::stack {
namespace {

using zephlin::testing::TempDir;

EnvValues usable_secrets() {
    EnvValues secrets;
    for (const auto key : GENERATED_SECRET_KEYS) secrets.emplace(key, generate_secret());
    return secrets;
}

BackEndConnection local_back_end() {
    return {"http://localhost:8787", "ws://127.0.0.1:8788/gateway", "  qvt-key  "};
}

// Only the keys whose names are listed.
EnvValues only(const ComposeEnvironment& env, std::initializer_list<std::string_view> keys) {
    EnvValues out;
    for (auto key : keys) {
        if (auto it = env.find(std::string(key)); it != env.end()) out.insert(*it);
    }
    return out;
}

TEST(ComposeEnvironment, GoldenMapWithoutModelOrHarness) {
    const auto secrets = usable_secrets();
    StackPorts ports;
    const auto env = compose_environment(local_back_end(), NoModel{}, commands::EngineStatus{}, ports,
                                         {{"SERVER_IMAGE", "registry/server:1"}, {"ZEPHLIN_EDITION", "team"}},
                                         std::nullopt, secrets);
    ComposeEnvironment want = {
        {"AGENT_COMPUTER_ALLOW_PRIVATE_HOSTS", "true"},
        {"AGENT_COMPUTER_URL", "http://127.0.0.1:4100"},
        {"APP_PORT", "3010"},
        {"BOT_PORT", "4200"},
        {"COMPUTER_LOOPBACK_RELAYS", "3010=server:3001,3001=server:3001,8788=host.docker.internal:8788"},
        {"COMPUTER_PERSON_ID", "personal"},
        {"COMPUTER_PORT", "4100"},
        {"COMPUTER_SUPERVISOR_CONTAINER_URL", ""},
        {"COMPUTER_SUPERVISOR_URL", ""},
        {"DATABASE_URL", "postgres://zephlin:marlpit@127.0.0.1:5432/zephlin"},
        {"IMAGE_PULL_POLICY", "missing"},
        {"INITIAL_ADMIN_EMAILS", EditionSettings{}.initial_admin_email},
        {"INTELLIGENCE_API_KEY", "qvt-key"},
        {"INTELLIGENCE_API_URL", "http://127.0.0.1:8787"},
        {"INTELLIGENCE_CONTAINER_API_URL", "http://host.docker.internal:8787"},
        {"INTELLIGENCE_CONTAINER_GATEWAY_WS_URL", "ws://host.docker.internal:8788/gateway"},
        {"INTELLIGENCE_GATEWAY_WS_URL", "ws://127.0.0.1:8788/gateway"},
        {"LANGGRAPH_PORT", "4201"},
        {"MANAGED_AGENT_AG_UI_URL", ""},
        {"PICKED_HARNESS_CONTAINER_URL", ""},
        {"PICKED_HARNESS_SOURCE", ""},
        {"POSTGRES_PORT", "5432"},
        {"QVT_INTELLIGENCE_API_KEY", "qvt-key"},
        {"SERVER_IMAGE", "registry/server:1"},
        {"SERVER_INTERNAL_URL", "http://127.0.0.1:3001"},
        {"SERVER_PORT", "3001"},
        {"SUPERVISOR_PORT", "4500"},
        {"TENANT_PACKAGE_DIR", "../examples/personal"},
        {"TRUSTED_ORIGINS", "http://127.0.0.1:3010,http://localhost:3010,http://[::1]:3010"},
        {"ZEPHLIN_EDITION", "team"},  // an extra entry replaces what came before it
        {"ZEPHLIN_PUBLIC_URL", "http://127.0.0.1:3010"},
        {"ZEPHLIN_SINGLE_USER", "true"},
        {"ZEPHLIN_THIS_MACHINE_CONTAINER_HOST", "host.docker.internal"},
        {"ZEPHLIN_TOOL_URL", "http://server:3001/api/agent-tools/call"},
    };
    for (const auto& [key, value] : secrets) want.emplace(key, value);
    EXPECT_EQ(env, want);
}

TEST(ComposeEnvironment, ModelKeysPerCredentialKind) {
    const std::initializer_list<std::string_view> model_keys = {
        "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_CONTAINER_BASE_URL", "ANTHROPIC_API_KEY",
        "CLAUDE_CODE_OAUTH_TOKEN", "CHATGPT_AUTH_FILE", "ZEPHLIN_MODEL_OAUTH_FILE", "BOT_PROVIDER",
        "CHATGPT_OAUTH_TOKEN", "BOT_MODEL", "AGENT_BOT_MODEL"};
    const EnvValues cleared = {{"ANTHROPIC_API_KEY", ""},       {"BOT_PROVIDER", ""},
                               {"CHATGPT_AUTH_FILE", ""},       {"CHATGPT_OAUTH_TOKEN", ""},
                               {"CLAUDE_CODE_OAUTH_TOKEN", ""}, {"OPENAI_API_KEY", ""},
                               {"OPENAI_BASE_URL", ""},         {"OPENAI_CONTAINER_BASE_URL", ""},
                               {"ZEPHLIN_MODEL_OAUTH_FILE", ""}};
    auto with = [&](EnvValues changes) {
        EnvValues out = cleared;
        for (auto& [key, value] : changes) out[key] = value;
        return out;
    };
    struct Case {
        const char* name;
        ModelCredentials credentials;
        EnvValues want;
    };
    StackPorts ports;
    ports.server = 3101;
    const Case cases[] = {
        {"none leaves every model key out", NoModel{}, {}},
        {"openai key", OpenAiApiKey{" sk-1 "}, with({{"OPENAI_API_KEY", "sk-1"}})},
        {"openai key of spaces stays cleared", OpenAiApiKey{"   "}, cleared},
        {"anthropic key", AnthropicApiKey{"ak"}, with({{"ANTHROPIC_API_KEY", "ak"}, {"BOT_PROVIDER", "anthropic"}})},
        {"claude plan", ClaudePlan{"oat-1"}, with({{"CLAUDE_CODE_OAUTH_TOKEN", "oat-1"}})},
        {"chatgpt plan", ChatGptPlan{"{\"tokens\":1}"},
         with({{"CHATGPT_AUTH_FILE", "/root/.langchain/chatgpt-auth.json"}})},
        {"chatgpt plan without tokens", ChatGptPlan{"  "}, cleared},
        {"provider sign-in", ProviderSignIn{"/home/u/.zephlin/model-oauth.json", "proxy-token", " grok-4 "},
         with({{"ZEPHLIN_MODEL_OAUTH_FILE", "/home/u/.zephlin/model-oauth.json"},
               {"OPENAI_API_KEY", "proxy-token"},
               {"OPENAI_BASE_URL", "http://127.0.0.1:3101/api/model-provider/v1"},
               {"OPENAI_CONTAINER_BASE_URL", "http://host.docker.internal:3101/api/model-provider/v1"},
               {"BOT_PROVIDER", "openai"},
               {"BOT_MODEL", " grok-4 "},
               {"AGENT_BOT_MODEL", " grok-4 "}})},
        {"compatible endpoint", CompatibleEndpoint{" http://localhost:11434/v1 ", " http://host.docker.internal:11434/v1", "k", " llama "},
         with({{"OPENAI_API_KEY", "k"},
               {"OPENAI_BASE_URL", "http://localhost:11434/v1"},
               {"OPENAI_CONTAINER_BASE_URL", "http://host.docker.internal:11434/v1"},
               {"BOT_MODEL", "llama"},
               {"AGENT_BOT_MODEL", "llama"}})},
        {"compatible endpoint without key", CompatibleEndpoint{"http://e/v1", std::nullopt, " ", ""},
         with({{"OPENAI_API_KEY", "no-key-needed"}, {"OPENAI_BASE_URL", "http://e/v1"}})},
    };
    for (const auto& c : cases) {
        const auto env = compose_environment(local_back_end(), c.credentials, {}, ports, {}, std::nullopt, usable_secrets());
        EXPECT_EQ(only(env, model_keys), c.want) << c.name;
    }
}

TEST(ComposeEnvironment, HarnessKeysPerChoice) {
    const std::initializer_list<std::string_view> harness_keys = {
        "PICKED_HARNESS_SOURCE", "PICKED_HARNESS_CONTAINER_URL", "PICKED_HARNESS_IMAGE", "PICKED_HARNESS_PORT",
        "PICKED_HARNESS_NAME",   "PICKED_HARNESS_URL",           "PICKED_HARNESS_KIND",  "PICKED_HARNESS_AGENT_ID"};
    struct Case {
        const char* name;
        std::optional<ResolvedHarness> harness;
        std::optional<std::uint16_t> host_port;
        EnvValues want;
    };
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, {{"PICKED_HARNESS_SOURCE", ""}, {"PICKED_HARNESS_CONTAINER_URL", ""}}},
        {"installed, path without slash, own host port",
         CatalogImage{"reg/mastra:1", "Mastra", " api/agent ", "zephlin", 4202, true}, 4210,
         {{"PICKED_HARNESS_SOURCE", "installed"},
          {"PICKED_HARNESS_IMAGE", "reg/mastra:1"},
          {"PICKED_HARNESS_PORT", "4202"},
          {"PICKED_HARNESS_NAME", "Mastra"},
          {"PICKED_HARNESS_URL", "http://127.0.0.1:4210/api/agent"},
          {"PICKED_HARNESS_CONTAINER_URL", "http://agent-harness:4202/api/agent"},
          {"PICKED_HARNESS_KIND", "remote-mastra"},
          {"PICKED_HARNESS_AGENT_ID", "zephlin"}}},
        {"installed, empty path, catalog port on the host", CatalogImage{"reg/lg:2", "LangGraph", "", " ", 4300, false},
         std::nullopt,
         {{"PICKED_HARNESS_SOURCE", "installed"},
          {"PICKED_HARNESS_IMAGE", "reg/lg:2"},
          {"PICKED_HARNESS_PORT", "4300"},
          {"PICKED_HARNESS_NAME", "LangGraph"},
          {"PICKED_HARNESS_URL", "http://127.0.0.1:4300"},
          {"PICKED_HARNESS_CONTAINER_URL", "http://agent-harness:4300"},
          {"PICKED_HARNESS_KIND", "remote-ag-ui"}}},
        {"own endpoint", OwnEndpoint{" https://agents.example/ag-ui ", "Mine", ""}, std::nullopt,
         {{"PICKED_HARNESS_SOURCE", "byo"},
          {"PICKED_HARNESS_CONTAINER_URL", ""},
          {"PICKED_HARNESS_NAME", "Mine"},
          {"PICKED_HARNESS_URL", "https://agents.example/ag-ui"},
          {"PICKED_HARNESS_KIND", "remote-ag-ui"}}},
    };
    for (const auto& c : cases) {
        StackPorts ports;
        ports.picked_harness_host = c.host_port;
        const auto env = compose_environment(local_back_end(), NoModel{}, {}, ports, {}, c.harness, usable_secrets());
        EXPECT_EQ(only(env, harness_keys), c.want) << c.name;
        EXPECT_EQ(env.contains("PICKED_HARNESS_HOST_PORT"), c.host_port.has_value()) << c.name;
    }
}

TEST(ComposeEnvironment, SecretsRelaysAndEngineSocket) {
    auto secrets = usable_secrets();
    const auto kept = secrets;
    secrets["WORKER_SHARED_SECRET"] = std::string(development_placeholder_secrets[0]);
    secrets.erase("COMPUTER_TOKEN");
    StackPorts ports;
    ports.app = 3001;  // equal to the server port: the two relays collapse
    commands::EngineStatus status;
    status.engine_socket = "/run/podman/podman.sock";
    const auto env = compose_environment({"", "ws://localhost/gw", ""}, NoModel{}, status, ports, {}, std::nullopt, secrets);
    EXPECT_EQ(env.at("KEY_ENCRYPTION_KEY"), kept.at("KEY_ENCRYPTION_KEY"));
    EXPECT_EQ(env.at("SUPERVISOR_TOKEN"), kept.at("SUPERVISOR_TOKEN"));
    EXPECT_NE(env.at("WORKER_SHARED_SECRET"), secrets.at("WORKER_SHARED_SECRET"));
    EXPECT_EQ(env.at("WORKER_SHARED_SECRET").size(), 44u);
    EXPECT_EQ(env.at("COMPUTER_TOKEN").size(), 44u);
    EXPECT_EQ(env.at("COMPUTER_LOOPBACK_RELAYS"), "3001=server:3001,80=host.docker.internal:80");
    EXPECT_EQ(env.at("ENGINE_SOCKET"), "/run/podman/podman.sock");
    EXPECT_EQ(env.at("ZEPHLIN_HOST_GATEWAY"), "10.0.2.2");
    EXPECT_EQ(env.at("QVT_INTELLIGENCE_API_KEY"), "");
    EXPECT_EQ(env.at("INTELLIGENCE_CONTAINER_API_URL"), "");

    // A gateway on the app port adds no relay; without a socket there is no gateway key at all.
    const auto plain =
        compose_environment({"", "ws://127.0.0.1:3010/gw", ""}, NoModel{}, {}, StackPorts{}, {}, std::nullopt, secrets);
    EXPECT_EQ(plain.at("COMPUTER_LOOPBACK_RELAYS"), "3010=server:3001,3001=server:3001");
    EXPECT_FALSE(plain.contains("ZEPHLIN_HOST_GATEWAY"));
    EXPECT_FALSE(plain.contains("ENGINE_SOCKET"));
}

TEST(LoopbackAddresses, HostAndContainerSide) {
    struct Case {
        std::string input;
        std::string host_side;
        std::string container_side;
    };
    const Case cases[] = {
        {"http://localhost:8787", "http://127.0.0.1:8787", "http://host.docker.internal:8787"},
        {"  http://localhost:8787/api/  ", "http://127.0.0.1:8787/api/", "http://host.docker.internal:8787/api/"},
        {"http://localhost/", "http://127.0.0.1/", "http://host.docker.internal/"},
        {"http://127.0.0.2:9000/v1", "http://127.0.0.2:9000/v1", "http://host.docker.internal:9000/v1"},
        {"http://[::1]:9000", "http://[::1]:9000", "http://host.docker.internal:9000"},
        {"https://app.localhost:8443/x?y=1", "https://app.localhost:8443/x?y=1", "https://host.docker.internal:8443/x?y=1"},
        {"https://intelligence.example/api", "https://intelligence.example/api", ""},
        {"http://10.0.0.5:8787", "http://10.0.0.5:8787", ""},
        {" not a url ", "not a url", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_side_url(c.input), c.host_side) << c.input;
        EXPECT_EQ(container_side_url(c.input), c.container_side) << c.input;
    }
}

TEST(ChatGptAuth, ReadWriteAndPermissions) {
    TempDir home;
    EXPECT_FALSE(read_chatgpt_auth(home.path()).value());
    EXPECT_FALSE(has_chatgpt_auth(home.path()));
    home.write(".langchain/chatgpt-auth.json", "{}\n");
    EXPECT_FALSE(has_chatgpt_auth(home.path()));

    ASSERT_TRUE(write_chatgpt_auth(home.path(), ChatGptPlan{"  {\"access\":\"t\"}  "}));
    EXPECT_EQ(zephlin::testing::read_file(chatgpt_auth_path(home.path())), "{\"access\":\"t\"}\n");
    EXPECT_EQ(read_chatgpt_auth(home.path()).value(), std::optional<std::string>("{\"access\":\"t\"}"));
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(chatgpt_auth_path(home.path()).c_str(), &file), 0);
    ASSERT_EQ(::stat((home / ".langchain").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Any other kind of model choice leaves `{}`.
    ASSERT_TRUE(write_chatgpt_auth(home.path(), OpenAiApiKey{"sk"}));
    EXPECT_EQ(zephlin::testing::read_file(chatgpt_auth_path(home.path())), "{}\n");

    // A folder in the file's place is a read failure, and no sign-in.
    TempDir other;
    std::filesystem::create_directories(chatgpt_auth_path(other.path()));
    EXPECT_FALSE(read_chatgpt_auth(other.path()));
    EXPECT_FALSE(has_chatgpt_auth(other.path()));
}

TEST(SavedEndpointKey, MatchesOnlyThatEndpoint) {
    const SavedEndpointChoice saved{commands::ModelIntent::compatible_endpoint, {"compatible-endpoint-api-key"},
                                    "http://localhost:11434/v1"};
    EXPECT_TRUE(saved_endpoint_key_matches(saved, "  http://localhost:11434/v1 "));
    EXPECT_FALSE(saved_endpoint_key_matches(saved, "http://localhost:11434/v1/"));
    EXPECT_FALSE(saved_endpoint_key_matches(std::nullopt, "http://localhost:11434/v1"));
    auto other = saved;
    other.model = commands::ModelIntent::open_ai_api_key;
    EXPECT_FALSE(saved_endpoint_key_matches(other, "http://localhost:11434/v1"));
    other = saved;
    other.categories = {"open-ai-api-key"};
    EXPECT_FALSE(saved_endpoint_key_matches(other, "http://localhost:11434/v1"));
    other = saved;
    other.compatible_endpoint.reset();
    EXPECT_FALSE(saved_endpoint_key_matches(other, ""));
    other.compatible_endpoint = " http://localhost:11434/v1";  // the stored value is not trimmed
    EXPECT_FALSE(saved_endpoint_key_matches(other, "http://localhost:11434/v1"));
}

TEST(SettingsWithoutInstallationId, DropsOnlyThatKey) {
    EXPECT_EQ(settings_without_installation_id({{"ZEPHLIN_INSTALLATION_ID", "i"}, {"COMPOSIO_API_KEY", "c"}}),
              (EnvValues{{"COMPOSIO_API_KEY", "c"}}));
}

}  // namespace
}  // namespace zephlin::stack
