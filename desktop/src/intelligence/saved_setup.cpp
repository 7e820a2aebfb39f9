/*
 * Gathers what an installation root already holds into one SavedSetup and writes that as JSON for
 * the setup page. The reader combines `.env`, the saved AI choice, the credential cache and the
 * installation records; stored keys and tokens only decide flags and are erased before the
 * settings map goes into the result. A saved choice that cannot be read becomes a problem inside
 * the result, and the other sources are still read. The notice about a failed stop stands apart
 * from this: it is reported by deleting its file.
 */
#include "intelligence/saved_setup.h"

#include "installation/records.h"
#include "platform/text/utf8.h"
#include "providers/model_choice.h"
#include "stack/compose_environment.h"
#include "stack/credential_cache.h"
#include "state/root.h"
#include "state/shell.h"

#include <array>
#include <system_error>

namespace zephlin::intelligence {
namespace {

constexpr std::array<std::string_view, 6> env_names = {"OPENAI_API_KEY",  "ANTHROPIC_API_KEY",
                                                       "OPENAI_BASE_URL", "OPENAI_CONTAINER_BASE_URL",
                                                       "BOT_MODEL",       "CLAUDE_CODE_OAUTH_TOKEN"};
// Read to decide the saved flags, never handed to the page.
constexpr std::array<std::string_view, 3> secret_names = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                                                          "CLAUDE_CODE_OAUTH_TOKEN"};

// Turns false into no value, so a flag built here reaches the JSON as true or null, never as
// false.
std::optional<bool> true_or_null(bool value) { return value ? std::optional<bool>(true) : std::nullopt; }

void write_true_or_null(json::JsonWriter& writer, std::string_view key, const std::optional<bool>& value) {
    writer.key(key);
    if (value) {
        writer.boolean(*value);
    } else {
        writer.null();
    }
}

}  // namespace

// The order of the calls is the order of the members in the text. `google` and `xai` are left out
// when false, while the other session flags are written in either case.
void write_json(json::JsonWriter& writer, const SavedSetup& record) {
    writer.begin_object();
    writer.string_map("values", record.values);
    writer.key("saved");
    writer.begin_object();
    writer.key("modelApiKeys");
    writer.begin_object();
    write_true_or_null(writer, "openai", record.saved.model_api_keys.openai);
    write_true_or_null(writer, "anthropic", record.saved.model_api_keys.anthropic);
    write_true_or_null(writer, "compatible", record.saved.model_api_keys.compatible);
    writer.end_object();
    writer.key("modelSessions");
    writer.begin_object();
    write_true_or_null(writer, "openai", record.saved.model_sessions.openai);
    writer.field("anthropic", record.saved.model_sessions.anthropic);
    if (record.saved.model_sessions.google) writer.field("google", true);
    if (record.saved.model_sessions.xai) writer.field("xai", true);
    writer.end_object();
    writer.key("model");
    if (record.saved.model) {
        writer.string(commands::model_intent_name(*record.saved.model));
    } else {
        writer.null();
    }
    writer.end_object();
    writer.field_if("launch", record.launch);
    writer.field_if("installation", record.installation);
    writer.field("autoStart", record.auto_start);
    writer.field_if("localEval", record.local_eval);
    writer.field_if("savedProblem", record.saved_problem);
    writer.end_object();
}

SavedSetup read_saved_setup(const std::filesystem::path& root, bool stopped_since_launch) {
    using providers::Category;
    SavedSetup setup;
    auto values = stack::read_env_settings(root / ".env", env_names);
    auto checked = providers::read_saved_intent_checked(root);
    // A failed read sets the problem but does not end the function: the flags below then rest on
    // `.env` and the credential cache alone.
    if (!checked)
        setup.saved_problem = commands::make_problem_with_detail(std::string(saved_choice_unreadable_sentence), checked.error());
    // Two different cases end in an empty intent: a failed read, which set the problem above, and
    // a read that succeeded but found no record, which sets none.
    const auto intent = checked ? checked->value_or(providers::SavedIntent{}) : providers::SavedIntent{};
    const auto saved = [&](Category category) { return intent.categories.contains(category); };
    const auto has = [&](std::string_view name) { return values.contains(std::string(name)); };

    auto& keys = setup.saved.model_api_keys;
    keys.openai = true_or_null(has("OPENAI_API_KEY") || saved(Category::open_ai_api_key));
    keys.anthropic = true_or_null(has("ANTHROPIC_API_KEY") || saved(Category::anthropic_api_key));
    const auto base_url = values.find("OPENAI_BASE_URL");
    // All four conditions must hold, because a key belongs to the endpoint it was saved for. With
    // port 11434 saved and port 9999 in `.env`, the flag stays null. The saved endpoint is
    // compared with the trimmed setting, so spaces around the setting do not matter.
    keys.compatible = true_or_null(base_url != values.end() && intent.model == commands::ModelIntent::compatible_endpoint &&
                                   saved(Category::compatible_endpoint_api_key) &&
                                   intent.compatible_endpoint == text::trim_white_space(base_url->second));

    auto& sessions = setup.saved.model_sessions;
    sessions.openai = true_or_null(stack::has_chatgpt_auth(root) || saved(Category::chat_gpt_plan));
    sessions.anthropic =
        has("CLAUDE_CODE_OAUTH_TOKEN") || stack::has_cached_secret(root, "CLAUDE_CODE_OAUTH_TOKEN");
    sessions.google = saved(Category::google_oauth);
    sessions.xai = saved(Category::xai_oauth);
    setup.saved.model = intent.model;

    // This has to stay after the last use of `has` and before the move: earlier, the key flags
    // would be lost; later, the secrets would already be in the result.
    for (auto name : secret_names) values.erase(std::string(name));
    setup.values = std::move(values);
    setup.local_eval = read_local_eval_record(root);
    // A launch record without a back-end record is not reported, so `local_eval` must be read
    // first.
    if (setup.local_eval) setup.launch = installation::read_launch_record(root);
    setup.installation = installation::read_prepared_record(root);
    setup.auto_start = !stopped_since_launch;
    return setup;
}

SavedSetup already_configured(state::Shell& shell, std::string_view root) {
    return read_saved_setup(state::root_path(root), shell.stopped_since_launch.load());
}

std::optional<commands::Problem> last_local_eval_stop_failure(state::Shell& shell) {
    const auto root = state::resolve_current_root(shell, state::default_root_folder());
    std::error_code error;
    // `remove` returns false without an error when the file is not there, so no notice and a
    // failed deletion both give none. The deletion is also what makes the report happen once; the
    // text of the notice is not read.
    if (!std::filesystem::remove(root / stop_notice_file_name, error) || error) return std::nullopt;
    return commands::make_problem_with_detail(std::string(stop_failure_sentence), stop_failure_detail);
}

}  // namespace zephlin::intelligence
