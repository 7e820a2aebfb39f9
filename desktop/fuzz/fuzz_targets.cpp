#include "fuzz/fuzz_targets.h"

#include "commands/records.h"
#include "host/allow_list.h"
#include "host/host_access.h"
#include "installation/pull_progress.h"
#include "installation/release_download.h"
#include "intelligence/app_connectors.h"
#include "page/speech.h"
#include "platform/http/form.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "providers/loopback_request.h"
#include "providers/model_choice.h"
#include "providers/model_oauth.h"
#include "providers/plan_text.h"
#include "self_update/update_feed.h"
#include "shell/shutdown_notices.h"
#include "stack/env_file.h"
#include "stack/host_processes.h"
#include "telemetry/telemetry.h"
#include "testing/build_paths.h"
#include "testing/fake_release_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace zephlin::reliability {
namespace {

using Fault = std::optional<std::string>;

std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c >= 32 && c < 127 && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

// A record that reads must write back to a text that reads as the same record and writes back the
// same text again.
template <class Record, class Parse>
Fault check_round_trip(std::string_view input, Parse parse) {
    auto record = parse(input);
    if (!record) return std::nullopt;
    const auto text = json::to_json_text(*record);
    auto again = parse(text);
    if (!again) return fmt::format("the written record {} does not read: {}", shown(text), again.error());
    if (!(*again == *record)) return fmt::format("the written record {} reads as another record", shown(text));
    if (json::to_json_text(*again) != text) return fmt::format("writing {} again changes it", shown(text));
    return std::nullopt;
}

Fault check_json_strict(std::string_view input) {
    auto value = json::parse_strict(input);
    if (!value) return std::nullopt;
    const auto text = value->dump();
    auto again = json::parse_strict(text);
    if (!again) return fmt::format("its own dump {} does not read: {}", shown(text), again.error());
    if (*again != *value) return fmt::format("its own dump {} reads as another value", shown(text));
    return std::nullopt;
}

Fault check_saved_intent(std::string_view input) {
    return check_round_trip<providers::SavedIntent>(input, providers::parse_saved_intent);
}

Fault check_oauth_credentials(std::string_view input) {
    return check_round_trip<providers::Credentials>(input, providers::parse_credentials);
}

Fault check_telemetry_state(std::string_view input) {
    return check_round_trip<telemetry::PersistedState>(input, telemetry::read_persisted_state);
}

Fault check_connection_failure(std::string_view input) {
    auto failure = commands::read_failure(input);
    if (!failure || !*failure) return std::nullopt;
    const nlohmann::json object = {{"connection", (*failure)->connection}, {"code", (*failure)->code}};
    auto again = commands::read_failure(object.dump());
    if (!again || !*again || **again != **failure) return fmt::format("{} does not read back", shown(object.dump()));
    return std::nullopt;
}

Fault check_shutdown_notice(std::string_view input) {
    auto kinds = shell::parse_quit_cleanup_notice(input);
    if (!kinds) return std::nullopt;
    auto sorted = *kinds;
    // A notice written by hand may list a kind twice; the program writes each once.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (kinds->empty()) return std::nullopt;
    auto text = shell::serialize_quit_cleanup_notice(sorted);
    if (!text) return "the failures read do not write: " + text.error();
    if (text->size() > shell::max_notice_bytes || text->find('\n') != std::string::npos)
        return fmt::format("the written notice {} breaks its form", shown(*text));
    auto again = shell::parse_quit_cleanup_notice(*text);
    if (!again || *again != sorted) return fmt::format("the written notice {} reads otherwise", shown(*text));
    return std::nullopt;
}

// The program's keys set and dropped; the user's own lines with any other key survive as they read.
Fault check_env_text(std::string_view input) {
    constexpr std::array<std::string_view, 4> keys = {"A", "B", "USER_KEY", "ZEPHLIN_NEW"};
    const auto before = stack::parse_env_text(input, keys);
    const stack::EnvValues updates = {{"A", "1"}, {"ZEPHLIN_NEW", "x=y"}};
    const stack::EnvValues drop = {{"B", ""}};
    const auto rewritten = stack::rewrite_env_text(input, updates, drop);
    const auto after = stack::parse_env_text(rewritten, keys);
    auto expected = before;
    expected.erase("B");
    for (const auto& [key, value] : updates) expected[key] = value;
    if (after != expected) return fmt::format("the rewrite {} reads otherwise", shown(rewritten));
    // A carriage return before a feed is part of the line break, so a line the user ended with
    // carriage returns loses one at every rewrite ("2\r\r"); what the file sets stays the same, and
    // without carriage returns a second rewrite changes nothing.
    auto again = rewritten;
    for (int i = 0; i < 3; ++i) {
        again = stack::rewrite_env_text(again, updates, drop);
        if (stack::parse_env_text(again, keys) != expected) return "a further rewrite reads otherwise";
    }
    if (input.find('\r') == std::string_view::npos && stack::rewrite_env_text(rewritten, updates, drop) != rewritten)
        return "a second rewrite changes the text";
    return std::nullopt;
}

Fault check_pull_progress(std::string_view input) {
    installation::LayerTracker tracker;
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto end = std::min(input.find('\n', start), input.size());
        const auto line = input.substr(start, end - start);
        if (auto record = installation::parse_progress_line(line)) {
            nlohmann::json object = {{"id", record->id}, {"text", record->text}};
            if (record->parent_id) object["parent_id"] = *record->parent_id;
            if (record->current) object["current"] = *record->current;
            if (record->total) object["total"] = *record->total;
            auto again = installation::parse_progress_line(object.dump());
            if (!again || *again != *record) return fmt::format("the line {} does not read back", shown(object.dump()));
            installation::apply_progress_line(tracker, *record);
        }
        (void)installation::parse_line_record(line);
        start = end + 1;
    }
    const auto totals = installation::image_totals(tracker);
    (void)totals;
    (void)installation::pulled_bytes(input, input);
    return std::nullopt;
}

Fault check_update_feed(std::string_view input) {
    static const auto running = *self_update::parse_semantic_version("1.4.2");
    auto update = self_update::read_update_feed(input, running, "linux-x86_64");
    auto version = self_update::check_update_feed(input, running, "linux-x86_64");
    if (update.has_value() != version.has_value()) return "the two readings of the feed disagree";
    if (!update || !*update) return std::nullopt;
    if (!version->has_value() || !((*update)->version == **version)) return "the two readings name other versions";
    const auto& found = **update;
    if (found.version.is_pre_release() || !self_update::is_newer_release(found.version, running))
        return "a version that is no update: " + found.version.text();
    if (found.entry.url.empty() || found.entry.signature.empty()) return "an entry without address or signature";
    return std::nullopt;
}

Fault check_poll_response(std::string_view input) {
    auto answer = host::read_poll_response(input, 4242, 77);
    if (!answer) return std::nullopt;
    for (const auto& operation : answer->operations) {
        if (operation.received_at_ms != 4242 || operation.received_at_steady_ms != 77)
            return "an operation without its arrival time";
    }
    return std::nullopt;
}


Fault check_host_pids(std::string_view input) {
    const auto root = scratch_folder() / "pids";
    const auto file = stack::host_pid_file_path(root);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    (void)stack::read_host_pid_file(root);
    if (auto decoded = stack::decode_process_listing(input)) (void)stack::parse_windows_process_listing(*decoded);
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto end = std::min(input.find('\n', start), input.size());
        (void)stack::parse_process_creation_date(input.substr(start, end - start));
        start = end + 1;
    }
    (void)stack::parse_process_creation_date(input);
    return std::nullopt;
}

// Whatever list a file reads as writes to a text that reads as the same list and writes the same.
Fault check_allow_list(std::string_view input) {
    const auto file = scratch_folder() / "allow" / "host-command-approvals.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    const auto list = host::load_allow_list(file);
    const auto text = host::allow_list_text(list);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const auto again = host::load_allow_list(file);
    if (again != list) return fmt::format("the written list {} reads otherwise", shown(text));
    if (host::allow_list_text(again) != text) return "writing the list again changes it";
    return std::nullopt;
}

// The app settings' quoting: whatever reads gives values that are one line each and not blank.
Fault check_app_settings(std::string_view input) {
    const auto file = scratch_folder() / "apps" / ".env";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    auto values = intelligence::read_app_settings_file(file);
    if (values) {
        for (const auto& [key, value] : *values) {
            if (value.find('\n') != std::string::npos) return "a value over two lines: " + shown(value);
            if (commands::is_blank(value)) return "a blank value counted for " + shown(key);
        }
    }
    if (auto id = intelligence::check_installation_id(input); id && !intelligence::check_installation_id(*id))
        return "an installation id that does not check as itself: " + shown(*id);
    return std::nullopt;
}

Fault check_language_tag(std::string_view input) {
    auto tag = page::check_language_tag(input);
    if (!tag) return std::nullopt;
    if (tag->empty() || tag->find('_') != std::string::npos) return "the tag " + shown(*tag) + " keeps its form";
    if (page::check_language_tag(*tag) != tag) return "the tag " + shown(*tag) + " does not check as itself";
    return std::nullopt;
}

Fault check_terminal_screen(std::string_view input) {
    const auto stripped = providers::strip_terminal_escapes(input);
    if (stripped.find('\x1b') != std::string::npos) return "an escape left in " + shown(stripped);
    if (stripped.size() > input.size()) return "stripping made the text longer";
    if (auto link = providers::find_sign_in_link(input); link && link->find(providers::authorize_path) == std::string::npos)
        return "a sign-in link without the authorization path: " + shown(*link);
    if (auto token = providers::find_plan_token(input, "sk-ant-oat01-"); token) {
        if (!token->starts_with("sk-ant-oat01-") || token->size() < 31) return "a token out of form: " + shown(*token);
    }
    (void)providers::plan_prompt_shown(input);
    (void)providers::plan_error_shown(input);
    (void)providers::find_authorize_link(input, "https://");
    (void)providers::find_chatgpt_store_line(input);
    for (const auto& line : providers::lines_without_store(input)) {
        if (line.find(providers::chatgpt_store_marker) != std::string::npos) return "a store line was kept";
    }
    return std::nullopt;
}

// Decoded query fields are valid UTF-8 and, written again, decode as themselves.
Fault check_query_fields(const http::FormFields& fields) {
    for (const auto& [name, value] : fields) {
        if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value))
            return "a query field that is not UTF-8: " + shown(name + "=" + value);
    }
    if (http::form_decode(http::form_encode(fields)) != fields) return "the query does not decode as it was written";
    return std::nullopt;
}

// Each of code, state and error is a value the query gave under that name; written back as a
// callback query they read the same.
Fault check_callback_fields(const http::FormFields& fields) {
    const auto callback = providers::parse_callback_query(fields);
    http::FormFields again;
    for (const auto& [name, value] :
         {std::pair{"code", callback.code}, std::pair{"state", callback.state}, std::pair{"error", callback.error}}) {
        const bool given = std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
            return field.first == name && (!value || field.second == *value);
        });
        if (given != value.has_value()) return fmt::format("the callback's {} is not the query's", name);
        if (value) again.emplace_back(name, *value);
    }
    if (providers::parse_callback_query(http::form_decode(http::form_encode(again))) != callback)
        return "the callback written back reads as another";
    return std::nullopt;
}

Fault check_callback_query(std::string_view input) {
    const auto fields = http::form_decode(input);
    if (auto fault = check_query_fields(fields)) return fault;
    return check_callback_fields(fields);
}

// The Google redirect listener's request line (the bytes before the line feed).
Fault check_redirect_request_line(std::string_view input) {
    const auto request = providers::parse_redirect_request_line(input);
    if (input.size() > providers::max_request_line_bytes) {
        if (request) return fmt::format("a line of {} bytes was read", input.size());
        return std::nullopt;
    }
    if (!input.ends_with('\r') && input.size() < providers::max_request_line_bytes &&
        providers::parse_redirect_request_line(std::string(input) + "\r") != request)
        return "a final carriage return changes the reading";
    if (!request) return std::nullopt;
    if (!text::is_valid_utf8(request->method) ||
        text::trim_white_space(request->method).size() != request->method.size() ||
        request->method.find(' ') != std::string::npos)
        return "the method " + shown(request->method) + " is not one word";
    if (!request->path.starts_with('/')) return "the path " + shown(request->path) + " does not start at /";
    // The URL keeps its path's bytes as they came (it is only compared), but nothing that would
    // end or split it.
    if (!text::is_valid_utf8(request->path) || request->path.find_first_of(" ?#") != std::string::npos)
        return "the path " + shown(request->path) + " holds what ends it";
    if (auto fault = check_query_fields(request->query)) return fault;
    return check_callback_fields(request->query);
}

// The ChatGPT answerer's request (everything it read).
Fault check_answerer_request_line(std::string_view input) {
    const auto request = providers::parse_answerer_request_line(input);
    const auto line = input.substr(0, input.find('\r'));
    if (request.method.find_first_of(" \r") != std::string::npos)
        return "the method " + shown(request.method) + " holds a break";
    if (request.path.find_first_of(" \r?") != std::string::npos)
        return "the path " + shown(request.path) + " holds a break";
    if ((!request.path.empty() || !request.method.empty()) && !line.starts_with(request.method + " " + request.path))
        return "the method and path are not the line's";
    if (providers::parse_answerer_request_line(std::string(line) + "\r\nHost: x\r\n\r\n") != request)
        return "what follows the first line changes the reading";
    return check_query_fields(request.query);
}

// Every path under `folder` with its kind, links not followed.
std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const auto status = it->symlink_status();
        out.push_back(fmt::format("{} {}", static_cast<int>(status.type()),
                                  it->path().lexically_relative(folder).generic_string()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One entry named by the input (one line each for its path and, when there is one, a link
// target), beside a valid compose file, unpacked into a fresh root next to a sentinel tree.
Fault check_archive_entry_name(std::string_view input) {
    const auto line_end = input.find('\n');
    const std::string name(input.substr(0, line_end));
    const std::string target(line_end == std::string_view::npos ? "" : input.substr(line_end + 1));
    const auto base = scratch_folder() / "unpack";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "root");
    std::filesystem::create_directories(base / "sentinel" / "inner");
    std::ofstream(base / "sentinel" / "inner" / "docker-compose.yml") << "sentinel\n";
    const auto outside_before = listing(base);
    std::vector<testing::TarEntry> entries = {{"top/docker-compose.yml", "services: {}\n"}};
    if (target.empty()) {
        entries.push_back({name, "hostile\n"});
    } else {
        entries.push_back({name, "", testing::TarEntryType::symlink, target});
    }
    const auto archive = testing::make_tar_gz(entries);
    (void)installation::unpack_release(base / "root", archive);
    for (const auto& entry : listing(base / "root")) {
        // 1: regular file, 2: folder (std::filesystem::file_type).
        if (!entry.starts_with("1 ") && !entry.starts_with("2 ")) return "the root holds " + shown(entry);
    }
    auto outside_after = listing(base);
    std::erase_if(outside_after, [](const std::string& entry) { return entry.find(" root/") != std::string::npos; });
    auto expected = outside_before;
    if (outside_after != expected) return "something was written outside the root for " + shown(input);
    std::ifstream sentinel(base / "sentinel" / "inner" / "docker-compose.yml");
    const std::string kept((std::istreambuf_iterator<char>(sentinel)), std::istreambuf_iterator<char>());
    if (kept != "sentinel\n") return "the sentinel was written through for " + shown(input);
    return std::nullopt;
}

const std::array<FuzzTarget, 19> targets = {{
    {"json_strict", check_json_strict},
    {"saved_intent", check_saved_intent},
    {"oauth_credentials", check_oauth_credentials},
    {"telemetry_state", check_telemetry_state},
    {"connection_failure", check_connection_failure},
    {"shutdown_notice", check_shutdown_notice},
    {"env_text", check_env_text},
    {"pull_progress", check_pull_progress},
    {"update_feed", check_update_feed},
    {"poll_response", check_poll_response},
    {"host_pids", check_host_pids, true},
    {"allow_list", check_allow_list, true},
    {"app_settings", check_app_settings, true},
    {"language_tag", check_language_tag},
    {"terminal_screen", check_terminal_screen},
    {"archive_entry_name", check_archive_entry_name, true},
    {"callback_query", check_callback_query},
    {"redirect_request_line", check_redirect_request_line},
    {"answerer_request_line", check_answerer_request_line},
}};

constexpr std::array<std::string_view, 24> tokens = {
    "\"", "{", "}", "[", "]", ":", ",", "\\u0000", "\\ud800", "null", "1e999", "-0", "..", "/", "\\",
    "\r\n", "\x1b[", "=", "%", "%C3%A9", "&", "?", "+", " ",
};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return targets; }

const std::filesystem::path& scratch_folder() {
    static const auto folder = [] {
        const char* given = std::getenv("ZEPHLIN_FUZZ_SCRATCH");
        auto path = given && *given ? std::filesystem::path(given)
                                    : std::filesystem::temp_directory_path() / fmt::format("zephlin-fuzz-{}", ::getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

const FuzzTarget* find_fuzz_target(std::string_view name) {
    for (const auto& target : targets) {
        if (target.name == name) return &target;
    }
    return nullptr;
}

std::filesystem::path corpus_folder(std::string_view target) {
    return testing::fuzz_dir() / "corpus" / target;
}

std::vector<std::pair<std::string, std::string>> load_corpus(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> seeds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(entry.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

std::string mutate(std::string data, std::string_view other, std::mt19937_64& rng) {
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int steps = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < steps; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(pick(data.size() + 1));
        switch (pick(8)) {
            case 0:
                if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                if (!data.empty()) data[pick(data.size())] = static_cast<char>(pick(256));
                break;
            case 2:
                data.insert(data.begin() + at, static_cast<char>(pick(256)));
                break;
            case 3:
                data.insert(static_cast<std::size_t>(at), tokens[pick(tokens.size())]);
                break;
            case 4:
                if (!data.empty()) data.erase(pick(data.size()), 1 + pick(8));
                break;
            case 5:
                data.resize(pick(data.size() + 1));
                break;
            case 6:
                if (!other.empty()) {
                    const auto from = pick(other.size());
                    data.insert(static_cast<std::size_t>(at), other.substr(from, 1 + pick(other.size() - from)));
                }
                break;
            case 7:
                // A long run: what size limits and deep nesting are made of.
                data.insert(static_cast<std::size_t>(at), std::string(1 + pick(4096), "[{a\"0 "[pick(6)]));
                break;
        }
    }
    return data;
}

}  // namespace zephlin::reliability
