#include "installation/installation_commands.h"

#include "installation/release_target.h"

namespace zephlin::installation {

std::vector<commands::Command> commands() {
    using commands::Runs;
    namespace arg = commands::arg;
    std::vector<commands::Command> list;
    // File checks only, on the command's own task.
    list.push_back(commands::command("upgrade_due", Runs::task, upgrade_due, arg::text("root")));
    return list;
}

}  // namespace zephlin::installation
