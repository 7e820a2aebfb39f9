/*
 * Keeps one small JSON record in an installation root and treats whatever it cannot fully validate
 * as absent. Saving and marking both read the current file, build a StoredRecord and end in
 * write_and_read_back, whose answer comes from a fresh strict read and not from memory. The digest
 * stays inside StoredRecord; callers get a RecordedBackEnd without it. Nothing guards the span
 * between that first read and the write, so overlapping updates can lose one another's changes.
 */
#include "intelligence/local_eval_record.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "stack/project.h"

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

namespace zephlin::intelligence {

namespace {

// The record is a few hundred bytes; a big file is not this record.
constexpr std::uint64_t max_record_bytes = 64 * 1024;

// Used both to parse and to write, as is the phase table below. Changing a text here makes records
// already stored with the old text unreadable, and so counted as no record.
constexpr std::array<json::EnumName<LocalEvalOwnership>, 2> ownership_names = {{
    {"created", LocalEvalOwnership::created},
    {"shared", LocalEvalOwnership::shared},
}};

constexpr std::array<json::EnumName<LocalEvalPhase>, 4> phase_names = {{
    {"installed", LocalEvalPhase::installed},
    {"app-opened", LocalEvalPhase::app_opened},
    {"signed-in", LocalEvalPhase::signed_in},
    {"provider-validated", LocalEvalPhase::provider_validated},
}};

// The whole record as stored, the digest included.
struct StoredRecord {
    // Eight bits wide, so the reader must refuse larger numbers and not wrap them: 257 wrapped
    // would be 1 and pass the version check.
    std::uint8_t version = 0;
    std::string stack;
    LocalEvalOwnership ownership = LocalEvalOwnership::created;
    std::string cli_sha256;
    LocalEvalPhase phase = LocalEvalPhase::installed;
    // Empty when the key is missing. Users of this field go through value_or(false), so a missing
    // key and a stored false mean the same.
    std::optional<bool> connected;
};

void write_json(json::JsonWriter& writer, const StoredRecord& record) {
    writer.begin_object();
    // Always the literal 1, whatever record.version holds, because the reader accepts no other
    // version.
    writer.field("version", std::uint64_t{1});
    writer.field("stack", record.stack);
    write_ownership_entry(writer, "ownership", record.ownership);
    writer.field("cliSha256", record.cli_sha256);
    write_phase_entry(writer, "phase", record.phase);
    // A file that says "connected":false loses the key on its next rewrite.
    if (record.connected.value_or(false)) writer.field("connected", true);
    writer.end_object();
}

}  // namespace

// Found by the record toolkit for the two enumerations.
std::expected<LocalEvalOwnership, std::string> read_json_value(const nlohmann::json& value,
                                                               std::type_identity<LocalEvalOwnership>) {
    return json::read_enum<LocalEvalOwnership>(value, ownership_names);
}
// The type_identity argument picks the overload, since a JSON value alone does not say which
// enumeration is wanted.
std::expected<LocalEvalPhase, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<LocalEvalPhase>) {
    return json::read_enum<LocalEvalPhase>(value, phase_names);
}

namespace {

// Built once on first use, then shared by reference; C++ makes the initialisation of a local
// static thread-safe.
const auto& record_shape() {
    static const auto shape = json::record_shape<StoredRecord>(
        "Record", json::UnknownKeys::refuse, json::required("version", &StoredRecord::version),
        json::required("stack", &StoredRecord::stack), json::required("ownership", &StoredRecord::ownership),
        json::required("cliSha256", &StoredRecord::cli_sha256), json::required("phase", &StoredRecord::phase),
        json::optional("connected", &StoredRecord::connected));
    return shape;
}

// Missing, oversized, malformed and invalid files all give the same empty answer, so callers
// cannot tell damage from absence. A save over a damaged record therefore starts afresh,
// unconnected.
std::optional<StoredRecord> read_local_eval_file(const std::filesystem::path& root) {
    auto bytes = fs::read_file(root / local_eval_record_file_name, max_record_bytes);
    if (!bytes) return std::nullopt;
    auto record = record_shape().read_text(*bytes);
    if (!record) return std::nullopt;
    // The shape settles keys and types; this settles values. A stack of "a.b" is a proper string
    // and gets this far, then is refused.
    if (record->version != 1 || !is_valid_stack_id(record->stack) || !is_tool_digest(record->cli_sha256))
        return std::nullopt;
    return std::move(*record);
}

RecordedBackEnd recorded_view(const StoredRecord& record) {
    return RecordedBackEnd{record.stack, record.ownership, record.connected.value_or(false), record.phase};
}

// Explicit ranges keep the locale out of it, and negative char values simply fail, where
// std::isalnum would be undefined for them.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Writes the record and answers what reads back.
std::expected<RecordedBackEnd, commands::Problem> write_and_read_back(const std::filesystem::path& root,
                                                                      const StoredRecord& record) {
    if (auto written = stack::write_json_file(root, local_eval_record_file_name, record); !written)
        return std::unexpected(commands::make_problem_with_detail(std::string(save_record_sentence), written.error()));
    // The new file is already in place at this point, so a failure from here on does not mean the
    // old record survives.
    auto back = read_local_eval_file(root);
    if (!back)
        return std::unexpected(
            commands::make_problem_with_detail(std::string(save_record_sentence), "the saved record did not read back"));
    return recorded_view(*back);
}

}  // namespace

std::string_view ownership_name(LocalEvalOwnership ownership) {
    return json::enum_name<LocalEvalOwnership>(ownership, ownership_names);
}

std::string_view phase_name(LocalEvalPhase phase) { return json::enum_name<LocalEvalPhase>(phase, phase_names); }

// Differs from the stored form: no version or digest, and `connected` is written even when false.
void write_json(json::JsonWriter& writer, const RecordedBackEnd& record) {
    writer.begin_object();
    writer.field("stack", record.stack);
    write_ownership_entry(writer, "ownership", record.ownership);
    write_phase_entry(writer, "phase", record.phase);
    writer.field("connected", record.connected);
    writer.end_object();
}

bool is_valid_stack_id(std::string_view text) {
    // The empty test must come first, as front() on an empty view is undefined. The length counts
    // bytes, and a non-ASCII UTF-8 character fails because none of its bytes is an ASCII letter or
    // digit.
    if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_tool_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<RecordedBackEnd> read_local_eval_record(const std::filesystem::path& root) {
    auto record = read_local_eval_file(root);
    if (!record) return std::nullopt;
    return recorded_view(*record);
}

std::expected<RecordedBackEnd, commands::Problem> save_local_eval_record(const std::filesystem::path& root,
                                                                         std::string_view stack,
                                                                         LocalEvalOwnership ownership,
                                                                         std::string_view digest) {
    // Checked before the stack id, so a call with both wrong reports the digest.
    if (!is_tool_digest(digest)) return std::unexpected(commands::make_problem(std::string(invalid_digest_sentence)));
    // A record that would not read back is never written over a good one.
    if (!is_valid_stack_id(stack))
        return std::unexpected(commands::make_problem_with_detail(std::string(save_record_sentence), "invalid stack id"));
    // Read before the write replaces the file, as the old record is the only source for
    // `connected`.
    const auto current = read_local_eval_file(root);
    StoredRecord record;
    record.version = 1;
    record.stack = std::string(stack);
    record.ownership = ownership;
    record.cli_sha256 = std::string(digest);
    // Saving again restarts the phase: a record at signed-in returns to installed, even when its
    // connection is kept.
    record.phase = LocalEvalPhase::installed;
    // With stack "a" stored as connected, saving "a" gives true and saving "b" gives false. No
    // current record also gives false, which the writer leaves out.
    record.connected = current && current->stack == stack && current->connected.value_or(false);
    return write_and_read_back(root, record);
}

std::expected<RecordedBackEnd, commands::Problem> mark_back_end_connected(const std::filesystem::path& root,
                                                                          std::string_view stack) {
    auto record = read_local_eval_file(root);
    // A damaged record is reported like a missing one, since the reader gives nothing for either.
    if (!record || record->stack != stack) return std::unexpected(commands::make_problem(std::string(no_record_sentence)));
    record->connected = true;
    return write_and_read_back(root, *record);
}

// Returns an owned copy, so the result can outlive the text that was passed in.
std::optional<std::string> recorded_stack_id(std::string_view stack) {
    if (!is_valid_stack_id(stack)) return std::nullopt;
    return std::string(stack);
}

void write_phase_entry(json::JsonWriter& writer, std::string_view key, LocalEvalPhase phase) {
    writer.field(key, phase_name(phase));
}

void write_ownership_entry(json::JsonWriter& writer, std::string_view key, LocalEvalOwnership ownership) {
    writer.field(key, ownership_name(ownership));
}

void write_engine_entry(json::JsonWriter& writer, std::string_view key, engine::Engine engine) {
    writer.field(key, engine::engine_name(engine));
}

}  // namespace zephlin::intelligence
