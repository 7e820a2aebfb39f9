#pragma once
// Which stack release this build runs, whether an installation must be moved to it at Start, and
// the deployment step that lays a release out in a new installation.
//
// `pending_upgrade` (files only, never fails; unreadable counts as absent) finds nothing due when
// the root has no readable marker, when its compose file runs the server on the host (such a root is
// laid out afresh by the deployment step), when `container-images.json` or `docker-compose.yml` is
// not a file, when the marker names the target's tag and `pinned` exactly, or when both versions
// parse as semantic versions (one leading "v" dropped) and the installed one is newer: an
// installation is never moved back. Otherwise `from` is the marker's version as written and `to` the
// target's tag (so an unparsable version, or the target's tag with another `pinned`, is due).
// Semantic versions: major.minor.patch in decimal without leading zeros, then "-" pre-release and
// "+" build identifiers (non-empty, of [0-9A-Za-z-]); ordered by the numbers, then a pre-release
// below none, identifiers numerically when both are numeric, else as text with numbers first, a
// shorter list first when it begins the other; build metadata the same way as a last tie-break.
//
// `upgrade_due_for_root` is the command's body: an unfinished update (`.zephlin-previous` is a
// folder) is always due, from the version set aside there (empty when unreadable).
//
// `download_deployment` shows the `deployment` step of `setup:progress`. With an upgrade due it only
// says so ("<from> in <root>. Start updates it to <to>."): the upgrade happens at Start. Otherwise it
// runs `ensure_latest_release` on the blocking pool and ends the step with "<tag> in <root>", or
// fails (the step ends not ok with the same detail) with:
//   "Zephlin could not download what it needs to run. Check the internet connection and try again."
//     detail: the lookup's or download's text, or "the download did not run: " + the task's failure
//   "This Zephlin app needs a newer Zephlin release than the latest one. Try again once it is published."
//     detail: "Zephlin <tag> runs its server on the host; this app runs it in a container."
// The caller holds a start ticket, which keeps other installations and updates of the root away.

#include "commands/problem.h"
#include "commands/records.h"
#include "platform/app/app.h"

#include <asio.hpp>

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::installation {

struct ReleaseTarget {
    std::string tag;
    bool pinned = false;
};

// "v" + the program's version, not pinned: a constant of the build.
ReleaseTarget target_release();

std::optional<commands::UpgradeDue> pending_upgrade(const std::filesystem::path& root, const ReleaseTarget& target);

// Orders two version texts as semantic versions (one leading "v" dropped); none when either does
// not parse.
std::optional<std::strong_ordering> compare_release_versions(std::string_view a, std::string_view b);

// The `upgrade_due` command: `root` is the command's text, trimmed here.
std::optional<commands::UpgradeDue> upgrade_due(const std::string& root);
std::optional<commands::UpgradeDue> upgrade_due_for_root(const std::filesystem::path& root);

// The blocking release step: the tag `fetch_latest_release` names, downloaded (running step
// "Downloading Zephlin <tag>.") only when the root does not hold it yet. Answers the tag or the
// failure text, unchanged.
std::expected<std::string, std::string> ensure_latest_release(app::AppHandle app, std::filesystem::path root);

asio::awaitable<std::expected<void, commands::Problem>> download_deployment(app::AppHandle app,
                                                                            std::filesystem::path root);

// Drives `download_deployment` to its end on the default task runtime and waits; for installation
// bodies that run on blocking threads (never call it from a task).
std::expected<void, commands::Problem> run_download_deployment(app::AppHandle app, std::filesystem::path root);

}  // namespace zephlin::installation
