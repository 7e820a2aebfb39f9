#include "installation/installation_commands.h"

#include "installation/prepare_installation.h"
#include "installation/release_target.h"

namespace zephlin::installation {

std::vector<commands::Command> commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // File checks only, on the command's own task.
    list.push_back(commands::command("upgrade_due", Runs::task, upgrade_due, arg::text("root")));
    // Answered when the installation has finished: the engine, the release and the image pulls run
    // on the blocking pool, awaited by the command's own task.
    list.push_back(commands::command(
        "prepare_installation", Runs::task, prepare_installation, arg::app(), arg::text("root"),
        arg::optional_record<commands::HarnessChoice>("harness", commands::read_harness_choice)));
    return list;
}

}  // namespace zephlin::installation
