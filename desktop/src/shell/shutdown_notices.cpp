/*
 * Turns the failure lines of a quit into small notice files in the installation root, and turns
 * the quit clean-up notice back into a Problem later. Writing splits the lines, reduces the ones
 * that are not the back end's to kinds, serializes those and writes atomically. Reading holds the
 * Shell's lifecycle lock, marks the root, examines the entry before opening it, then deletes a
 * readable notice or renames an unreadable one aside. The mark lives in the Shell and outlasts the
 * file, so the root still counts as needing recovery once the notice is gone. That is why marking
 * comes before removal.
 */
#include "shell/shutdown_notices.h"

#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "state/root.h"
#include "state/shell.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace zephlin::shell {

// Found by the record toolkit for the notice's failures.
std::expected<CleanupFailure, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<CleanupFailure>);

namespace {

// Reading and writing both go through this table, so changing a string makes notices already on
// disk fail to parse. A new kind needs an entry here and a larger array size.
constexpr std::array<json::EnumName<CleanupFailure>, 2> failure_names{{
    {"host-processes", CleanupFailure::host_processes},
    {"containers", CleanupFailure::containers},
}};

// Compared with what follows exit_failure_prefix. The trailing space counts: a line ending right
// after the colon is not a back-end line.
constexpr std::string_view back_end_line_start = "Back end stop failed: ";
// Compared with the whole line, so it repeats the exit prefix. It ends at the colon, so "Compose
// down failed:x" matches too.
constexpr std::string_view compose_down_line_start = "[exit] cleanup failed: Compose down failed:";

// substr cuts the count to the text's length, so a text shorter than `start` compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

struct Notice {
    // Bounds the accepted versions to 0 to 255 by its type. The value is required but not compared
    // with anything afterwards.
    std::uint8_t version = 0;
    std::vector<CleanupFailure> failures;
};

// Built on the first call and shared by reference afterwards; C++ makes the initialization of a
// local static thread-safe.
const auto& notice_shape() {
    static const auto shape =
        json::record_shape<Notice>("QuitCleanupNotice", json::UnknownKeys::skip,
                                   json::required("version", &Notice::version),
                                   json::required("failures", &Notice::failures));
    return shape;
}

// `error` is joined straight to the path, so callers bring their own ": ".
commands::Problem unreadable(const std::filesystem::path& path, std::string_view error) {
    return commands::make_problem_with_detail(std::string(notice_unreadable_sentence),
                                              fmt::format("{}{}", path.string(), error));
}

void write_notice_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Reported once, then out of the way: a notice nobody can read would otherwise refuse the show
// paths on every call. Never over an earlier one set aside (a rename replaces a file, and fails
// on a folder that holds something): the next name nothing is at.
void set_aside(const std::filesystem::path& path) {
    for (std::size_t number = 1; number <= max_unreadable_notice_names; ++number) {
        const auto aside = path.parent_path() / unreadable_notice_name_at(number);
        std::error_code error;
        // Looks at the link itself, so a dangling link also holds its name. A name that cannot be
        // examined has a type other than not_found and is passed over as taken.
        if (std::filesystem::symlink_status(aside, error).type() != std::filesystem::file_type::not_found) continue;
        std::filesystem::rename(path, aside, error);
        if (error)
            write_notice_err(fmt::format("[exit] could not set aside the shutdown notice {}: {}\n", path.string(),
                                  error.message()));
        // One rename is tried, whether or not it works. After a failed one the notice is still in
        // place and the next read reports it again.
        return;
    }
    write_notice_err(fmt::format("[exit] could not set aside the shutdown notice {}: every name is taken\n", path.string()));
}

// Does not follow links, so a dangling link is there. An examine error other than "not found"
// counts as there too.
bool is_there(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Why the entry at `path` can never be read as a notice, when it is a link that leads nowhere or
// something other than a file or folder (a folder's own reading says so).
std::optional<std::string> unreadable_entry(const std::filesystem::path& path) {
    std::error_code error;
    // Follows links, unlike is_there: the two together tell a dangling link from an empty name.
    const auto type = std::filesystem::status(path, error).type();
    // Tested before `error`, which may be set for a missing path as well.
    if (type == std::filesystem::file_type::not_found)
        return is_there(path) ? std::optional<std::string>("a link to nothing that exists") : std::nullopt;
    // A failed examination, such as a loop of links, is left to the read that follows, whose error
    // text then goes into the report.
    if (error || type == std::filesystem::file_type::regular || type == std::filesystem::file_type::directory)
        return std::nullopt;
    return "not a file";
}

}  // namespace

std::expected<CleanupFailure, std::string> read_json_value(const nlohmann::json& value,
                                                           std::type_identity<CleanupFailure>) {
    return json::read_enum<CleanupFailure>(value, failure_names);
}

std::string_view cleanup_failure_name(CleanupFailure kind) { return json::enum_name<CleanupFailure>(kind, failure_names); }

std::vector<std::string> describe_cleanup_failures(const std::vector<CleanupFailure>& kinds) {
    std::vector<std::string> sentences;
    // Repeated kinds give repeated sentences; nothing is merged here.
    for (const auto kind : kinds) {
        sentences.emplace_back(kind == CleanupFailure::host_processes
                                   ? "Zephlin could not confirm all app processes stopped."
                                   : "Zephlin could not confirm all containers stopped.");
    }
    return sentences;
}

std::string unreadable_notice_name_at(std::size_t number) {
    // 0 and 1 both give the plain name, so the first suffix is "-2".
    if (number <= 1) return std::string(unreadable_notice_name);
    return fmt::format("{}-{}", unreadable_notice_name, number);
}

ExitFailureLines pick_exit_failure_lines(const std::vector<std::string>& lines) {
    ExitFailureLines picked;
    for (const auto& line : lines) {
        const std::string_view text(line);
        // The first test must pass before the second runs: substr throws when its start lies
        // beyond the end of a short line.
        const bool back_end = starts_with(text, exit_failure_prefix) &&
                              starts_with(text.substr(exit_failure_prefix.size()), back_end_line_start);
        (back_end ? picked.back_end : picked.other).push_back(line);
    }
    return picked;
}

std::vector<CleanupFailure> is_compose_down_failure(const std::vector<std::string>& other_lines) {
    std::vector<CleanupFailure> kinds;
    for (const auto& line : other_lines) {
        // Host processes is the fallback, so a line of unknown wording still leads to a notice.
        const auto kind = starts_with(line, compose_down_line_start) ? CleanupFailure::containers
                                                                     : CleanupFailure::host_processes;
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    // Sorts by enumerator value, so the same failures give the same bytes whatever order the lines
    // came in.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// Writes the kinds as given, duplicates included; is_compose_down_failure has already removed them
// for the notice. For containers alone the result is {"version":1,"failures":["containers"]}, 39
// bytes.
std::expected<std::string, std::string> serialize_quit_cleanup_notice(const std::vector<CleanupFailure>& kinds) {
    try {
        std::string out;
        json::JsonWriter writer(out);
        writer.begin_object();
        writer.field("version", std::uint64_t{1});
        writer.key("failures");
        writer.begin_array();
        for (const auto kind : kinds) writer.string(cleanup_failure_name(kind));
        writer.end_array();
        writer.end_object();
        return out;
    } catch (const std::exception& error) {
        return std::unexpected(std::string("could not serialize shutdown notice: ") + error.what());
    }
}

// Drops the version and keeps the list's order and duplicates, so a hand-made notice may name a
// kind twice.
std::expected<std::vector<CleanupFailure>, std::string> parse_quit_cleanup_notice(std::string_view text) {
    auto notice = notice_shape().read_text(text);
    if (!notice) return std::unexpected(std::move(notice.error()));
    return std::move(notice->failures);
}

std::expected<void, std::string> write_shutdown_notices(const std::vector<std::string>& lines,
                                                        const std::filesystem::path& root) {
    const auto picked = pick_exit_failure_lines(lines);
    // With no lines at all both blocks are skipped and not even the root folder is created.
    if (!picked.other.empty()) {
        auto text = serialize_quit_cleanup_notice(is_compose_down_failure(picked.other));
        if (!text) return std::unexpected(std::move(text.error()));
        // The reader refuses anything larger, so such a notice would be useless. Checked before
        // the disk is touched.
        if (text->size() > max_notice_bytes) return std::unexpected("shutdown notice exceeded its size limit");
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error)
            return std::unexpected(
                fmt::format("{}: could not create shutdown notice directory: {}", root.string(), error.message()));
        const auto path = root / quit_cleanup_notice_name;
        // Returning here also skips the back end's notice, even when there are back-end lines.
        if (auto written = fs::write_file_atomic(path, *text); !written)
            return std::unexpected(fmt::format("{}: could not write shutdown notice: {}", path.string(), written.error()));
    }
    if (!picked.back_end.empty()) {
        const auto path = root / back_end_stop_notice_name;
        std::error_code error;
        // Repeated because the block above does not run when the back end's lines are the only
        // ones. An existing folder is no error.
        std::filesystem::create_directories(root, error);
        if (error)
            return std::unexpected(
                fmt::format("{}: could not write the back end shutdown notice: {}", path.string(), error.message()));
        if (auto written = fs::write_file_atomic(path, back_end_stop_notice_text); !written)
            return std::unexpected(
                fmt::format("{}: could not write the back end shutdown notice: {}", path.string(), written.error()));
    }
    return {};
}

std::optional<commands::Problem> read_last_failure(app::App& app) {
    state::Shell& shell = state::shell_state(app);
    // Taken before the lock and the disk: a notice in the root stays there for the next call.
    if (auto kept = shell.kept_failure.take()) return kept;

    // Held to the end, so marking, reading and removing the notice happen as one step for other
    // holders of this lock.
    std::lock_guard lifecycle(shell.lifecycle);
    const auto root = state::resolve_current_root(shell, state::default_root_folder());
    const auto path = root / quit_cleanup_notice_name;
    std::error_code error;
    const auto type = std::filesystem::symlink_status(path, error).type();
    // Comes before the error test, since a missing path may set `error` too.
    if (type == std::filesystem::file_type::not_found) return std::nullopt;
    if (error) return unreadable(path, ": " + error.message());
    (void)has_quit_cleanup_notice(shell, root);

    // Something is at the name, so it is reported and set aside like any notice that cannot be
    // read: a link that leads nowhere would otherwise read as no notice while it still keeps the
    // installation needing recovery, and a pipe or device would hold the open for ever.
    if (auto entry = unreadable_entry(path)) {
        set_aside(path);
        return unreadable(path, ": " + *entry);
    }
    auto bytes = fs::read_file(path, max_notice_bytes);
    if (!bytes) {
        // The entry can vanish between the examination and the open. That is no notice, unless a
        // link still stands at the name.
        if (bytes.error().kind == fs::ReadErrorKind::not_found && !is_there(path)) return std::nullopt;
        auto problem = bytes.error().kind == fs::ReadErrorKind::too_large
                           ? unreadable(path, ": shutdown notice exceeded its size limit")
                           : unreadable(path, ": " + bytes.error().message);
        set_aside(path);
        return problem;
    }
    auto failures = parse_quit_cleanup_notice(*bytes);
    if (!failures) {
        auto problem = unreadable(path, ": " + failures.error());
        set_aside(path);
        return problem;
    }
    // Deleted before the failures are reported. If that fails, the caller hears of the failed
    // deletion instead of the kinds, and the file is found again next time.
    std::filesystem::remove(path, error);
    if (error)
        return commands::make_problem_with_detail(std::string(notice_not_cleared_sentence),
                                                  fmt::format("{}: {}", path.string(), error.message()));
    std::string detail;
    for (const auto& sentence : describe_cleanup_failures(*failures)) {
        if (!detail.empty()) detail += "\n";
        detail += sentence;
    }
    // An empty list was a valid notice: it has been deleted and the root marked, but there is
    // nothing to tell.
    if (detail.empty()) return std::nullopt;
    return commands::make_problem_with_detail(std::string(shut_down_trouble_sentence), detail);
}

// More than a query: finding a notice sets the root's mark, and a marked root is answered without
// looking at the disk.
std::expected<bool, std::string> has_quit_cleanup_notice(state::Shell& shell, const std::filesystem::path& root) {
    if (state::has_root_mark(shell, root)) return true;
    const auto path = root / quit_cleanup_notice_name;
    std::error_code error;
    const auto type = std::filesystem::symlink_status(path, error).type();
    // Must precede the error test, as a missing path may set `error` as well.
    if (type == std::filesystem::file_type::not_found) return false;
    if (error) return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
    // Stores the Stop counter as it stands now along with the mark.
    state::set_root_mark(shell, root, shell.stop_counter.load());
    return true;
}

}  // namespace zephlin::shell
