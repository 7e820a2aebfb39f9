/*
 * Keeps a root's record of the chosen model sign-in and of the kinds of credential saved for it,
 * and saves a new choice so that a failed step is rolled back. The save reads the old record,
 * stages the sealed secrets, then writes the ChatGPT token store, the record and `.env`, setting
 * each file aside before changing it; the staged secrets are committed last. A separate function
 * decides which categories survive a change of sign-in. Reading comes in a strict form that
 * reports what is wrong and looser forms that treat a bad record as absent.
 */
#include "providers/model_choice.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

#include <array>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

namespace zephlin::providers {
namespace {

// These texts are what the record file holds, and the same table serves writing and reading.
// Changing one leaves existing files with a name that matches no entry.
constexpr json::EnumName<Category> category_names[] = {
    {"intelligence", Category::intelligence},
    {"open-ai-api-key", Category::open_ai_api_key},
    {"anthropic-api-key", Category::anthropic_api_key},
    {"claude-plan", Category::claude_plan},
    {"chat-gpt-plan", Category::chat_gpt_plan},
    {"compatible-endpoint-api-key", Category::compatible_endpoint_api_key},
    {"google-oauth", Category::google_oauth},
    {"xai-oauth", Category::xai_oauth},
};

// The sealed value under this name is a JSON object with the address and the key together, so the
// key can later be checked against the address it was saved for.
constexpr std::string_view credential_name = "OPENAI_COMPATIBLE_CREDENTIAL";
constexpr std::uint64_t max_record_bytes = 1024 * 1024;

// What the user is told when a step of the save fails; for the file steps the cause goes into the
// problem's detail.
constexpr std::string_view prepare_said = "Zephlin could not prepare the endpoint key for saving.";
constexpr std::string_view token_store_said = "Zephlin could not save the model sign-in. Try Start again.";
constexpr std::string_view record_said =
    "Zephlin could not record the saved connections. Your previous settings are kept; try Start again.";
constexpr std::string_view env_said = "Zephlin could not write its settings.";
constexpr std::string_view unavailable_key_said =
    "That saved endpoint key is unavailable for this address. Enter its API key again.";

std::string trimmed_text(std::string_view text) { return std::string(text::trim_white_space(text)); }

// The managed secrets whose presence in a start's secrets decides one category each.
constexpr std::array<std::pair<std::string_view, Category>, 4> secret_categories = {{
    {"INTELLIGENCE_API_KEY", Category::intelligence},
    {"OPENAI_API_KEY", Category::open_ai_api_key},
    {"ANTHROPIC_API_KEY", Category::anthropic_api_key},
    {"CLAUDE_CODE_OAUTH_TOKEN", Category::claude_plan},
}};

// Rewrites the parts of the record that depend on the chosen sign-in. It runs after the managed
// secrets have been applied, so its removals win: an OpenAI key given together with a provider
// sign-in does not stay listed. It also relies on the caller having cleared the compatible
// endpoint, which only its last case adds back.
void apply_sign_in(SavedIntent& record, const ModelSignIn& sign_in) {
    auto& set = record.categories;
    using Kind = ModelSignIn::Kind;
    switch (sign_in.kind) {
        case Kind::none:
        case Kind::open_ai_api_key:
        case Kind::anthropic_api_key:
        case Kind::claude_plan:
            // These kinds displace the account sign-ins only. The key categories are left as the
            // secrets step set them, so a saved OpenAI key stays listed when the Claude plan is
            // chosen.
            set.erase(Category::chat_gpt_plan);
            set.erase(Category::google_oauth);
            set.erase(Category::xai_oauth);
            if (sign_in.kind == Kind::none) record.model.reset();
            if (sign_in.kind == Kind::open_ai_api_key) record.model = ModelIntent::open_ai_api_key;
            if (sign_in.kind == Kind::anthropic_api_key) record.model = ModelIntent::anthropic_api_key;
            if (sign_in.kind == Kind::claude_plan) record.model = ModelIntent::claude_plan;
            return;
        case Kind::chat_gpt_plan:
            set.erase(Category::google_oauth);
            set.erase(Category::xai_oauth);
            // The plan becomes the chosen model either way, but the category says that a token
            // store was saved, so a blank store takes it off the list.
            if (text::is_blank(sign_in.chatgpt_token_store)) {
                set.erase(Category::chat_gpt_plan);
            } else {
                set.insert(Category::chat_gpt_plan);
            }
            record.model = ModelIntent::chat_gpt_plan;
            return;
        case Kind::provider_oauth: {
            // A two-way choice: whatever is not "google" is recorded as xAI. Inserting one
            // category and erasing the other keeps the two from being listed together.
            const bool google = sign_in.provider == "google";
            set.erase(Category::open_ai_api_key);
            set.erase(Category::chat_gpt_plan);
            set.erase(google ? Category::xai_oauth : Category::google_oauth);
            set.insert(google ? Category::google_oauth : Category::xai_oauth);
            record.model = google ? ModelIntent::google_oauth : ModelIntent::xai_oauth;
            return;
        }
        case Kind::compatible_endpoint:
            set.erase(Category::open_ai_api_key);
            set.erase(Category::chat_gpt_plan);
            set.erase(Category::google_oauth);
            set.erase(Category::xai_oauth);
            // Without a usable key there is no credential to list, so neither the category nor the
            // address is recorded; the model is still set to the endpoint.
            if (is_usable_endpoint_key(sign_in.api_key)) {
                set.insert(Category::compatible_endpoint_api_key);
                record.compatible_endpoint = trimmed_text(sign_in.base_url);
            }
            record.model = ModelIntent::compatible_endpoint;
            return;
    }
}

}  // namespace

std::string_view category_name(Category value) { return json::enum_name<Category>(value, category_names); }

void write_json(json::JsonWriter& writer, Category value) { writer.string(category_name(value)); }

std::expected<Category, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Category>) {
    return json::read_enum<Category>(value, category_names);
}

// Wrapping the name as a JSON string sends it through the reader the record file uses, so both
// accept the same names and fail alike.
std::expected<Category, std::string> category_from_name(std::string_view name) {
    return json::read_enum<Category>(nlohmann::json(std::string(name)), category_names);
}

std::expected<ModelIntent, std::string> model_intent_from_name(std::string_view name) {
    return commands::read_json_value(nlohmann::json(std::string(name)), std::type_identity<ModelIntent>{});
}

void write_json(json::JsonWriter& writer, const SavedIntent& record) {
    writer.begin_object();
    writer.field("version", record.version);
    writer.key("categories");
    writer.begin_array();
    for (const auto category : record.categories) write_json(writer, category);
    writer.end_array();
    writer.field_or_null("model", record.model);
    writer.field_or_null("compatible_endpoint", record.compatible_endpoint);
    writer.end_object();
}

namespace {

// The file form: categories as a list (repeats fold into the set).
struct SavedIntentFile {
    std::uint8_t version = 1;
    std::vector<Category> categories;
    std::optional<ModelIntent> model;
    std::optional<std::string> compatible_endpoint;
};

}  // namespace

// Checks the shape only: the version is passed on as found, and read_saved_intent_checked()
// decides whether it can be used. The shape is static, so it is built on the first call and
// reused.
std::expected<SavedIntent, std::string> parse_saved_intent(std::string_view text) {
    static const auto shape = json::record_shape<SavedIntentFile>(
        "SavedIntent", json::UnknownKeys::refuse, json::required("version", &SavedIntentFile::version),
        json::required("categories", &SavedIntentFile::categories),
        json::optional("model", &SavedIntentFile::model),
        // Defaulted, so the array form may leave it off: three or four elements.
        json::defaulted("compatible_endpoint", &SavedIntentFile::compatible_endpoint));
    auto file = shape.read_text(text);
    if (!file) return std::unexpected(std::move(file.error()));
    SavedIntent record;
    record.version = file->version;
    record.categories.insert(file->categories.begin(), file->categories.end());
    record.model = file->model;
    record.compatible_endpoint = std::move(file->compatible_endpoint);
    return record;
}

std::filesystem::path saved_intent_path(const std::filesystem::path& root) { return root / ".zephlin-saved.json"; }

// There are three outcomes: no file is a success holding nothing, a file that cannot be read,
// parsed or matched to version 1 is an error that starts with its path, and anything else is the
// record.
std::expected<std::optional<SavedIntent>, std::string> read_saved_intent_checked(const std::filesystem::path& root) {
    const auto path = saved_intent_path(root);
    auto bytes = fs::read_file(path, max_record_bytes);
    if (!bytes) {
        if (bytes.error().kind == fs::ReadErrorKind::not_found) return std::nullopt;
        return std::unexpected(path.string() + ": " + bytes.error().message);
    }
    auto record = parse_saved_intent(*bytes);
    if (!record) return std::unexpected(path.string() + ": " + record.error());
    if (record->version != 1)
        return std::unexpected(path.string() + ": version " + std::to_string(record->version) + " is not one this Zephlin reads");
    return std::move(*record);
}

// Folds an error and a missing file into the same empty result; use the checked form where the
// difference matters.
std::optional<SavedIntent> read_saved_intent_if_any(const std::filesystem::path& root) {
    auto record = read_saved_intent_checked(root);
    return record ? std::move(*record) : std::nullopt;
}

// Never fails: a missing or unreadable record comes back as a default one, which is also what a
// save then starts from.
SavedIntent read_saved_intent(const std::filesystem::path& root) {
    return read_saved_intent_if_any(root).value_or(SavedIntent{});
}

void write_json(json::JsonWriter& writer, const CompatibleCredential& record) {
    writer.begin_object();
    writer.field("base_url", record.base_url);
    writer.field("api_key", record.api_key);
    writer.end_object();
}

std::expected<CompatibleCredential, std::string> parse_compatible_credential(std::string_view text) {
    static const auto shape = json::record_shape<CompatibleCredential>(
        "CompatibleCredential", json::UnknownKeys::refuse, json::required("base_url", &CompatibleCredential::base_url),
        json::required("api_key", &CompatibleCredential::api_key));
    return shape.read_text(text);
}

// The text "no-key-needed" marks an endpoint without a key and counts as no key. The comparison is
// made after trimming and is exact, so " no-key-needed " is refused while "No-Key-Needed" passes
// as a key.
bool is_usable_endpoint_key(std::string_view key) {
    const auto text = text::trim_white_space(key);
    return !text.empty() && text != "no-key-needed";
}

// Hands out a saved key only for the address it was saved with. The given address is trimmed and
// must then equal the stored one byte for byte, so an added trailing slash already makes it
// another address. An unreadable credential, a different address and an unusable key all give the
// same problem.
std::expected<std::string, commands::Problem> saved_endpoint_key(std::string_view base_url,
                                                                 std::string_view stored_credential) {
    auto credential = parse_compatible_credential(stored_credential);
    if (credential && credential->base_url == text::trim_white_space(base_url) &&
        is_usable_endpoint_key(credential->api_key))
        return std::move(credential->api_key);
    return std::unexpected(commands::make_problem(std::string(unavailable_key_said)));
}

// Flattens the credentials variant into a kind plus the fields that kind needs; the others keep
// their defaults. The provider's name is passed in separately and is used for a provider sign-in
// only.
ModelSignIn model_sign_in_of(const stack::ModelCredentials& credentials, std::string_view oauth_provider) {
    using Kind = ModelSignIn::Kind;
    ModelSignIn sign_in;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, stack::NoModel>) {
                sign_in.kind = Kind::none;
            } else if constexpr (std::is_same_v<T, stack::OpenAiApiKey>) {
                sign_in.kind = Kind::open_ai_api_key;
            } else if constexpr (std::is_same_v<T, stack::AnthropicApiKey>) {
                sign_in.kind = Kind::anthropic_api_key;
            } else if constexpr (std::is_same_v<T, stack::ClaudePlan>) {
                sign_in.kind = Kind::claude_plan;
            } else if constexpr (std::is_same_v<T, stack::ChatGptPlan>) {
                sign_in.kind = Kind::chat_gpt_plan;
                sign_in.chatgpt_token_store = c.token_store_json;
            } else if constexpr (std::is_same_v<T, stack::ProviderSignIn>) {
                sign_in.kind = Kind::provider_oauth;
                sign_in.provider = std::string(oauth_provider);
            } else {
                // If the variant gains another alternative, compilation stops here instead of the
                // newcomer being taken for an endpoint.
                static_assert(std::is_same_v<T, stack::CompatibleEndpoint>);
                sign_in.kind = Kind::compatible_endpoint;
                sign_in.base_url = c.base_url;
                sign_in.api_key = c.key;
            }
        },
        credentials);
    return sign_in;
}

// In `managed`, a name with a value is to be sealed, a blank one is to be removed, and a name left
// out keeps its category as it is. `plain` goes into `.env` and the names in `drop` come out of
// it. On failure the first problem is returned after the earlier steps have been rolled back.
std::expected<void, commands::Problem> save_model_choice(stack::CredentialCache& cache, const std::filesystem::path& root,
                                                         const stack::EnvValues& plain,
                                                         const stack::EnvValues& managed,
                                                         const stack::EnvValues& drop, const ModelSignIn& sign_in) {
    // The record as it stands, read once: the seal step asks it and the record step rewrites it.
    SavedIntent record = read_saved_intent(root);

    // 1. The secrets to seal, with the endpoint credential added or marked for removal.
    stack::EnvValues secrets = managed;
    const bool endpoint_key = sign_in.kind == ModelSignIn::Kind::compatible_endpoint && is_usable_endpoint_key(sign_in.api_key);
    if (endpoint_key) {
        // Both parts are trimmed before sealing; saved_endpoint_key() trims the address it is
        // asked about, so the two can match.
        const CompatibleCredential credential{trimmed_text(sign_in.base_url), trimmed_text(sign_in.api_key)};
        // The sealed text must read back as a credential; bytes that are no text would not.
        if (!text::is_valid_utf8(credential.base_url) || !text::is_valid_utf8(credential.api_key))
            return std::unexpected(commands::make_problem(std::string(prepare_said)));
        secrets[std::string(credential_name)] = json::to_json_text(credential);
    } else if (record.categories.contains(Category::compatible_endpoint_api_key)) {
        // An empty value marks the credential for removal. The record still describes the previous
        // choice here, so this happens only if an endpoint key had been saved.
        secrets[std::string(credential_name)] = "";
    }

    // 2. Seal the new values; the old sealed files stay aside, and blank names stay sealed, until
    // the record and `.env` name the new choice.
    auto staged = cache.stage(root, secrets);
    // Returns directly because undo dereferences `staged`, and no file has been set aside yet.
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Every later failure puts back what was changed, so the record never names a secret that is gone.
    std::vector<fs::KeptFile> kept;
    const auto undo = [&](commands::Problem problem) -> std::expected<void, commands::Problem> {
        // Files go back newest first, then the staged secrets are rolled back. A file that cannot
        // be restored is logged and the rest still get their turn; the caller receives the problem
        // that started the undo.
        for (auto file = kept.rbegin(); file != kept.rend(); ++file) {
            if (auto back = file->put_back(); !back)
                std::fprintf(stderr, "[credentials] could not put a saved file back: %s\n", back.error().c_str());
        }
        cache.roll_back(*staged);
        return std::unexpected(std::move(problem));
    };
    // Has to run before the file in question is written, so that undo can restore it even if that
    // write fails halfway. It only reports a refusal; calling undo is left to the caller.
    const auto keep = [&](const std::filesystem::path& path, std::string_view said) -> std::optional<commands::Problem> {
        auto file = fs::keep_file(path);
        if (!file) return commands::make_problem_with_detail(std::string(said), path.string() + ": " + file.error());
        kept.push_back(std::move(*file));
        return std::nullopt;
    };

    // 3. The ChatGPT token store, "{}" for every other sign-in.
    const stack::ModelCredentials store_source =
        sign_in.kind == ModelSignIn::Kind::chat_gpt_plan
            ? stack::ModelCredentials(stack::ChatGptPlan{sign_in.chatgpt_token_store})
            : stack::ModelCredentials(stack::NoModel{});
    if (auto refused = keep(stack::chatgpt_auth_path(root), token_store_said)) return undo(std::move(*refused));
    if (auto written = stack::write_chatgpt_auth(root, store_source); !written)
        return undo(commands::make_problem_with_detail(std::string(token_store_said),
                                                       stack::chatgpt_auth_path(root).string() + ": " +
                                                           written.error().message));

    // 4. The record.
    for (const auto& [name, category] : secret_categories) {
        const auto given = managed.find(std::string(name));
        // A name that is not in `managed` says nothing about its secret. With only OPENAI_API_KEY
        // given as "", that category is erased and the other three stay as they were.
        if (given == managed.end()) continue;
        if (text::is_blank(given->second)) {
            record.categories.erase(category);
        } else {
            record.categories.insert(category);
        }
    }
    // Cleared for every choice, in step with the secrets above, where an old credential is either
    // replaced or marked for removal. apply_sign_in() must come after this, or the endpoint it
    // adds would be wiped again.
    record.categories.erase(Category::compatible_endpoint_api_key);
    record.compatible_endpoint.reset();
    apply_sign_in(record, sign_in);
    // The reader accepts version 1 alone.
    record.version = 1;

    // 5. Written whole.
    if (auto refused = keep(saved_intent_path(root), record_said)) return undo(std::move(*refused));
    // The record is written after the secrets are staged and before they are committed, so a
    // failure here can still return to the old record with its old secrets.
    if (auto written = stack::write_file_atomically(saved_intent_path(root), json::to_json_text(record)); !written)
        return undo(commands::make_problem_with_detail(std::string(record_said),
                                                       saved_intent_path(root).string() + ": " + written.error().message));

    // 6. `.env`: plain settings in, managed names out.
    if (auto refused = keep(root / ".env", env_said)) return undo(std::move(*refused));
    // The last of the three files: once this succeeds, nothing more is undone.
    if (auto updated = stack::update_env_file(root / ".env", plain, drop); !updated)
        return undo(commands::make_problem_with_detail(std::string(env_said), updated.error().message));

    // 7. The new choice is whole: the old sealed values go now.
    for (auto& file : kept) file.drop();
    // The copies set aside are gone by now, so a problem from the commit is returned as it is,
    // without an undo, and the new files stay.
    return cache.commit(*staged);
}

// Does the same with the cache that stack::credential_cache() returns; the longer overload lets
// the caller supply one.
std::expected<void, commands::Problem> save_model_choice(const std::filesystem::path& root,
                                                         const stack::EnvValues& plain,
                                                         const stack::EnvValues& managed,
                                                         const stack::EnvValues& drop, const ModelSignIn& sign_in) {
    return save_model_choice(stack::credential_cache(), root, plain, managed, drop, sign_in);
}

}  // namespace zephlin::providers
