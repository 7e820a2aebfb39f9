#pragma once
// The release update of an installation root, with its way back, and the repair of an update that
// was cut short.
//
// `run_release_update`: stop; clear and create `.zephlin-previous`; back the database up into it
// when the installation has saved data; set the old release aside; download, install and start
// the new one; then commit (set_aside.h). A failure before the set-aside changes no root
// entry; one during it puts the moved entries back; one after it puts entries and database back.
// Each way back ends with the old release started again (nothing starts without start values).
// The folder is left only for `NotRolledBack`.
//
// `release_update_task` (for `upgrade_and_start`): the root's saved engine prepared and its
// endpoint resolved; an interrupted update put back first; then the upgrade check and, when due,
// the update. `repair_interrupted_update` (for `prepare_installation`) only puts an interrupted
// update back and never starts the stack. Both block; the caller holds the busy guard.

#include "commands/problem.h"
#include "platform/app/call.h"
#include "release_update/update_steps.h"
#include "start/start_stack.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zephlin::release_update {

inline constexpr std::string_view set_aside_failed_sentence =
    "Zephlin could not set its previous version aside, so nothing changed.";
inline constexpr std::string_view files_not_put_back_sentence =
    "Zephlin could not put its previous version's files back.";
inline constexpr std::string_view update_not_committed_sentence =
    "Zephlin's update did not finish: it could not record that the new version is in place.";
inline constexpr std::string_view putting_back_text = "Putting back the version Zephlin was updating from.";
inline constexpr std::string_view retry_repair_sentence =
    "Zephlin's last update did not finish. Choose Retry installation to put the previous version back.";

struct ReleaseUpdateOutcome {
    enum class Kind : int { updated = 0, rolled_back = 1, rolled_back_not_started = 2, not_rolled_back = 3 };
    Kind kind = Kind::updated;
    std::optional<commands::Problem> update;  // every kind but `updated`
    std::optional<commands::Problem> second;  // the restart's (kind 2) or the put-back's (kind 3)
};

struct NothingDue {};
struct UpdateRan {
    std::string from;
    std::string to;
    ReleaseUpdateOutcome outcome;
};
using ReleaseUpdateAnswer = std::expected<std::variant<NothingDue, UpdateRan>, commands::Problem>;

std::string update_notice(std::string_view from, std::string_view to);
std::string rollback_notice(const std::filesystem::path& root);
// Its sentence, or sentence, line feed and detail.
std::string problem_text(const commands::Problem& problem);

ReleaseUpdateOutcome restart_previous_version(const UpdateContext& context, const UpdateSteps& steps,
                                              commands::Problem update);
ReleaseUpdateOutcome run_release_update(const std::filesystem::path& root, const UpdateContext& context,
                                        const UpdateSteps& steps);

// Stop, the files back, the database back (only when `moved.json` was found and `database.dump` is
// a file), then the folder committed away.
std::expected<void, commands::Problem> put_previous_version_back(const std::filesystem::path& root,
                                                                 const UpdateContext& context, const UpdateSteps& steps);
// Whether the folder was there, and the put-back's result (success without a folder).
struct RestoreResult {
    bool existed = false;
    std::expected<void, commands::Problem> result;
};
RestoreResult restore_previous_version(const std::filesystem::path& root, const UpdateContext& context,
                                       const UpdateSteps& steps);

ReleaseUpdateAnswer release_update_task(app::AppHandle app, std::filesystem::path root, start::StartRequest request);
std::expected<void, commands::Problem> repair_interrupted_update(app::AppHandle app, std::filesystem::path root);

// The table the two tasks use: the program's own, unless a test put its own in (nullopt: the
// program's again).
UpdateSteps update_steps_in_use();
void set_update_steps_for_testing(std::optional<UpdateSteps> steps);

}  // namespace zephlin::release_update
