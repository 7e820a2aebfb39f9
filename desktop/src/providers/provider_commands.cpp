#include "providers/provider_commands.h"

#include "providers/catalog.h"

namespace zephlin::providers {

std::vector<commands::Command> commands() {
    std::vector<commands::Command> list;
    list.push_back(commands::command("providers", commands::Runs::at_once, [] { return provider_catalog(); }));
    return list;
}

}  // namespace zephlin::providers
