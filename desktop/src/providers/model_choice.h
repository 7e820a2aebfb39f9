#pragma once
// The saved model choice of an installation: which kinds of credential are kept for it and which
// model sign-in a start used last (`<root>/.zephlin-saved.json`), and the saving of a start's
// choice across the credential cache, the ChatGPT token store, that record and `.env`.
//
// `save_model_choice` works in this order: the managed secrets that are not blank are sealed, the
// ChatGPT token store `<root>/.langchain/chatgpt-auth.json` is rewritten, the record is updated
// and replaced, `.env` gets the plain settings and loses the dropped names, and only then are the
// sealed copies of the blank secrets removed. Until that last step every file it replaces is kept
// aside (`fs::keep_file`), and a failure puts all of them back, sealed secrets included, so the
// saved choice never names a secret that is gone (on a full disk too: keeping copies nothing).
// Each file is replaced atomically, and the record and the token store user-only. Starts exclude
// each other, so two saves of one installation never overlap.
//
// Records are compact JSON, snake_case keys in the order of the fields below. Reading is strict:
// an unknown or repeated key, a missing `version` or `categories`, or a wrong type makes the
// record unreadable, which `read_saved_intent` answers with the default record. Both records are
// read in their array form too, the fields without keys in declared order: `SavedIntent` with 3
// or 4 elements (`compatible_endpoint` may be left off), `CompatibleCredential` with exactly 2.

#include "commands/problem.h"
#include "commands/records.h"
#include "platform/json/writer.h"
#include "stack/compose_environment.h"
#include "stack/credential_cache.h"
#include "stack/env_file.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace zephlin::providers {

using commands::ModelIntent;

// A kind of saved credential; sets of them are kept and written in this order.
enum class Category {
    intelligence,
    open_ai_api_key,
    anthropic_api_key,
    claude_plan,
    chat_gpt_plan,
    compatible_endpoint_api_key,
    google_oauth,
    xai_oauth,
};

std::string_view category_name(Category value);
void write_json(json::JsonWriter& writer, Category value);
std::expected<Category, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Category>);
// The exact, case-sensitive name; others are refused naming the expected ones.
std::expected<Category, std::string> category_from_name(std::string_view name);
std::expected<ModelIntent, std::string> model_intent_from_name(std::string_view name);

// `.zephlin-saved.json`.
struct SavedIntent {
    std::uint8_t version = 1;
    std::set<Category> categories;
    std::optional<ModelIntent> model;                // null when absent
    std::optional<std::string> compatible_endpoint;  // null when absent

    bool operator==(const SavedIntent&) const = default;
};

void write_json(json::JsonWriter& writer, const SavedIntent& record);
std::expected<SavedIntent, std::string> parse_saved_intent(std::string_view text);

std::filesystem::path saved_intent_path(const std::filesystem::path& root);

// The record, or the default one (version 1, nothing saved) when the file is missing,
// unreadable, not a record or of another version. Never fails.
SavedIntent read_saved_intent(const std::filesystem::path& root);
// The same, with none in place of the default record.
std::optional<SavedIntent> read_saved_intent_if_any(const std::filesystem::path& root);
// The record, none when there is no file, or why the file there cannot be used ("<path>: <cause>").
std::expected<std::optional<SavedIntent>, std::string> read_saved_intent_checked(const std::filesystem::path& root);

// The credential of an OpenAI-compatible endpoint, kept only as the sealed value of
// OPENAI_COMPATIBLE_CREDENTIAL. Both keys required, no other allowed.
struct CompatibleCredential {
    std::string base_url;
    std::string api_key;

    bool operator==(const CompatibleCredential&) const = default;
};

void write_json(json::JsonWriter& writer, const CompatibleCredential& record);
std::expected<CompatibleCredential, std::string> parse_compatible_credential(std::string_view text);

// An API key whose trimmed text is neither empty nor "no-key-needed".
bool is_usable_endpoint_key(std::string_view key);

// The stored key, exactly as stored, when the stored text is a credential for `base_url` (trimmed;
// compared byte for byte) with a usable key; otherwise "That saved endpoint key is unavailable for
// this address. Enter its API key again."
std::expected<std::string, commands::Problem> saved_endpoint_key(std::string_view base_url,
                                                                 std::string_view stored_credential);

// What the saving reads of a start's resolved model sign-in.
struct ModelSignIn {
    enum class Kind {
        none,
        open_ai_api_key,
        anthropic_api_key,
        claude_plan,
        chat_gpt_plan,
        provider_oauth,
        compatible_endpoint,
    };
    Kind kind = Kind::none;
    std::string chatgpt_token_store;  // chat_gpt_plan: the token store's JSON text
    std::string provider;             // provider_oauth: "google" or "xai"
    std::string base_url;             // compatible_endpoint
    std::string api_key;              // compatible_endpoint
};

// The sign-in of a start's credentials. Their Google/xAI form carries no provider name, so the
// caller gives the chosen provider for it (ignored for the other kinds).
ModelSignIn model_sign_in_of(const stack::ModelCredentials& credentials, std::string_view oauth_provider = {});

// `plain` is set in `.env`, `managed` sealed, the names of `drop` removed from `.env`.
// Failures: the credential cache's Problem unchanged (sealing), "Zephlin could not prepare the
// endpoint key for saving.", "Zephlin could not save the model sign-in. Try Start again.",
// "Zephlin could not record the saved connections. Your previous settings are kept; try Start
// again.", "Zephlin could not write its settings."
std::expected<void, commands::Problem> save_model_choice(stack::CredentialCache& cache, const std::filesystem::path& root,
                                                         const stack::EnvValues& plain,
                                                         const stack::EnvValues& managed,
                                                         const stack::EnvValues& drop, const ModelSignIn& sign_in);
// The same through the process-wide credential cache.
std::expected<void, commands::Problem> save_model_choice(const std::filesystem::path& root,
                                                         const stack::EnvValues& plain,
                                                         const stack::EnvValues& managed,
                                                         const stack::EnvValues& drop, const ModelSignIn& sign_in);

}  // namespace zephlin::providers
