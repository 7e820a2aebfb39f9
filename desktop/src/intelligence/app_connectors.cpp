/*
 * Settles which app-connector credentials an installation has and obtains a key through a back-end
 * tool when none is configured. `write_app_connector_settings` merges the settings under the lock,
 * returns early when a key or a broker already decides, and otherwise hands over to `provision`.
 * That step fixes the installation id first, runs the tool with a private folder, checks the
 * answer and seals the key. Later merges find the sealed key, so the next call ends before the
 * tool. The `.env` file, the id file and the tool's key file all pass through the same parser,
 * size limit and UTF-8 check.
 */
#include "intelligence/app_connectors.h"

#include "intelligence/tool_verbs.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/paths.h"
#include "platform/text/utf8.h"
#include "stack/credential_cache.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zephlin::intelligence {
namespace {

constexpr std::string_view broker_key = "ZEPHLIN_BROKER_PROVIDER";
constexpr std::string_view composio_key = "COMPOSIO_API_KEY";
constexpr std::string_view arcade_key = "ARCADE_API_KEY";
constexpr std::string_view installation_id_key = "ZEPHLIN_INSTALLATION_ID";
// The order in which the program's environment is laid over `.env`.
constexpr std::array<std::string_view, 4> app_setting_names = {composio_key, arcade_key, broker_key,
                                                               installation_id_key};
constexpr std::uint64_t max_settings_bytes = 16 * 1024 * 1024;

std::string_view trim(std::string_view text) { return text::trim_white_space(text); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_app_setting(std::string_view key) {
    for (auto name : app_setting_names) {
        if (name == key) return true;
    }
    return false;
}

// One value after its "=", already trimmed; none for a malformed quoted value.
std::optional<std::string> read_value(std::string_view value) {
    if (value.empty()) return std::string();
    const char quote = value.front();
    if (quote != '"' && quote != '\'' && quote != '`') {
        const auto hash = value.find('#');
        return std::string(trim(value.substr(0, hash)));
    }
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
        // Stepping over the next character keeps `\"` from ending the value, and in `"ends \\"` it
        // pairs the two backslashes so that the last quote still closes. A backslash at the very
        // end pushes `i` past the size and counts as unclosed.
        if (value[i] == '\\') {
            ++i;  // the escaped character, whatever it is
            continue;
        }
        if (value[i] == quote) break;
    }
    if (i >= value.size()) return std::nullopt;  // a lone quote, or never closed
    const auto rest = trim(value.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return std::string(value.substr(1, i - 1));
}

std::expected<stack::EnvValues, commands::Problem> parse_app_settings(std::string_view text) {
    stack::EnvValues values;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, equals));
        // Names are filtered before the value is read, so a malformed quote under an unrelated key
        // doesn't refuse the file. A commented-out line drops out here too, since its key begins
        // with `#`.
        if (!is_app_setting(key)) continue;
        auto value = read_value(trim(line.substr(equals + 1)));
        if (!value) return std::unexpected(app_settings_problem());
        // Blank values aren't stored, so a later blank line doesn't erase an earlier value;
        // between two filled ones the later wins. The value is kept as read, spaces inside quotes
        // included.
        if (!trim(*value).empty()) values.insert_or_assign(std::string(key), std::move(*value));
    }
    return values;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void sync_and_close(std::FILE* file) {
    // The stdio buffer has to reach the operating system first, because the sync below covers only
    // what was already handed over.
    std::fflush(file);
#ifdef _WIN32
    _commit(_fileno(file));
#else
    ::fsync(fileno(file));
#endif
    std::fclose(file);
}

// Writes the id file's one line under a private name, then links it into place, so a reader never
// sees a half-written id file; a file that appeared meanwhile stays.
std::expected<void, commands::Problem> create_id_file(const std::filesystem::path& root, std::string_view id) {
    const auto final_path = root / installation_id_file_name;
    // A fresh id as suffix gives each writer its own name. The file lies in the root itself
    // because a hard link can't cross file systems.
    const auto temp = root / (std::string(installation_id_file_name) + "." + new_installation_id());
    const std::string line = "ZEPHLIN_INSTALLATION_ID=" + std::string(id) + "\n";
#ifdef _WIN32
    std::FILE* file = _wfopen(temp.c_str(), L"wbx");
#else
    std::FILE* file = std::fopen(temp.c_str(), "wbx");
#endif
    if (file == nullptr) return std::unexpected(app_settings_problem());
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    sync_and_close(file);
    std::error_code error;
    // A hard link fails if the target exists, where a rename could replace it. The content was
    // synced before, so the final name appears with a complete line behind it.
    if (written) std::filesystem::create_hard_link(temp, final_path, error);
    // Losing the race to another writer counts as success, because `ensure_installation_id` reads
    // the file back and uses the id it finds there.
    const bool linked = written && (!error || error == std::errc::file_exists);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (!linked) return std::unexpected(app_settings_problem());
    return {};
}

// Removes the folder and everything in it; a link in its place goes, never what it points at.
bool remove_apps_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return !error;
}

std::mutex& app_connection_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<void, commands::Problem> provision(const std::filesystem::path& root, std::string_view label,
                                                 const stack::EnvValues& settings) {
    const auto given_id = settings.find(std::string(installation_id_key));
    auto id = ensure_installation_id(root, given_id == settings.end() ? std::nullopt
                                                                      : std::optional<std::string_view>(given_id->second));
    if (!id) return std::unexpected(std::move(id.error()));

    const auto folder = root / apps_folder_name;
    // Clears what an earlier run may have left, so an old `composio.env` can't be taken for this
    // run's answer.
    if (!remove_apps_folder(folder)) return std::unexpected(apps_connection_problem());
    // User-only from the start: the tool leaves the new key in it.
    if (auto made = fs::create_private_dir(folder); !made) return std::unexpected(apps_connection_problem());
    const auto settings_file = folder / "composio.env";
    auto answer = provision_app_connectors(label, *id, settings_file);
    std::optional<std::string> key;
    if (answer) {
        if (auto written = read_app_settings_file(settings_file)) {
            if (auto found = written->find(std::string(composio_key)); found != written->end()) key = found->second;
        }
    }
    // Removed before the answer is judged, so the refusals below leave no key file behind either.
    if (!remove_apps_folder(folder)) return std::unexpected(apps_connection_problem());
    // The tool has to answer for the id it was given, name a project and leave a key. Lines were
    // split at `\n`, so what can still turn up inside the key is a carriage return.
    if (!answer || answer->installation_id != *id || trim(answer->project_id).empty() || !key ||
        trim(*key).empty() || key->find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(apps_connection_problem());
    }
    return store_provisioned_key(root, *key);
}

}  // namespace

commands::Problem apps_connection_problem() { return commands::make_problem(std::string(apps_connection_sentence)); }
commands::Problem app_settings_problem() { return commands::make_problem(std::string(app_settings_sentence)); }

std::expected<stack::EnvValues, commands::Problem> read_app_settings_file(const std::filesystem::path& path) {
    auto text = fs::read_file(path, max_settings_bytes);
    if (!text) {
        if (text.error().kind == fs::ReadErrorKind::not_found) return stack::EnvValues{};
        return std::unexpected(app_settings_problem());
    }
    if (!text::is_valid_utf8(*text)) return std::unexpected(app_settings_problem());
    return parse_app_settings(*text);
}

std::expected<stack::EnvValues, commands::Problem> merge_app_settings_into_env(const std::filesystem::path& root) {
    auto settings = read_app_settings_file(root / ".env");
    if (!settings) return settings;
    for (auto name : app_setting_names) {
        auto value = fs::read_process_env(name);
        if (value && text::is_valid_utf8(*value) && !trim(*value).empty()) settings->insert_or_assign(std::string(name), *value);
    }
    // Runs after the environment is laid over, so the sealed key fills a gap and never replaces a
    // configured one. A cache that can't be read fails the merge instead of counting as having no
    // key.
    if (!settings->contains(std::string(composio_key))) {
        auto sealed = stack::read_cached_secret(root, provisioned_key_name);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        if (*sealed && !trim(**sealed).empty()) settings->insert_or_assign(std::string(composio_key), **sealed);
    }
    return settings;
}

std::expected<std::string, commands::Problem> check_installation_id(std::string_view text) {
    if (text.size() != 36) return std::unexpected(app_settings_problem());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; the version digit
        // then sits at 14 and the variant at 19.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return std::unexpected(app_settings_problem());
    }
    const char version = text[14];
    const char variant = static_cast<char>(lower(text.substr(19, 1)).front());
    if (version < '1' || version > '8') return std::unexpected(app_settings_problem());
    if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return std::unexpected(app_settings_problem());
    return lower(text);
}

std::string new_installation_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (!crypto::fill_random(bytes)) {
        // The system generator does not fail on a working system; a clock keeps ids apart if it does.
        const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> ((i % 8) * 8));
    }
    // Keeps the low four bits and sets the high ones to 4: 0xab becomes 0x4b. As byte 6 opens the
    // third group, the 4 lands at index 14 of the text.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, so the high digit is 8, 9, a or b: 0xff becomes 0xbf.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += crypto::to_hex(std::string_view(reinterpret_cast<const char*>(&bytes[i]), 1));
    }
    return out;
}

std::expected<std::string, commands::Problem> ensure_installation_id(const std::filesystem::path& root,
                                                                     std::optional<std::string_view> from_settings) {
    std::optional<std::string> given;
    if (from_settings) {
        // The settings' id is checked and put in small letters before any file is touched, so a
        // bad one creates nothing.
        auto checked = check_installation_id(*from_settings);
        if (!checked) return std::unexpected(std::move(checked.error()));
        given = std::move(*checked);
    }
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return std::unexpected(app_settings_problem());
    const auto path = root / installation_id_file_name;
    // symlink_status looks at the link itself, so a dangling link counts as present and isn't
    // taken for a missing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        if (auto created = create_id_file(root, given ? *given : new_installation_id()); !created) return std::unexpected(created.error());
    }
    auto file = read_app_settings_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto stored = file->find(std::string(installation_id_key));
    if (stored == file->end()) return std::unexpected(app_settings_problem());
    auto id = check_installation_id(stored->second);
    if (!id) return std::unexpected(std::move(id.error()));
    if (given && *given != *id) return std::unexpected(app_settings_problem());
    // `check_installation_id` changes nothing but letter case, so this holds just for an id stored
    // with capitals. The atomic write replaces the existing file, which `create_id_file` would
    // leave alone.
    if (stored->second != *id) {
        if (auto rewritten = stack::write_file_atomically(path, "ZEPHLIN_INSTALLATION_ID=" + *id + "\n"); !rewritten) {
            return std::unexpected(commands::make_problem_with_detail(std::string(app_settings_sentence), rewritten.error().message));
        }
    }
    return id;
}

std::expected<void, commands::Problem> store_provisioned_key(const std::filesystem::path& root, std::string_view key) {
    if (auto stored = stack::write_cached_secret(root, provisioned_key_name, key); !stored) {
        return std::unexpected(commands::make_problem(std::string(apps_not_saved_sentence)));
    }
    return {};
}

std::expected<void, commands::Problem> write_app_connector_settings(const std::filesystem::path& root,
                                                                    std::string_view label) {
    // Held until return, so a second caller merges only after the first has finished and then
    // finds the key it sealed.
    std::lock_guard lock(app_connection_lock());
    auto settings = merge_app_settings_into_env(root);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Comes before the broker check: with a key present, even `ZEPHLIN_BROKER_PROVIDER=other`
    // succeeds.
    if (settings->contains(std::string(composio_key))) return {};
    const auto broker = settings->find(std::string(broker_key));
    if (broker != settings->end()) {
        const auto name = lower(trim(broker->second));
        if (name == "arcade") return {};
        if (name != "composio") {
            return std::unexpected(commands::make_problem_with_detail(std::string(invalid_app_settings_sentence),
                                                                      invalid_broker_detail));
        }
    } else if (settings->contains(std::string(arcade_key))) {
        return {};
    }
    // Reached with the broker set to composio, even beside an Arcade key, or with no broker and
    // neither key.
    return provision(root, label, *settings);
}

}  // namespace zephlin::intelligence
