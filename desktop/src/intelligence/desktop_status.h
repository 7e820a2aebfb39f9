#pragma once
// The status record of the status view and of the product page: whether the installation's stack
// runs, whether this program holds it, the memory of the installation's and of the local back
// end's containers, the answering engine, the root in use, its app port, version and build.
//
// Never fails: a missing or silent engine gives `engine` null and empty lists, a failed engine
// query empty lists, a failed container listing an empty name list (so every engine line falls to
// the back end's list or is dropped), unreadable ports `appPort` null and `zephlinRunning` equal to
// `zephlinHeld`. The engine query goes to the engine's default endpoint without endpoint flags;
// the installation's container names come through the detected runtime. Runs on a blocking thread;
// the shell's slots are locked one at a time, each only while read.

#include "commands/engine_runtime.h"
#include "commands/records.h"
#include "installation/stack_probe.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::app {
class App;
}
namespace zephlin::state {
class Shell;
}

namespace zephlin::intelligence {

// The installation's containers and the local back end's (named `k3d-<stack id>-...`), in the
// engine's order, from "name<TAB>amount" lines of `stats` (or `ps` without amounts).
struct ContainerMemory {
    std::vector<commands::ProcessMemory> installation;
    std::vector<commands::ProcessMemory> intelligence;
};

ContainerMemory parse_container_stats(std::string_view text, const std::vector<std::string>& installation_names,
                                      const std::optional<std::string>& stack_id);

// The bytes of an amount such as "123.4MiB" (units B, kB, KB, MB, GB, KiB, MiB, GiB, TiB); none
// for anything else, negative or not finite. Rounded half away from zero, capped to 64 bits.
std::optional<std::uint64_t> parse_memory_amount(std::string_view amount);

// What the collection asks the world; the defaults are the real probes.
struct StatusSources {
    std::function<commands::EngineStatus()> detect_engine;
    std::function<std::optional<installation::RunningStack>(const std::optional<engine::ContainerRuntime>&,
                                                     const std::filesystem::path&, std::uint16_t, std::uint16_t)>
        find_running_stack;
    // The local back end's stack id of the root, when it has one.
    std::function<std::optional<std::string>(const std::filesystem::path&)> intelligence_stack_id;

    static StatusSources real();
};

commands::DesktopStatus collect_desktop_status(app::App& app, bool memory);
commands::DesktopStatus collect_desktop_status(state::Shell& shell, bool memory, const StatusSources& sources);

}  // namespace zephlin::intelligence
