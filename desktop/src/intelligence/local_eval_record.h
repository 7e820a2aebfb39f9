#pragma once
// The installation's record of its local intelligence back end, `.zephlin-local-eval.json` in the
// installation root: which back-end stack it set up, whether it created that stack or shares one,
// which build of the back end's tool set it up, how far the setup came, and whether the
// installation was connected to it.
//
//   {"version":1,"stack":"…","ownership":"created"|"shared","cliSha256":"<64 hex>",
//    "phase":"installed"|"app-opened"|"signed-in"|"provider-validated","connected":true}
//
// Written compact, keys in that order, `connected` only when true. Reading is strict: a key not
// listed, a missing key (all but `connected`), a wrong type, a duplicate key, `version` other than
// 1, a stack id that breaks the stack id rule or a digest that is not 64 characters of 0-9 and a-f
// (upper case refused) all make the file count as no record. Readers never fail.
//
// Writes go through `<name>.tmp`, renamed over the record (the stack's JSON file writer): a reader
// sees the old or the new record, never none. Two writers at once are not coordinated (the last
// rename wins); the back-end commands run one at a time.
//
// Blocking file work, no lock.

#include "commands/engine_runtime.h"
#include "commands/problem.h"
#include "platform/json/writer.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::intelligence {

inline constexpr std::string_view local_eval_record_file_name = ".zephlin-local-eval.json";
inline constexpr std::string_view save_record_sentence =
    "Zephlin could not save its local evaluation progress. Check that the installation folder is writable, then try again.";
inline constexpr std::string_view invalid_digest_sentence = "Zephlin refused an invalid CLI digest.";
inline constexpr std::string_view no_record_sentence = "Zephlin has no record of that back end.";

enum class LocalEvalOwnership { created, shared };
enum class LocalEvalPhase { installed, app_opened, signed_in, provider_validated };

// "created", "shared"; "installed", "app-opened", "signed-in", "provider-validated".
std::string_view ownership_name(LocalEvalOwnership ownership);
std::string_view phase_name(LocalEvalPhase phase);

// What callers get of the record: everything but the tool digest.
struct RecordedBackEnd {
    std::string stack;
    LocalEvalOwnership ownership = LocalEvalOwnership::created;
    bool connected = false;
    LocalEvalPhase phase = LocalEvalPhase::installed;
    bool operator==(const RecordedBackEnd&) const = default;
};

// {"stack":…,"ownership":…,"phase":…,"connected":…}: the saved setup's `localEval` member.
void write_json(json::JsonWriter& writer, const RecordedBackEnd& record);

// 1 to 128 characters; the first an ASCII letter or digit, the others ASCII letters, digits, "_"
// or "-".
bool is_valid_stack_id(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_tool_digest(std::string_view text);

// None when the root has no usable record.
std::optional<RecordedBackEnd> read_local_eval_record(const std::filesystem::path& root);

// Writes {version 1, stack, ownership, digest, phase installed}, keeping `connected` only when the
// current record names the same stack, and answers what reads back. A digest that is not 64
// lower-case hex characters: `invalid_digest_sentence`, nothing written. A failed write:
// `save_record_sentence` with the writer's text as detail; a record that does not read back
// afterwards (changed in between): the same sentence, detail "the saved record did not read back".
// Callers pass stack ids that follow the stack id rule; another is refused with
// `save_record_sentence` and the detail "invalid stack id", nothing written.
std::expected<RecordedBackEnd, commands::Problem> save_local_eval_record(const std::filesystem::path& root,
                                                                         std::string_view stack,
                                                                         LocalEvalOwnership ownership,
                                                                         std::string_view digest);

// Sets `connected` in the record of that stack, every other field (the phase included) kept.
// No record, or one of another stack: `no_record_sentence`, nothing written.
std::expected<RecordedBackEnd, commands::Problem> mark_back_end_connected(const std::filesystem::path& root,
                                                                          std::string_view stack);

// The record's `stack` text as a stack id for the back end's tool, the stack id rule applied
// again; none for a text that breaks it (the reader never hands one out).
std::optional<std::string> recorded_stack_id(std::string_view stack);

// JSON writer steps: each appends one member `"key":"value"` to the object being written.
void write_phase_entry(json::JsonWriter& writer, std::string_view key, LocalEvalPhase phase);
void write_ownership_entry(json::JsonWriter& writer, std::string_view key, LocalEvalOwnership ownership);
void write_engine_entry(json::JsonWriter& writer, std::string_view key, engine::Engine engine);

}  // namespace zephlin::intelligence
