/*
 * Turns the records of the header into compact JSON and reads a few of their types back. Each
 * enumeration has one table of names, and its name function, its writer and, where one exists, its
 * reader all go through that table, so the two directions cannot drift apart. Record writers open
 * an object, emit their keys in a fixed order and close it, handing nested records and lists back
 * to the writer through `value_field`. Reading a `Failure` goes through one shared shape, used
 * both for a whole answer text and for an already parsed value. The functions keep no state apart
 * from that shape, which is built once.
 */
#include "commands/records.h"

#include "platform/json/reader.h"

namespace zephlin::commands {

namespace {

using json::EnumName;

// This table and the login kinds serve writing only, since no reader here uses them. The other
// tables are read through as well, so changing a spelling there also changes which stored texts
// are accepted.
constexpr EnumName<WindowsFixOutcome> windows_fix_outcome_names[] = {
    {"restart-needed", WindowsFixOutcome::restart_needed}, {"done", WindowsFixOutcome::done}};
constexpr EnumName<LoginKind> login_kind_names[] = {
    {"plan", LoginKind::plan}, {"api-key", LoginKind::api_key}, {"endpoint", LoginKind::endpoint},
    {"oauth", LoginKind::oauth}};
// The order of the entries is visible outside: a refused name is answered with the accepted names
// in table order, here `host-processes` and then `containers`.
constexpr EnumName<CleanupFailure> cleanup_failure_names[] = {
    {"host-processes", CleanupFailure::host_processes}, {"containers", CleanupFailure::containers}};
constexpr EnumName<LocalEvalOwnership> local_eval_ownership_names[] = {
    {"created", LocalEvalOwnership::created}, {"shared", LocalEvalOwnership::shared}};
constexpr EnumName<LocalEvalPhase> local_eval_phase_names[] = {
    {"installed", LocalEvalPhase::installed}, {"app-opened", LocalEvalPhase::app_opened},
    {"signed-in", LocalEvalPhase::signed_in}, {"provider-validated", LocalEvalPhase::provider_validated}};
// These spellings are written and read back, so a renamed entry makes a value stored under the old
// name unreadable. A new enumerator needs its own row here, because the enumeration and the table
// are tied together only by hand.
constexpr EnumName<ModelIntent> model_intent_names[] = {
    {"open-ai-api-key", ModelIntent::open_ai_api_key},
    {"anthropic-api-key", ModelIntent::anthropic_api_key},
    {"claude-plan", ModelIntent::claude_plan},
    {"chat-gpt-plan", ModelIntent::chat_gpt_plan},
    {"compatible-endpoint", ModelIntent::compatible_endpoint},
    {"google-oauth", ModelIntent::google_oauth},
    {"xai-oauth", ModelIntent::xai_oauth},
};

// Writes a key and then hands the value to the writer's generic entry point. The record writers
// use it for nested records, enumerations and lists of records. The key must come directly before
// its value, so the two calls belong together.
template <class T>
void value_field(json::JsonWriter& writer, std::string_view key, const T& value) {
    writer.key(key);
    writer.write_value(value);
}

// The shape is a function-local static: it is built on the first call, the language makes that
// initialisation safe across threads, and later calls return a reference to the same object. The
// return type is deduced, so this definition has to stand above the functions that call it.
const auto& failure_shape() {
    // The order of the two required members matters beyond error texts: in the array form the
    // first element becomes `connection` and the second `code`. Swapping the lines would silently
    // swap the two texts, because both are strings.
    static const auto shape = json::record_shape<Failure>(
        "Failure", json::UnknownKeys::refuse, json::required("connection", &Failure::connection),
        json::required("code", &Failure::code));
    return shape;
}

}  // namespace

// ---- enumerations ---------------------------------------------------------------------------------

std::string_view windows_fix_outcome_name(WindowsFixOutcome value) {
    return json::enum_name<WindowsFixOutcome>(value, windows_fix_outcome_names);
}
std::string_view login_kind_name(LoginKind value) { return json::enum_name<LoginKind>(value, login_kind_names); }
std::string_view cleanup_failure_name(CleanupFailure value) {
    return json::enum_name<CleanupFailure>(value, cleanup_failure_names);
}
std::string_view local_eval_ownership_name(LocalEvalOwnership value) {
    return json::enum_name<LocalEvalOwnership>(value, local_eval_ownership_names);
}
std::string_view local_eval_phase_name(LocalEvalPhase value) {
    return json::enum_name<LocalEvalPhase>(value, local_eval_phase_names);
}
std::string_view model_intent_name(ModelIntent value) {
    return json::enum_name<ModelIntent>(value, model_intent_names);
}

// These overloads write an enumeration as a JSON string holding its table name, so
// `LoginKind::api_key` becomes `"api-key"` with the quotes. Being in the namespace of the
// enumerations, they can be found by argument-dependent lookup when a list or a record holds such
// a value.
void write_json(json::JsonWriter& writer, WindowsFixOutcome value) { writer.string(windows_fix_outcome_name(value)); }
void write_json(json::JsonWriter& writer, LoginKind value) { writer.string(login_kind_name(value)); }
void write_json(json::JsonWriter& writer, CleanupFailure value) { writer.string(cleanup_failure_name(value)); }
void write_json(json::JsonWriter& writer, LocalEvalOwnership value) { writer.string(local_eval_ownership_name(value)); }
void write_json(json::JsonWriter& writer, LocalEvalPhase value) { writer.string(local_eval_phase_name(value)); }
void write_json(json::JsonWriter& writer, ModelIntent value) { writer.string(model_intent_name(value)); }

// Accepts the plain name or an object with that name as its single key and null as its value, so
// `"containers"` and `{"containers":null}` give the same result. Any other value comes back as an
// error text and not as a default.
std::expected<CleanupFailure, std::string> read_cleanup_failure(const nlohmann::json& value) {
    return json::read_enum<CleanupFailure>(value, cleanup_failure_names);
}
// The unnamed `std::type_identity` argument carries no data. C++ cannot overload on the return
// type alone, so this tag is what tells the readers for the different result types apart.
std::expected<CleanupFailure, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<CleanupFailure>) {
    return read_cleanup_failure(value);
}
std::expected<LocalEvalOwnership, std::string> read_json_value(const nlohmann::json& value,
                                                               std::type_identity<LocalEvalOwnership>) {
    return json::read_enum<LocalEvalOwnership>(value, local_eval_ownership_names);
}
std::expected<LocalEvalPhase, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<LocalEvalPhase>) {
    return json::read_enum<LocalEvalPhase>(value, local_eval_phase_names);
}
std::expected<ModelIntent, std::string> read_json_value(const nlohmann::json& value, std::type_identity<ModelIntent>) {
    return json::read_enum<ModelIntent>(value, model_intent_names);
}

// ---- progress -------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const PullingImage& record) {
    writer.begin_object();
    writer.field("name", record.name);
    writer.field("bytes", record.bytes);
    // Presence is decided by the optional and not by the number, so a size that is known to be
    // zero still gets its key.
    writer.field_if("size", record.size);
    // A plain bool has no absent state, so the condition does that work: the key appears with
    // `true` or not at all. A reader of this JSON has to take a missing key as false.
    if (record.awaiting_engine) writer.field("awaitingEngine", true);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const DownloadProgress& record) {
    writer.begin_object();
    writer.field("done", record.done);
    writer.field("total", record.total);
    writer.field("bytes", record.bytes);
    writer.field_if("bytesPerSecond", record.bytes_per_second);
    // The list is written even when it is empty, as `"pulling":[]`, so the key can be relied on.
    value_field(writer, "pulling", record.pulling);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const SetupStep& record) {
    writer.begin_object();
    writer.field("step", record.step);
    writer.field("ok", record.ok);
    writer.field("detail", record.detail);
    writer.field("running", record.running);
    // An amount of 0 is written as `"downloadBytes":0`; only an empty optional drops the key. The
    // two therefore mean different things to whoever reads the step.
    writer.field_if("downloadBytes", record.download_bytes);
    // When present, the whole nested object is written by the `DownloadProgress` overload. A
    // default one still appears, with zero counts and an empty list.
    writer.field_if("downloads", record.downloads);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const QuitProgress& record) {
    writer.begin_object();
    writer.field("seq", record.seq);
    value_field(writer, "steps", record.steps);
    writer.end_object();
}

// ---- status ---------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const ProcessMemory& record) {
    writer.begin_object();
    writer.field("name", record.name);
    // The key stays with null when there is no figure, so an entry without a memory reading keeps
    // its name in the list and is distinct from one that uses 0 bytes.
    writer.field_or_null("memoryBytes", record.memory_bytes);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const DesktopStatus& record) {
    writer.begin_object();
    writer.field("zephlinRunning", record.zephlin_running);
    writer.field("zephlinHeld", record.zephlin_held);
    // The three process lists share one element type and so one layout; a change to the
    // `ProcessMemory` writer shows in all of them.
    value_field(writer, "processes", record.processes);
    value_field(writer, "containers", record.containers);
    writer.field_or_null("intelligenceStack", record.intelligence_stack);
    value_field(writer, "intelligenceContainers", record.intelligence_containers);
    writer.field_or_null("engine", record.engine);
    writer.field("root", record.root);
    writer.field_or_null("appPort", record.app_port);
    writer.field("version", record.version);
    writer.field("build", record.build);
    writer.end_object();
}

// ---- engine ---------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const EngineStatus& record) {
    writer.begin_object();
    writer.field_or_null("engine", record.engine);
    writer.field_or_null("address", record.address);
    writer.field("responding", record.responding);
    // This key is spelled with an underscore, unlike the camel-case keys of the status record.
    // Keys are the literal text given here, and nothing converts the member names.
    writer.field_or_null("engine_socket", record.engine_socket);
    writer.field("detail", record.detail);
    writer.end_object();
}

// ---- upgrades -------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const UpgradeDue& record) {
    writer.begin_object();
    writer.field("from", record.from);
    writer.field("to", record.to);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const UpgradeOutcome& record) {
    writer.begin_object();
    writer.field("from", record.from);
    writer.field("to", record.to);
    writer.field("moved", record.moved);
    // A notice is written as a nested object. It does not depend on `moved`: the two are written
    // independently, so a notice can stand beside either value.
    writer.field_or_null("notice", record.notice);
    writer.end_object();
}

// ---- app updates ----------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const UpdateProgress& record) {
    writer.begin_object();
    writer.field("downloaded", record.downloaded);
    writer.field_or_null("total", record.total);
    writer.field("restarting", record.restarting);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const UpdateOffer& record) {
    writer.begin_object();
    writer.field_or_null("version", record.version);
    writer.field("current", record.current);
    // Null here means that no progress record is held, while a record with `downloaded` at 0 is
    // still written as an object.
    writer.field_or_null("installing", record.installing);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const ShellUpdateStatus& record) {
    writer.begin_object();
    writer.field("configured", record.configured);
    writer.field("available", record.available);
    writer.field_or_null("version", record.version);
    writer.field("detail", record.detail);
    writer.end_object();
}

// ---- providers ------------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const Caution& record) {
    writer.begin_object();
    writer.field("says", record.says);
    // The underscores are part of the written key, so bringing it into line with keys such as
    // `attemptId` would change the output.
    writer.field("reads_more_at", record.reads_more_at);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const ProviderOption& record) {
    writer.begin_object();
    writer.field("id", record.id);
    writer.field("name", record.name);
    writer.field("summary", record.summary);
    // Each login goes through the `LoginKind` writer, so the list becomes an array of names in its
    // given order; no logins gives `[]`.
    value_field(writer, "logins", record.logins);
    writer.field_or_null("mark", record.mark);
    writer.field_or_null("caution", record.caution);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const OAuthStart& record) {
    writer.begin_object();
    writer.field("attemptId", record.attempt_id);
    writer.field("url", record.url);
    writer.field_or_null("userCode", record.user_code);
    writer.end_object();
}

// ---- saved setup ----------------------------------------------------------------------------------

void write_json(json::JsonWriter& writer, const SavedKeyFlags& record) {
    writer.begin_object();
    // Three states reach the output: true, false and null. Testing such a value for truth alone
    // would merge false with absent.
    writer.field_or_null("openai", record.openai);
    writer.field_or_null("anthropic", record.anthropic);
    writer.field_or_null("compatible", record.compatible);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const SavedSessionFlags& record) {
    writer.begin_object();
    writer.field_or_null("openai", record.openai);
    writer.field_or_null("anthropic", record.anthropic);
    // These two keys vanish when absent, whereas the two above turn into null. With google empty
    // and xai false the object ends in `"xai":false` and has no `google` key at all.
    writer.field_if("google", record.google);
    writer.field_if("xai", record.xai);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const SavedModelState& record) {
    writer.begin_object();
    value_field(writer, "modelApiKeys", record.model_api_keys);
    value_field(writer, "modelSessions", record.model_sessions);
    writer.field_or_null("model", record.model);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const Launch& record) {
    writer.begin_object();
    // An empty choice gives `{"harness":null}`, which is not the same as a missing launch: in that
    // case the setup writer leaves out the whole `launch` key.
    writer.field_or_null("harness", record.harness);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const LocalEvalSummary& record) {
    writer.begin_object();
    writer.field("stack", record.stack);
    value_field(writer, "ownership", record.ownership);
    value_field(writer, "phase", record.phase);
    writer.field("connected", record.connected);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const SavedSetup& record) {
    writer.begin_object();
    // The map's own ordering decides the key order. It compares bytes, so capitals come before
    // small letters: `B`, `a`, `b`.
    writer.string_map("values", record.values);
    value_field(writer, "saved", record.saved);
    writer.field_if("launch", record.launch);
    writer.field_if("installation", record.installation);
    writer.field("autoStart", record.auto_start);
    writer.field_if("localEval", record.local_eval);
    writer.end_object();
}

// ---- connection-status failure --------------------------------------------------------------------

std::expected<std::optional<Failure>, std::string> read_failure(std::string_view text) {
    // Syntax is checked over the whole text first, so a malformed body or a repeated key is
    // refused here, before its content is looked at.
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(std::move(value.error()));
    // The null case must come before the shape, which can only yield a `Failure`. The return value
    // is a success holding an empty optional, so callers need two checks: first whether reading
    // worked, then whether there is a failure.
    if (value->is_null()) return std::optional<Failure>{};
    auto failure = failure_shape().read(*value);
    if (!failure) return std::unexpected(std::move(failure.error()));
    return std::optional<Failure>{std::move(*failure)};
}

std::expected<Failure, std::string> read_json_value(const nlohmann::json& value, std::type_identity<Failure>) {
    // Goes straight to the shape without the null case of `read_failure`, because this result type
    // has no way to say that there is no failure.
    return failure_shape().read(value);
}

}  // namespace zephlin::commands
