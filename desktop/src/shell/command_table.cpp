#include "shell/command_table.h"

#include "engine/engine_commands.h"
#include "installation/installation_commands.h"
#include "intelligence/intelligence_commands.h"
#include "providers/provider_commands.h"
#include "release_update/release_update_commands.h"
#include "self_update/update_commands.h"
#include "shell/window_commands.h"
#include "start/start_stack.h"

#include <fmt/core.h>

#include <cstdio>
#include <iterator>

namespace zephlin::shell {

std::vector<commands::Command> program_commands() {
    std::vector<commands::Command> all;
    for (auto list : {engine::commands(), providers::commands(), installation::commands(), release_update::commands(),
                      start::commands(), intelligence::commands(), self_update::commands(), shell_commands()}) {
        all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return all;
}

const commands::CommandTable& command_table() {
    static const commands::CommandTable table = [] {
        auto made = commands::CommandTable::make(program_commands());
        if (!made) {
            // A broken built-in table is a programming fault that the table test catches; in a
            // build that slipped through, every call is answered not-found instead of crashing.
            std::fputs(fmt::format("[commands] the command table is invalid: {}\n", made.error()).c_str(), stderr);
            return commands::CommandTable();
        }
        return std::move(*made);
    }();
    return table;
}

}  // namespace zephlin::shell
