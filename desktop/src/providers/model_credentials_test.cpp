#include "providers/model_credentials.h"

#include "platform/json/writer.h"
#include "providers/model_choice.h"
#include "providers/model_oauth.h"
#include "stack/credential_cache.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <variant>

namespace zephlin::providers {
namespace {

using commands::ChosenModel;
using commands::make_problem;
using commands::make_problem_with_detail;
using commands::Problem;
using zephlin::testing::TempDir;

// Equality of the credential variants, as the start sees them.
bool operator==(const stack::ModelCredentials& a, const stack::ModelCredentials& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, stack::NoModel>) return true;
            else if constexpr (std::is_same_v<T, stack::OpenAiApiKey> || std::is_same_v<T, stack::AnthropicApiKey>)
                return x.key == y.key;
            else if constexpr (std::is_same_v<T, stack::ClaudePlan>) return x.token == y.token;
            else if constexpr (std::is_same_v<T, stack::ChatGptPlan>) return x.token_store_json == y.token_store_json;
            else if constexpr (std::is_same_v<T, stack::ProviderSignIn>)
                return x.credential_file == y.credential_file && x.key == y.key && x.model == y.model;
            else
                return x.base_url == y.base_url && x.container_base_url == y.container_base_url && x.key == y.key &&
                       x.model == y.model;
        },
        a);
}

const std::string endpoint_url = "http://127.0.0.1:11434/v1";

// A root with a saved sealed credential of every kind, and one with nothing saved.
class ResolveModelCredentials : public ::testing::Test {
protected:
    ResolveModelCredentials() {
        saved_.write(".env", "OPENAI_API_KEY=plain-openai\nBOT_MODEL=gpt\n");
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"OPENAI_API_KEY", "sk-sealed-openai"},
                 {"ANTHROPIC_API_KEY", "sk-ant-sealed"},
                 {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-sealed"},
                 {"OPENAI_COMPATIBLE_CREDENTIAL",
                  json::to_json_text(CompatibleCredential{.base_url = endpoint_url, .api_key = "ep-key"})}})
            EXPECT_TRUE(cache_.write(saved_.path(), name, value));
        saved_.write(".langchain/chatgpt-auth.json", "  {\"tokens\":{\"id\":\"x\"}}\n");
        saved_.write(".zephlin-saved.json",
                     R"({"version":1,"categories":["compatible-endpoint-api-key"],"model":"compatible-endpoint",)"
                     R"("compatible_endpoint":")" + endpoint_url + R"("})");
        Credentials record;
        record.provider = "google";
        record.session_id = "s";
        record.client_id = "c";
        record.access_token = "a";
        record.refresh_token = "r";
        record.scope = "x";
        record.proxy_token = "proxy-google";
        std::atomic<bool> cancel{false};
        ModelOAuthOptions options;
        options.host = fs::HostSystem::linux;
        EXPECT_TRUE(save_model_oauth(saved_.path(), record, cancel, options));
    }

    stack::CredentialCacheOptions options() const {
        stack::CredentialCacheOptions o;
        o.host = fs::HostSystem::linux;
        o.key_file_for_testing = key_dir_ / "seal.key";
        return o;
    }

    TempDir saved_;
    TempDir fresh_;
    TempDir key_dir_;
    stack::CredentialCache cache_{options()};
};

Problem model_problem(std::string said) {
    auto problem = make_problem(std::move(said));
    problem.connection = commands::ProblemConnection::model;
    return problem;
}

TEST_F(ResolveModelCredentials, EveryProviderAndLogin) {
    struct Case {
        const char* name;
        bool in_saved_root;
        ChosenModel choice;
        std::expected<stack::ModelCredentials, Problem> expected;
    };
    const std::string oauth_file = (saved_ / ".zephlin/model-oauth.json").string();
    const Case cases[] = {
        // Claude plan
        {"claude typed", false, {.provider = "anthropic", .login = "plan", .token = " tok \n"}, stack::ClaudePlan{"tok"}},
        {"claude saved", true, {.provider = "anthropic", .login = "plan", .token = "ignored", .saved = true},
         stack::ClaudePlan{"sk-ant-oat01-sealed"}},
        {"claude typed empty", false, {.provider = "anthropic", .login = "plan", .token = "  "},
         std::unexpected(model_problem("That Claude plan was not signed in to."))},
        {"claude saved none", false, {.provider = "anthropic", .login = "plan", .saved = true},
         std::unexpected(model_problem("That Claude plan was not signed in to."))},
        // ChatGPT plan
        {"chatgpt typed", false, {.provider = "openai", .login = "plan", .token = " {\"a\":1} "},
         stack::ChatGptPlan{"{\"a\":1}"}},
        {"chatgpt saved", true, {.provider = "openai", .login = "plan", .saved = true},
         stack::ChatGptPlan{"{\"tokens\":{\"id\":\"x\"}}"}},
        {"chatgpt saved none", false, {.provider = "openai", .login = "plan", .saved = true},
         std::unexpected(model_problem("That ChatGPT plan was not signed in to."))},
        // API keys
        {"openai typed", false, {.provider = "openai", .login = "api-key", .api_key = " sk-1 "}, stack::OpenAiApiKey{"sk-1"}},
        {"openai typed empty", false, {.provider = "openai", .login = "api-key"}, stack::OpenAiApiKey{""}},
        {"openai saved: the sealed copy, not .env", true, {.provider = "openai", .login = "api-key", .saved = true},
         stack::OpenAiApiKey{"sk-sealed-openai"}},
        {"openai saved none", false, {.provider = "openai", .login = "api-key", .saved = true},
         std::unexpected(model_problem("That saved OpenAI API key is no longer available."))},
        {"anthropic typed empty", false, {.provider = "anthropic", .login = "api-key", .api_key = ""},
         stack::AnthropicApiKey{""}},
        {"anthropic saved", true, {.provider = "anthropic", .login = "api-key", .saved = true},
         stack::AnthropicApiKey{"sk-ant-sealed"}},
        {"anthropic saved none", false, {.provider = "anthropic", .login = "api-key", .saved = true},
         std::unexpected(model_problem("That saved Anthropic API key is no longer available."))},
        // OpenAI-compatible endpoint
        {"endpoint typed", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = " " + endpoint_url + " ",
          .container_base_url = "   ", .model = " llama "},
         stack::CompatibleEndpoint{.base_url = endpoint_url, .key = "", .model = "llama"}},
        {"endpoint typed with container address", false,
         {.provider = "openai-compatible", .login = "endpoint", .api_key = "k", .base_url = endpoint_url,
          .container_base_url = "https://host.docker.internal:11434/v1", .model = "llama"},
         stack::CompatibleEndpoint{.base_url = endpoint_url,
                                   .container_base_url = "https://host.docker.internal:11434/v1",
                                   .key = "k",
                                   .model = "llama"}},
        {"endpoint saved", true,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url, .model = "llama", .saved = true},
         stack::CompatibleEndpoint{.base_url = endpoint_url, .key = "ep-key", .model = "llama"}},
        {"endpoint saved for another address", true,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url + "/", .model = "llama",
          .saved = true},
         std::unexpected(
             model_problem("That saved endpoint key does not belong to this address. Enter its API key again."))},
        {"endpoint saved none", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url, .model = "llama", .saved = true},
         std::unexpected(
             model_problem("That saved endpoint key does not belong to this address. Enter its API key again."))},
        {"endpoint ftp", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = "ftp://host/v1", .model = "m"},
         std::unexpected(model_problem("Enter a valid http:// or https:// address for your model endpoint."))},
        {"endpoint without scheme", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = "127.0.0.1:8080", .model = "m"},
         std::unexpected(model_problem("Enter a valid http:// or https:// address for your model endpoint."))},
        {"endpoint bad container address", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url,
          .container_base_url = "host:1", .model = "m"},
         std::unexpected(model_problem("Enter a valid http:// or https:// address for the container model endpoint."))},
        {"endpoint without model", false,
         {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url, .model = " "},
         std::unexpected(model_problem("Enter the model name your endpoint serves."))},
        // Provider sign-ins in the browser
        {"google oauth", true, {.provider = "google", .login = "oauth", .model = " gemini "},
         stack::ProviderSignIn{.credential_file = oauth_file, .key = "proxy-google", .model = "gemini"}},
        {"google oauth without model", true, {.provider = "google", .login = "oauth"},
         std::unexpected(model_problem("Choose a model for this provider."))},
        {"xai oauth with google's record", true, {.provider = "xai", .login = "oauth", .model = "grok"},
         std::unexpected(model_problem("The saved sign-in does not match this provider. Sign in again."))},
        {"google oauth, no record, no model: the record first", false, {.provider = "google", .login = "oauth"},
         std::unexpected(model_problem("The saved provider sign-in is unavailable. Sign in again."))},
        // Pairs the screen never offers, compared untrimmed
        {"google endpoint", false, {.provider = "google", .login = "endpoint"},
         std::unexpected(model_problem("google cannot be connected by endpoint, which is not a way in that screen offers."))},
        {"openai oauth", false, {.provider = "openai", .login = "oauth"},
         std::unexpected(model_problem("openai cannot be connected by oauth, which is not a way in that screen offers."))},
        {"padded provider", false, {.provider = " openai", .login = "api-key"},
         std::unexpected(
             model_problem(" openai cannot be connected by api-key, which is not a way in that screen offers."))},
    };
    for (const auto& c : cases) {
        auto got = resolve_model_credentials(cache_, c.in_saved_root ? saved_.path() : fresh_.path(), c.choice);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name << (got ? "" : ": " + got.error().said);
        if (got)
            EXPECT_TRUE(*got == *c.expected) << c.name;
        else
            EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
}

TEST_F(ResolveModelCredentials, UnreadableSavedSignInsCarryTheModelConnection) {
    std::filesystem::create_directories(fresh_ / ".langchain/chatgpt-auth.json");  // a folder, not a file
    auto chatgpt =
        resolve_model_credentials(cache_, fresh_.path(), {.provider = "openai", .login = "plan", .saved = true});
    ASSERT_FALSE(chatgpt);
    EXPECT_EQ(chatgpt.error().said, "Zephlin could not read the saved ChatGPT sign-in.");
    ASSERT_TRUE(chatgpt.error().detail);
    EXPECT_EQ(chatgpt.error().detail->rfind((fresh_ / ".langchain/chatgpt-auth.json").string() + ": ", 0), 0u);
    EXPECT_EQ(chatgpt.error().connection, commands::ProblemConnection::model);

    // A passed-on settings Problem gets the connection too.
    std::filesystem::create_directories(fresh_ / ".env");
    auto claude =
        resolve_model_credentials(cache_, fresh_.path(), {.provider = "anthropic", .login = "plan", .saved = true});
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error().said, "Zephlin could not read its settings.");
    EXPECT_EQ(claude.error().connection, commands::ProblemConnection::model);
}

TEST_F(ResolveModelCredentials, SavedEndpointKeyThatNeedsNoKeyIsUnavailable) {
    ASSERT_TRUE(cache_.write(saved_.path(), "OPENAI_COMPATIBLE_CREDENTIAL",
                             json::to_json_text(CompatibleCredential{.base_url = endpoint_url, .api_key = "no-key-needed"})));
    auto got = resolve_model_credentials(
        cache_, saved_.path(),
        {.provider = "openai-compatible", .login = "endpoint", .base_url = endpoint_url, .model = "m", .saved = true});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              model_problem("That saved endpoint key is unavailable for this address. Enter its API key again."));
}

}  // namespace
}  // namespace zephlin::providers
