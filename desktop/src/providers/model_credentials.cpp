#include "providers/model_credentials.h"

#include "platform/http/url.h"
#include "platform/text/utf8.h"
#include "providers/model_choice.h"
#include "providers/model_oauth.h"
#include "stack/credential_cache.h"
#include "stack/env_setting.h"

#include <algorithm>
#include <string>
#include <utility>

namespace zephlin::providers {
namespace {

using commands::make_problem;
using commands::Problem;
using Result = std::expected<stack::ModelCredentials, Problem>;

std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(text::trim_white_space(*text)) : std::string();
}

Result fail(std::string_view said) { return std::unexpected(make_problem(std::string(said))); }

bool is_web_address(std::string_view text) {
    auto parts = http::parse_url(text);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

Result plan(stack::CredentialCache& cache, const std::filesystem::path& root, const commands::ChosenModel& choice) {
    const bool saved = choice.saved.value_or(false);
    if (choice.provider == "anthropic") {
        std::string token;
        if (saved) {
            auto setting = stack::read_env_setting(cache, root, "CLAUDE_CODE_OAUTH_TOKEN");
            if (!setting) return std::unexpected(setting.error());
            token = std::move(*setting);
        } else {
            token = trimmed(choice.token);
        }
        if (token.empty()) return fail("That Claude plan was not signed in to.");
        return stack::ClaudePlan{std::move(token)};
    }
    std::string document;
    if (saved) {
        auto read = stack::read_chatgpt_auth(root);
        if (!read) return std::unexpected(chatgpt_auth_read_problem(root, read.error().message));
        document = read->value_or("");
    } else {
        document = trimmed(choice.token);
    }
    if (document.empty()) return fail("That ChatGPT plan was not signed in to.");
    return stack::ChatGptPlan{std::move(document)};
}

Result api_key(stack::CredentialCache& cache, const std::filesystem::path& root, const commands::ChosenModel& choice) {
    const bool anthropic = choice.provider == "anthropic";
    std::string key;
    if (choice.saved.value_or(false)) {
        auto setting = stack::read_env_setting(cache, root, anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY");
        if (!setting) return std::unexpected(setting.error());
        if (setting->empty())
            return fail(anthropic ? "That saved Anthropic API key is no longer available."
                                  : "That saved OpenAI API key is no longer available.");
        key = std::move(*setting);
    } else {
        key = trimmed(choice.api_key);
    }
    if (anthropic) return stack::AnthropicApiKey{std::move(key)};
    return stack::OpenAiApiKey{std::move(key)};
}

Result endpoint(stack::CredentialCache& cache, const std::filesystem::path& root, const commands::ChosenModel& choice) {
    std::string base_url = trimmed(choice.base_url);
    if (!is_web_address(base_url)) return fail("Enter a valid http:// or https:// address for your model endpoint.");
    std::optional<std::string> container_base_url;
    if (auto text = trimmed(choice.container_base_url); !text.empty()) {
        if (!is_web_address(text))
            return fail("Enter a valid http:// or https:// address for the container model endpoint.");
        container_base_url = std::move(text);
    }
    std::string model = trimmed(choice.model);
    if (model.empty()) return fail("Enter the model name your endpoint serves.");

    std::string key;
    if (!choice.saved.value_or(false)) {
        key = trimmed(choice.api_key);
    } else {
        auto intent = read_saved_intent_if_any(root);
        const bool belongs = intent && intent->model == commands::ModelIntent::compatible_endpoint &&
                             intent->categories.contains(Category::compatible_endpoint_api_key) &&
                             intent->compatible_endpoint == base_url;
        if (!belongs) return fail("That saved endpoint key does not belong to this address. Enter its API key again.");
        auto stored = stack::read_env_setting(cache, root, "OPENAI_COMPATIBLE_CREDENTIAL");
        if (!stored) return std::unexpected(stored.error());
        auto saved_key = saved_endpoint_key(base_url, *stored);
        if (!saved_key) return std::unexpected(saved_key.error());
        key = std::move(*saved_key);
    }
    return stack::CompatibleEndpoint{.base_url = std::move(base_url),
                                     .container_base_url = std::move(container_base_url),
                                     .key = std::move(key),
                                     .model = std::move(model)};
}

Result provider_oauth(const std::filesystem::path& root, const commands::ChosenModel& choice) {
    auto record = load_model_oauth(root, choice.provider);
    if (!record) return fail(record.error());
    std::string model = trimmed(choice.model);
    if (model.empty()) return fail("Choose a model for this provider.");
    return stack::ProviderSignIn{.credential_file = text::to_valid_utf8(model_oauth_path(root).string()),
                                 .key = record->proxy_token,
                                 .model = std::move(model)};
}

Result resolve(stack::CredentialCache& cache, const std::filesystem::path& root, const commands::ChosenModel& choice) {
    const auto& provider = choice.provider;
    const auto& login = choice.login;
    if (login == "oauth" && (provider == "google" || provider == "xai")) return provider_oauth(root, choice);
    if (login == "plan" && (provider == "anthropic" || provider == "openai")) return plan(cache, root, choice);
    if (login == "api-key" && (provider == "anthropic" || provider == "openai")) return api_key(cache, root, choice);
    if (login == "endpoint" && provider == "openai-compatible") return endpoint(cache, root, choice);
    return std::unexpected(
        make_problem(provider + " cannot be connected by " + login + ", which is not a way in that screen offers."));
}

}  // namespace

Problem chatgpt_auth_read_problem(const std::filesystem::path& root, std::string_view error) {
    return commands::make_problem_with_detail("Zephlin could not read the saved ChatGPT sign-in.",
                                              text::to_valid_utf8(stack::chatgpt_auth_path(root).string()) + ": " +
                                                  std::string(error));
}

std::expected<stack::ModelCredentials, Problem> resolve_model_credentials(stack::CredentialCache& cache,
                                                                          const std::filesystem::path& root,
                                                                          commands::ChosenModel choice) {
    auto resolved = resolve(cache, root, choice);
    if (!resolved) resolved.error().connection = commands::ProblemConnection::model;
    return resolved;
}

std::expected<stack::ModelCredentials, Problem> resolve_model_credentials(const std::filesystem::path& root,
                                                                          commands::ChosenModel choice) {
    return resolve_model_credentials(stack::credential_cache(), root, std::move(choice));
}

}  // namespace zephlin::providers
