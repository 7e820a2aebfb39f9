/*
 * Gives the crash harness a table of record kinds, each row with a setup, a writer, a strict
 * reader and a mapping from sequence number to expected version. The child process calls a row's
 * writer with a growing number, which is carried in some field of that record; the harness process
 * calls the reader, which takes the number out again. A reader has three answers that must stay
 * apart: no record, a number, or a failure for something that is there but not whole. The two
 * processes meet only in the folder, so the paths and encoding of a writer and its reader have to
 * change together.
 */
#include "fuzz/crash_writers.h"

#include "host/allow_list.h"
#include "installation/records.h"
#include "installation/release_files.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "providers/model_choice.h"
#include "providers/model_oauth.h"
#include "shell/shutdown_notices.h"
#include "stack/credential_cache.h"
#include "stack/env_file.h"
#include "stack/project.h"
#include "stack/root_records.h"
#include "telemetry/telemetry.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <fstream>

namespace zephlin::reliability {
namespace {

using Path = std::filesystem::path;
using Read = std::expected<std::optional<std::uint64_t>, std::string>;
using Done = std::expected<void, std::string>;

// 1 MiB, well above the roughly 48 KiB of a payload, so a whole record is never refused for its
// size.
constexpr std::uint64_t max_bytes = 1 << 20;

// The rest of the text after the prefix must be one decimal number and nothing else. "seq-12"
// gives 12, while "seq-", "seq-12x", "seq--1" and a number too large for 64 bits give none.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string seq_text(std::uint64_t seq) { return fmt::format("seq-{}", seq); }

// Answers with a number or a failure, never with an empty value; callers deal with an absent
// record before they get here.
Read seq_of(std::string_view text) {
    if (auto seq = number_after(text, "seq-")) return *seq;
    return std::unexpected(fmt::format("not a version: {:?}", std::string(text)));
}

// 48 KiB whose every byte depends on the sequence number, so a mix of two versions or a cut shows.
std::string payload(std::uint64_t seq) {
    // The first line names the version, from which `read_payload` can build the expected bytes
    // again.
    std::string out = fmt::format("seq={}\n", seq);
    // The added 1 gives sequence number 0 a starting state of 1; a state of 0 would stay 0 through
    // the shifts and fill the body with one letter.
    std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
    // The header counts towards the 49152 bytes, the closing line does not: version 7 comes to
    // 49159 bytes in all. The body is letters only, so the first line end is always the header's.
    while (out.size() < 48 * 1024) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(static_cast<char>('a' + x % 26));
    }
    out += fmt::format("\nend={}\n", seq);
    return out;
}

// The file, none when it does not exist, a failure for anything else.
std::expected<std::optional<std::string>, std::string> read_bytes(const Path& path) {
    auto bytes = fs::read_file(path, max_bytes);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().kind == fs::ReadErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(bytes.error().message);
}

// An empty file is a partial payload, not an absent one.
Read read_payload(const Path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    const std::string& text = **bytes;
    const auto line_end = text.find('\n');
    // The header alone proves nothing: the whole payload of that version is built again and
    // compared, so a changed, missing or extra byte anywhere is a failure. A file cut inside its
    // header has no line end and fails as well.
    auto seq = line_end == std::string::npos ? std::nullopt : number_after(text.substr(0, line_end), "seq=");
    if (!seq || text != payload(*seq)) return std::unexpected(fmt::format("a partial payload of {} bytes", text.size()));
    return *seq;
}

// The version mapping for records that can hold the sequence number itself.
std::uint64_t same(std::uint64_t seq) { return seq; }
Done nothing_to_set_up(const Path&) { return {}; }

std::unexpected<std::string> problem_text(const commands::Problem& problem) {
    return std::unexpected(problem.said + (problem.detail ? ": " + *problem.detail : std::string()));
}

// ---- plain file writers --------------------------------------------------------------------------

Done write_atomic(const Path& dir, std::uint64_t seq) { return fs::write_file_atomic(dir / "record.bin", payload(seq)); }
// Also the reader for the sibling and the non-atomic writer, because all three write `record.bin`
// with the same payload.
Read read_atomic(const Path& dir) { return read_payload(dir / "record.bin"); }

Done write_sibling(const Path& dir, std::uint64_t seq) {
    // This ending is one that `is_temporary_name` looks for; with another one the leftovers would
    // go uncounted.
    return fs::write_file_via_sibling(dir / "record.bin", payload(seq), ".partial");
}

// Deletes the target first and writes it in place: a kill in between loses the record.
Done write_non_atomic(const Path& dir, std::uint64_t seq) {
    std::filesystem::remove(dir / "record.bin");
    std::ofstream out(dir / "record.bin", std::ios::binary | std::ios::trunc);
    // The stream is closed on return, before the child prints the number. Bytes handed to the
    // kernel outlive SIGKILL, so an acknowledged version is in the file.
    out << payload(seq);
    return {};
}

// ---- JSON records --------------------------------------------------------------------------------

Done write_json_record(const Path& dir, std::uint64_t seq) {
    return stack::write_json_file(dir, "record.json", stack::SavedProject{seq_text(seq)});
}
// An absent file is told apart before parsing; an empty or cut one goes on to the parser and must
// come back as a failure.
Read read_json_record(const Path& dir) {
    auto bytes = read_bytes(dir / "record.json");
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto value = json::parse_strict(**bytes);
    if (!value) return std::unexpected(value.error());
    // The test for an object comes first, since the lookup by key makes sense only for one.
    // Exactly one member is allowed, so an extra field fails as much as a missing one.
    if (!value->is_object() || value->size() != 1 || !(*value)["project"].is_string())
        return std::unexpected("not a project record: " + **bytes);
    return seq_of((*value)["project"].get<std::string>());
}

// Common first step of the prepared and launched setups: three small files, each holding its own
// name and a line end. It stops at the first one that cannot be written.
Done set_up_release(const Path& dir) {
    for (auto name : {installation::deployment_marker_file_name, installation::image_list_file_name,
                      installation::compose_file_name}) {
        if (auto written = fs::write_file_atomic(dir / name, std::string(name) + "\n"); !written) return written;
    }
    return {};
}

commands::HarnessChoice harness_of(std::uint64_t seq) { return {seq_text(seq), std::nullopt}; }

// Looks for the file itself, because an empty `launch` does not say whether the record is missing
// or unreadable. If the existence check itself fails, the code goes on to judge `launch` instead
// of reporting the record absent.
Read seq_of_launch(const Path& record, const std::optional<commands::Launch>& launch) {
    std::error_code error;
    if (!std::filesystem::exists(record, error) && !error) return std::nullopt;
    if (!launch || !launch->harness) return std::unexpected("the record does not read");
    return seq_of(launch->harness->id);
}

Done write_prepared(const Path& dir, std::uint64_t seq) {
    // The version travels in the harness id; the image list is the same each time.
    auto saved = installation::save_prepared_record(dir, harness_of(seq), {"busybox:1"});
    if (!saved) return problem_text(saved.error());
    return {};
}
Read read_prepared(const Path& dir) {
    return seq_of_launch(dir / stack::prepared_record_file_name, installation::read_prepared_record(dir));
}

Done set_up_launched(const Path& dir) {
    if (auto release = set_up_release(dir); !release) return release;
    // Saves a prepared record without a harness. The launched record must still be absent after
    // this, because the harness ends a run whose record reads as present before the first write.
    auto saved = installation::save_prepared_record(dir, std::nullopt, {});
    if (!saved) return problem_text(saved.error());
    return {};
}
Done write_launched(const Path& dir, std::uint64_t seq) {
    auto saved = installation::save_launched_record(dir, harness_of(seq));
    if (!saved) return problem_text(saved.error());
    return {};
}
Read read_launched(const Path& dir) {
    return seq_of_launch(dir / stack::launched_record_file_name, installation::read_launch_record(dir));
}

// The root named is a folder per version, made before the write (the writer makes it canonical).
Done write_last_root(const Path& dir, std::uint64_t seq) {
    const auto root = dir / "roots" / seq_text(seq);
    std::error_code error;
    // Succeeds too when the folder is already there, so a version can be written again.
    std::filesystem::create_directories(root, error);
    if (error) return std::unexpected(error.message());
    auto saved = installation::save_last_launched_root(dir / "roaming", root);
    if (!saved) return problem_text(saved.error());
    return {};
}
Read read_last_root(const Path& dir) {
    const auto file = dir / "roaming" / stack::last_launched_root_file_name;
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error) return std::nullopt;
    auto root = stack::read_last_launched_root(dir / "roaming");
    if (!root) return std::unexpected("the last launched root does not read");
    // The version is the last part of the saved path: a root ending in `roots/seq-5` gives 5.
    return seq_of(root->filename().string());
}

// ---- settings and secrets ------------------------------------------------------------------------

constexpr std::string_view user_lines = "# the user's own\nUSER_KEY=kept\n";
constexpr std::array<std::string_view, 2> env_keys = {"USER_KEY", "ZEPHLIN_SEQ"};

// The file exists from the start with the user's lines in it, so for this kind "absent" means that
// `ZEPHLIN_SEQ` is not set yet, not that there is no file.
Done set_up_env(const Path& dir) { return fs::write_file_atomic(dir / ".env", user_lines); }
Done write_env(const Path& dir, std::uint64_t seq) {
    auto written = stack::update_env_file(dir / ".env", {{"ZEPHLIN_SEQ", std::to_string(seq)}}, {});
    if (!written) return std::unexpected(written.error().message);
    return {};
}
Read read_env(const Path& dir) {
    auto values = stack::read_env_file(dir / ".env", env_keys);
    if (!values) return std::unexpected(values.error().message);
    // Checked before the sequence number: a rewrite that drops the user's line is a failure even
    // if the number it carries is right.
    if (!values->contains("USER_KEY")) return std::unexpected("the user's own line was lost");
    if (!values->contains("ZEPHLIN_SEQ")) return std::nullopt;
    // The bare number gets its prefix back so that it passes the same strict parse as the others:
    // "12" becomes "seq-12", and an empty value fails.
    return seq_of("seq-" + values->at("ZEPHLIN_SEQ"));
}

// The writing child and the reading harness both build their cache from these options, so the two
// processes name the same key file inside the run's folder.
stack::CredentialCacheOptions cache_options(const Path& dir) {
    stack::CredentialCacheOptions options;
    options.key_file_for_testing = dir / "key" / "seal.key";
    return options;
}
Done write_secret(const Path& dir, std::uint64_t seq) {
    // A new cache for each write, and another in the reader, so the value read back cannot come
    // from an object that lived through the kill.
    stack::CredentialCache cache(cache_options(dir));
    auto written = cache.write(dir / "root", "OPENAI_API_KEY", seq_text(seq));
    if (!written) return problem_text(written.error());
    return {};
}
Read read_secret(const Path& dir) {
    stack::CredentialCache cache(cache_options(dir));
    auto value = cache.read(dir / "root", "OPENAI_API_KEY");
    if (!value) return problem_text(value.error());
    // The outer check was for a failed read; this one is for a read that worked and found no
    // secret, which is the state before the first write.
    if (!*value) return std::nullopt;
    return seq_of(**value);
}

Done write_oauth(const Path& dir, std::uint64_t seq) {
    providers::Credentials record;
    record.session_id = "session";
    record.provider = "google";
    record.client_id = "client";
    // The reader takes the version from this field. Apart from the expiry, the other fields are
    // the same in all versions.
    record.access_token = seq_text(seq);
    record.refresh_token = "refresh";
    record.expires_at = seq;
    record.scope = "scope";
    record.proxy_token = "proxy";
    // Nothing sets this flag, so the save is never asked to stop from here.
    const std::atomic<bool> cancel = false;
    return providers::save_model_oauth(dir, record, cancel);
}
Read read_oauth(const Path& dir) {
    std::error_code error;
    // Tested before loading, because a failed load would make the state before the first write
    // look like a damaged record.
    if (!std::filesystem::exists(providers::model_oauth_path(dir), error) && !error) return std::nullopt;
    auto record = providers::load_model_oauth(dir, "google");
    if (!record) return std::unexpected(record.error());
    return seq_of(record->access_token);
}

// Every step of a saved model choice carries the version: the sealed key first, then the token
// store and the record, `.env` last. A kill between any two leaves settings that read, with the
// sealed key never older than `.env`.
Done write_model_choice(const Path& dir, std::uint64_t seq) {
    stack::CredentialCache cache(cache_options(dir));
    providers::ModelSignIn sign_in;
    // Consecutive versions switch the kind of sign-in, so kills also land between the two. Version
    // 4 saves a token store holding "seq-4"; version 5 saves as an API key with no store given.
    if (seq % 2 == 0) {
        sign_in.kind = providers::ModelSignIn::Kind::chat_gpt_plan;
        sign_in.chatgpt_token_store = fmt::format(R"({{"tokens":{{"access_token":"{}"}}}})", seq_text(seq));
    } else {
        sign_in.kind = providers::ModelSignIn::Kind::open_ai_api_key;
    }
    auto saved = providers::save_model_choice(cache, dir / "root", {{"ZEPHLIN_SEQ", std::to_string(seq)}},
                                              {{"OPENAI_API_KEY", seq_text(seq)}}, {}, sign_in);
    if (!saved) return problem_text(saved.error());
    return {};
}
Read read_model_choice(const Path& dir) {
    constexpr std::array<std::string_view, 2> keys = {"OPENAI_API_KEY", "ZEPHLIN_SEQ"};
    stack::CredentialCache cache(cache_options(dir));
    const auto root = dir / "root";
    auto settings = cache.read_settings(root, root / ".env", keys);
    if (!settings) return problem_text(settings.error());
    // `.env` decides whether a choice exists. A first save killed after sealing its key but before
    // `.env` was written still reads as absent, which the harness accepts while nothing is
    // acknowledged.
    if (!settings->contains("ZEPHLIN_SEQ")) return std::nullopt;
    auto seq = seq_of("seq-" + settings->at("ZEPHLIN_SEQ"));
    if (!seq || !*seq) return seq;
    if (!providers::read_saved_intent_if_any(root)) return std::unexpected("the saved choice record does not read");
    // A missing key turns into empty text, which `seq_of` refuses, so it is reported as out of
    // step like an old one.
    auto sealed = seq_of(settings->contains("OPENAI_API_KEY") ? settings->at("OPENAI_API_KEY") : "");
    // The sealed key may be ahead but not behind. A kill midway through version 8 can leave key 8
    // with `.env` 7, which passes and reads as 7; key 6 with `.env` 7 is a failure.
    if (!sealed || !*sealed || **sealed < **seq)
        return std::unexpected(fmt::format("the sealed key is out of step with .env version {}", **seq));
    return seq;
}

// ---- telemetry, approvals, shutdown notices ------------------------------------------------------

Path telemetry_path(const Path& dir) { return dir / "telemetry" / telemetry::state_file_name; }
Done write_telemetry(const Path& dir, std::uint64_t seq) {
    telemetry::PersistedState state;
    // The version fills the last twelve hexadecimal digits of an otherwise fixed id: 255 ends it
    // in 0000000000ff.
    state.install_id = fmt::format("00000000-0000-4000-8000-{:012x}", seq);
    state.activated = true;
    auto written = telemetry::write_telemetry_state(telemetry_path(dir), state);
    if (!written) return std::unexpected(written.error().detail);
    return {};
}
Read read_telemetry(const Path& dir) {
    auto bytes = read_bytes(telemetry_path(dir));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto state = telemetry::read_persisted_state(**bytes);
    if (!state) return std::unexpected(state.error());
    // Text that parses is not enough; the state must also pass the program's own check before its
    // version is taken.
    if (auto checked = telemetry::check_telemetry_state(*state); !checked) return std::unexpected(checked.error());
    std::uint64_t seq = 0;
    // The fixed part is 24 characters long, four groups with their dashes, so the rest is the
    // version in base 16: 0000000000ff gives 255 again.
    const auto tail = std::string_view(state->install_id).substr(24);
    std::from_chars(tail.data(), tail.data() + tail.size(), seq, 16);
    return seq;
}

Path allow_list_path(const Path& dir) { return dir / "roaming" / "host-command-approvals.json"; }
Done write_allow_list(const Path& dir, std::uint64_t seq) {
    // One entry per version, with the number as the bot id and a constant root that the reader
    // compares.
    auto saved = host::save_allow_list(allow_list_path(dir), {{{seq_text(seq), "/srv/project"}}});
    if (!saved) return std::unexpected(saved.error().text);
    return {};
}
Read read_allow_list(const Path& dir) {
    std::error_code error;
    // Has to come before the load: an empty list would otherwise stand for both a missing file and
    // an unreadable one, and the check before the first write would fail.
    if (!std::filesystem::exists(allow_list_path(dir), error) && !error) return std::nullopt;
    // The loader reads anything unreadable as an empty list; every version holds one entry.
    const auto list = host::load_allow_list(allow_list_path(dir));
    if (list.folders.size() != 1 || list.folders[0].root != "/srv/project")
        return std::unexpected("the allow list does not read");
    return seq_of(list.folders[0].bot_id);
}

// A notice carries only its kinds of failure: the versions cycle through the three sets.
std::uint64_t notice_version(std::uint64_t seq) { return seq % 3; }
// Version 0 holds the host line, 1 the compose line and 2 both; sequence number 4 gives version 1.
// Three sets are the fewest that tell the version before M from M and M + 1: with 7 acknowledged,
// 1 or 2 is expected and a leftover 6 reads as 0.
Done write_notice(const Path& dir, std::uint64_t seq) {
    std::vector<std::string> lines;
    const auto version = notice_version(seq);
    if (version != 1) lines.push_back(std::string(shell::exit_failure_prefix) + "Host process 12 did not stop");
    if (version != 0) lines.push_back(std::string(shell::exit_failure_prefix) + "Compose down failed: exit 1");
    return shell::write_shutdown_notices(lines, dir);
}
Read read_notice(const Path& dir) {
    auto bytes = read_bytes(dir / shell::quit_cleanup_notice_name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto kinds = shell::parse_quit_cleanup_notice(**bytes);
    if (!kinds) return std::unexpected(kinds.error());
    using shell::CleanupFailure;
    // The comparison is by order as well as content, so the host failure has to come before the
    // container one, as the writer puts them.
    if (*kinds == std::vector{CleanupFailure::host_processes}) return 0;
    if (*kinds == std::vector{CleanupFailure::containers}) return 1;
    if (*kinds == std::vector{CleanupFailure::host_processes, CleanupFailure::containers}) return 2;
    return std::unexpected("an unexpected set of failures: " + **bytes);
}

// Rows are filled by position: name, setup, write, read, version mapping, then values that keep
// their defaults when left out. The name is also the child's argument and the test's name, so it
// must be unique and made of letters, digits and underscores. The array size has to follow the
// number of rows; a larger one would leave an entry with an empty name and no functions.
const std::array<CrashWriter, 14> writers = {{
    {"write_file_atomic", nothing_to_set_up, write_atomic, read_atomic, same},
    {"write_file_via_sibling", nothing_to_set_up, write_sibling, read_atomic, same},
    {"write_json_file", nothing_to_set_up, write_json_record, read_json_record, same},
    {"prepared_record", set_up_release, write_prepared, read_prepared, same},
    {"launched_record", set_up_launched, write_launched, read_launched, same},
    {"last_launched_root", nothing_to_set_up, write_last_root, read_last_root, same},
    {"update_env_file", set_up_env, write_env, read_env, same},
    {"sealed_secret", nothing_to_set_up, write_secret, read_secret, same},
    {"provider_credentials", nothing_to_set_up, write_oauth, read_oauth, same},
    {"telemetry_state", nothing_to_set_up, write_telemetry, read_telemetry, same},
    {"allow_list", nothing_to_set_up, write_allow_list, read_allow_list, same},
    {"shutdown_notice", nothing_to_set_up, write_notice, read_notice, notice_version},
    // The sealed key, the token store, the record and `.env`.
    {"save_model_choice", nothing_to_set_up, write_model_choice, read_model_choice, same, false, 4, 3},
    {"non_atomic_for_testing", nothing_to_set_up, write_non_atomic, read_atomic, same, true},
}};

}  // namespace

std::span<const CrashWriter> crash_writers() { return writers; }

// The pointer goes into the static table and stays valid for the whole program. An unknown name
// gives null, on which the child ends with its usage code 64.
const CrashWriter* find_crash_writer(std::string_view name) {
    for (const auto& writer : writers) {
        if (writer.name == name) return &writer;
    }
    return nullptr;
}

// Goes by name alone, and `count_temporaries` relies on it. A writer that names its temporary
// files in some other way needs its pattern added here, or its leftovers never reach the counts
// the test limits.
bool is_temporary_name(std::string_view name) {
    return name.starts_with(fs::default_temp_prefix) || name.ends_with(".tmp") || name.ends_with(".partial");
}

}  // namespace zephlin::reliability
