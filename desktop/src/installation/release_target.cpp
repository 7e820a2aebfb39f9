/*
 * Decides whether the release installed in a root has to be updated to the one this build names,
 * and otherwise makes sure a release is laid out there. Version texts become a SemanticVersion and
 * pass through a chain of compare functions, which pending_upgrade uses to leave a newer
 * installation alone. download_deployment asks pending_upgrade first, then runs
 * ensure_latest_release on a blocking thread and checks the compose file that is on disk
 * afterwards. No state is kept here between calls: the answers come from the root's files and the
 * release lookup.
 */
#include "installation/release_target.h"

#include "installation/compose_services.h"
#include "installation/distribution.h"
#include "installation/previous_version.h"
#include "installation/release_download.h"
#include "installation/release_files.h"
#include "platform/runtime/runtime.h"
#include "state/progress.h"
#include "state/root.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

namespace zephlin::installation {
namespace {

constexpr std::string_view deployment_step = "deployment";
// Used for two failures, one inside download_deployment and one in run_download_deployment when
// the coroutine itself did not run. The test spells the sentence out again, so a new wording has
// to be changed there too.
constexpr std::string_view download_sentence =
    "Zephlin could not download what it needs to run. Check the internet connection and try again.";
constexpr std::string_view older_release_sentence =
    "This Zephlin app needs a newer Zephlin release than the latest one. Try again once it is published.";

// The numbers stay text, so a part of any length can be held and compared without overflowing an
// integer type.
struct SemanticVersion {
    std::string major, minor, patch;  // digits, no leading zeros
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    return true;
}

// A number part: digits, and no leading zero unless it is "0".
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s.front() != '0'); }

// Cuts at each dot and refuses the whole text when one piece is bad, so "a..b" and an empty text
// give none. With numbers_strict a numeric piece may not have a leading zero: "01" fails as a
// pre-release identifier but passes as build metadata.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool numbers_strict) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_identifier(piece)) return std::nullopt;
        if (numbers_strict && is_digits(piece) && !is_number(piece)) return std::nullopt;
        out.emplace_back(piece);
        // The piece after the last dot ends the loop, which is why a trailing dot still yields an
        // empty piece and is refused.
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    SemanticVersion version;
    // The build part is cut off before the dash is looked for, because build identifiers may
    // contain dashes. In "1.0.0+a-b" the dash belongs to the build, and searching for it first
    // would take "b" for a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash ends the numbers; later ones belong to the identifiers, so "1.0.0-a-b" has
    // the single pre-release identifier "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::string* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_number(piece)) return std::nullopt;
        *parts[i] = std::string(piece);
        start = dot + 1;
    }
    return version;
}

// Two digit strings by their value, of any length.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    // A text of zeros finds no other digit and gets npos, which min turns into its full length.
    // "0" and "00" both become empty and compare equal.
    const auto a_start = std::min(a.find_first_not_of('0'), a.size());
    const auto b_start = std::min(b.find_first_not_of('0'), b.size());
    a.remove_prefix(a_start);
    b.remove_prefix(b_start);
    // Without leading zeros the longer number is the larger one, so 10 beats 9 by length. Equal
    // lengths can then be compared as text. Build identifiers may carry zeros, so "007" and "7"
    // tie.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_number = is_digits(a);
    const bool b_number = is_digits(b);
    if (a_number && b_number) return compare_numbers(a, b);
    // A numeric identifier ranks below a textual one whatever its value, so "alpha.1" comes before
    // "alpha.beta".
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Element by element; a list that begins the other ranks below it.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
    }
    return a.size() <=> b.size();
}

// The first difference decides. Build metadata is compared last, so "v0.3.2+build.7" counts as
// newer than "v0.3.2" and an installation carrying it is not moved back.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = compare_numbers(a.major, b.major); order != 0) return order;
    if (auto order = compare_numbers(a.minor, b.minor); order != 0) return order;
    if (auto order = compare_numbers(a.patch, b.patch); order != 0) return order;
    // A pre-release ranks below the release itself.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    return compare_identifiers(a.build, b.build);
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply answers
// false, as a folder does.
bool is_plain_release_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

ReleaseTarget target_release() { return ReleaseTarget{"v" ZEPHLIN_VERSION, false}; }

std::optional<std::strong_ordering> compare_release_versions(std::string_view a, std::string_view b) {
    const auto left = parse_semantic_version(a);
    const auto right = parse_semantic_version(b);
    if (!left || !right) return std::nullopt;
    return compare_versions(*left, *right);
}

// The checks that rule an upgrade out come first, and whatever is left is due. That makes the
// unclear cases due as well, such as a version that does not parse.
std::optional<commands::UpgradeDue> pending_upgrade(const std::filesystem::path& root, const ReleaseTarget& target) {
    const auto marker = read_deployment_marker(root);
    if (!marker) return std::nullopt;
    if (compose_runs_server_on_host(root)) return std::nullopt;
    if (!is_plain_release_file(root / image_list_file_name) || !is_plain_release_file(root / compose_file_name)) return std::nullopt;
    if (marker->version == target.tag && marker->pinned == target.pinned) return std::nullopt;
    // An order of none skips this return, so the marker version "latest" is due. An equal order
    // does too, which is how the target's own tag with another pinned value gets through.
    if (const auto order = compare_release_versions(marker->version, target.tag); order && *order > 0) return std::nullopt;
    return commands::UpgradeDue{marker->version, target.tag};
}

std::optional<commands::UpgradeDue> upgrade_due_for_root(const std::filesystem::path& root) {
    const auto target = target_release();
    // Asked before the marker in the root, because that marker may already name the target while
    // the update is unfinished, and pending_upgrade would then find nothing due.
    if (has_previous_version(root)) return commands::UpgradeDue{previous_version(root).value_or(""), target.tag};
    return pending_upgrade(root, target);
}

std::optional<commands::UpgradeDue> upgrade_due(const std::string& root) {
    return upgrade_due_for_root(state::root_path(root));
}

// Runs on a blocking thread. The lookup's error is returned in the same object, so its text
// reaches the caller unchanged, and the running step is sent only when a download really follows.
std::expected<std::string, std::string> ensure_latest_release(app::AppHandle app, std::filesystem::path root) {
    auto tag = fetch_latest_release(root);
    if (!tag) return tag;
    if (!deployment_needs_download(root, *tag)) return tag;
    state::emit_step_running_owned(*app, std::string(deployment_step), "Downloading Zephlin " + *tag + ".");
    if (auto downloaded = download_release(root, *tag); !downloaded) return std::unexpected(std::move(downloaded.error()));
    return tag;
}

// Both parameters are taken by value so that the coroutine owns them across its suspension, when
// the caller's own variables may be gone.
asio::awaitable<std::expected<void, commands::Problem>> download_deployment(app::AppHandle app,
                                                                            std::filesystem::path root) {
    const std::string shown_root = root.string();
    if (auto due = pending_upgrade(root, target_release())) {
        state::emit_step_done_owned(*app, std::string(deployment_step), true,
                                    due->from + " in " + shown_root + ". Start updates it to " + due->to + ".");
        co_return std::expected<void, commands::Problem>{};
    }
    state::emit_step_running(*app, deployment_step, "Checking the Zephlin release.");
    // The result has two layers: the outer one says whether the task ran, the inner one whether
    // the release step succeeded. root is copied into the task because it is still needed for the
    // compose check below.
    auto ran = co_await runtime::run_blocking(ensure_latest_release, app, root);
    // Starts as an error because there is no tag yet; both branches below replace it.
    std::expected<std::string, std::string> tag = std::unexpected(std::string());
    if (ran) {
        tag = std::move(*ran);
    } else {
        tag = std::unexpected("the download did not run: " + ran.error());
    }
    if (!tag) {
        state::emit_step_done_owned(*app, std::string(deployment_step), false, tag.error());
        co_return std::unexpected(commands::make_problem_with_detail(std::string(download_sentence), tag.error()));
    }
    // Can be judged only now, since a fresh root has no compose file before the download. The
    // release step succeeded, yet the deployment step still ends as failed.
    if (compose_runs_server_on_host(root)) {
        const std::string detail = "Zephlin " + *tag + " runs its server on the host; this app runs it in a container.";
        state::emit_step_done_owned(*app, std::string(deployment_step), false, detail);
        co_return std::unexpected(commands::make_problem_with_detail(std::string(older_release_sentence), detail));
    }
    state::emit_step_done_owned(*app, std::string(deployment_step), true, *tag + " in " + shown_root);
    co_return std::expected<void, commands::Problem>{};
}

// Again two layers: a failure of block_on becomes a Problem here, while the coroutine's own answer
// is passed on as it is.
std::expected<void, commands::Problem> run_download_deployment(app::AppHandle app, std::filesystem::path root) {
    auto answer = runtime::block_on(download_deployment(std::move(app), std::move(root)));
    if (!answer)
        return std::unexpected(
            commands::make_problem_with_detail(std::string(download_sentence), "the download did not run: " + answer.error()));
    return std::move(*answer);
}

}  // namespace zephlin::installation
