#pragma once
// Stopping the local back end this installation created, at Stop and at quit.
//
// STAND-IN until the back-end commands land: there is never a back end to stop.

#include "intelligence/back_end_tool.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zephlin::intelligence {

// Runs with the lifecycle lock held by the caller. Answers a failure text, or nothing when the
// back end stopped, was shared, or the root has no back-end record.
std::optional<std::string> stop_local_back_end(const CliLimits& limits, const std::filesystem::path& root);

}  // namespace zephlin::intelligence
