#pragma once
// What a quit that could not stop everything leaves in the installation root, and its reading at
// the next start.
//
// - `.zephlin-quit-cleanup-notice`: compact JSON {"version":1,"failures":[...]} without a line
//   break, each kind at most once, `host-processes` before `containers` (56 bytes with both kinds,
//   43 or 39 with one); never more than 16,384 bytes written or read.
// - `.zephlin-local-eval-stop-notice`: exactly `{"version":1}`; the back end's own command reads it.
// Both are written atomically (temporary file and rename) and only when the quit had a failure.
//
// Reading (`read_last_failure`): the failure kept from this run wins, once; otherwise the notice
// of the root in use becomes "Zephlin had trouble shutting down last time." with one sentence per
// listed kind, and is deleted. A notice that cannot be read or is not a notice (a link that leads
// nowhere, a folder, a pipe or anything else at its name included) is reported once and
// then moved aside under the first free name of `.zephlin-quit-cleanup-notice.unreadable`,
// `...unreadable-2`, `...unreadable-3`, ..., so it cannot keep the installation refusing to show
// for good, and an earlier one set aside stays as it was; the root stays marked until a clean stop
// or a start. Only "not found" means there is no notice: a path that cannot be examined is
// reported too.
//
// While the notice exists, or the Shell's per-root mark names the root, the installation needs
// recovery (`has_quit_cleanup_notice`).

#include "commands/problem.h"
#include "platform/app/app.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::state {
class Shell;
}

namespace zephlin::shell {

inline constexpr std::string_view quit_cleanup_notice_name = ".zephlin-quit-cleanup-notice";
inline constexpr std::string_view unreadable_notice_name = ".zephlin-quit-cleanup-notice.unreadable";
// How many names an unreadable notice may be set aside under before it is left in place.
inline constexpr std::size_t max_unreadable_notice_names = 1000;
inline constexpr std::string_view back_end_stop_notice_name = ".zephlin-local-eval-stop-notice";
inline constexpr std::string_view back_end_stop_notice_text = R"({"version":1})";
inline constexpr std::size_t max_notice_bytes = 16384;
inline constexpr std::string_view exit_failure_prefix = "[exit] cleanup failed: ";

inline constexpr std::string_view shut_down_trouble_sentence = "Zephlin had trouble shutting down last time.";
inline constexpr std::string_view notice_unreadable_sentence = "Zephlin could not read its previous shutdown notice.";
inline constexpr std::string_view notice_not_cleared_sentence = "Zephlin could not clear its previous shutdown notice.";

// In their order: host processes first.
enum class CleanupFailure { host_processes = 0, containers = 1 };

// "host-processes", "containers".
std::string_view cleanup_failure_name(CleanupFailure kind);
// One sentence per kind, in the given order.
std::vector<std::string> describe_cleanup_failures(const std::vector<CleanupFailure>& kinds);

// The `number`th name an unreadable notice is set aside under: `unreadable_notice_name` for 1,
// then with "-2", "-3", ... appended.
std::string unreadable_notice_name_at(std::size_t number);

struct ExitFailureLines {
    std::vector<std::string> back_end;
    std::vector<std::string> other;
};
// Back-end lines begin "[exit] cleanup failed: Back end stop failed: "; the rest are other lines.
ExitFailureLines pick_exit_failure_lines(const std::vector<std::string>& lines);
// The kinds of the other lines, sorted, each once: "[exit] cleanup failed: Compose down failed:"
// gives containers, anything else host processes.
std::vector<CleanupFailure> is_compose_down_failure(const std::vector<std::string>& other_lines);

// The notice's bytes for a set of kinds.
std::expected<std::string, std::string> serialize_quit_cleanup_notice(const std::vector<CleanupFailure>& kinds);
// The failures of a notice in the file's order, in every accepted form: an object with `version`
// and `failures` (any order, other keys skipped, each once) or the array [version, failures];
// version 0 to 255; each failure a name or an object with that name as its only key and null.
std::expected<std::vector<CleanupFailure>, std::string> parse_quit_cleanup_notice(std::string_view text);

// Writes the notices the clean-up lines call for into `root` (created when missing): first the
// quit clean-up notice, then the back end's. The first failure is the answer.
std::expected<void, std::string> write_shutdown_notices(const std::vector<std::string>& lines,
                                                        const std::filesystem::path& root);

// The body of `last_failure`: the kept failure, else the notice of the root in use as a Problem,
// else nothing. Blocks (takes the lifecycle lock).
std::optional<commands::Problem> read_last_failure(app::App& app);

// True when the root is marked; otherwise, when the notice exists (anything at that path), marks
// the root with the current Stop counter and answers true; false when nothing is there (a missing
// root, or a file in its place, included). Any other examine error is the failure (the path, ": "
// and the system's text): the caller cannot know there is no notice.
std::expected<bool, std::string> has_quit_cleanup_notice(state::Shell& shell, const std::filesystem::path& root);

}  // namespace zephlin::shell
