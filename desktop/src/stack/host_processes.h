#pragma once
// The host processes a stack's start recorded for its root (`<root>/.logs/host-pids.json`), and
// their stop.
//
// STAND-IN until the recorded host processes land: nothing is recorded, so nothing is stopped.

#include "commands/problem.h"

#include <cstddef>
#include <expected>
#include <filesystem>

namespace zephlin::stack {

// The number of recorded processes stopped. Blocks on the caller's thread. Stand-in: none.
std::expected<std::size_t, commands::Problem> stop_recorded_host_processes(const std::filesystem::path& root);

}  // namespace zephlin::stack
