#pragma once
// Whether an installation's stack answers, as the show, running-check and window paths ask it.

#include "installation/stack_probe.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zephlin::state {
class Shell;
}

namespace zephlin::start {

using installation::RunningStack;

// With a runtime the Shell holds for this root: the probe with that runtime. Without one: none at
// once (no probe) when an upgrade to this build's release is due, else the probe with no runtime.
std::optional<RunningStack> is_stack_running(state::Shell& shell, const std::filesystem::path& root,
                                             std::uint16_t app_port, std::uint16_t server_port);

}  // namespace zephlin::start
