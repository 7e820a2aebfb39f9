#include "release_update/release_update_commands.h"

#include "release_update/prepare_installation.h"
#include "release_update/upgrade_and_start.h"

namespace zephlin::release_update {

std::vector<commands::Command> commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // Answered when the installation has finished: the engine, the release and the image pulls run
    // on the blocking pool, awaited by the command's own task.
    list.push_back(commands::command(
        "prepare_installation", Runs::task, prepare_installation, arg::app(), arg::text("root"),
        arg::optional_record<commands::HarnessChoice>("harness", commands::read_harness_choice)));
    // Answered when the stack runs or the attempt has ended: the update, or the start when nothing
    // is due, runs on the blocking pool.
    list.push_back(commands::command(
        "upgrade_and_start", Runs::task, upgrade_and_start, arg::app(), arg::text("root"), arg::text("apiUrl"),
        arg::text("gatewayWsUrl"), arg::record<commands::ChosenModel>("model", commands::read_chosen_model),
        arg::optional_record<commands::HarnessChoice>("harness", commands::read_harness_choice)));
    return list;
}

}  // namespace zephlin::release_update
