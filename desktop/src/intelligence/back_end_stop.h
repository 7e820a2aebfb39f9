#pragma once
// Stopping the local back end this installation created, at Stop and at quit.
//
// The root's back-end record decides: none, or a stack the installation shares, runs no tool (a
// back end Zephlin did not create is never stopped by it). A created one gets the tool's "local
// stop" under the attempt "zephlin-shutdown-" + 16 hex digits, after every other running tool
// command was cancelled; that stop itself is not cancelled by Stop or quit and waits for the tool
// lock within the caller's time limit.

#include "intelligence/back_end_tool.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::intelligence {

inline constexpr std::string_view no_stop_tool_text =
    "this build has no command-line tool to stop the back end Zephlin created";

// "<prefix>" + a random 64-bit number as 16 lower-case hex digits.
std::string make_attempt_name(std::string_view prefix);

// True when the failure means there is no tool here at all (rather than a changed or broken one).
bool is_missing_tool(const LocalEvalFailure& failure);

// Blocks for up to the limits' time; the Stop and the quit call it after their own container work.
// Answers a failure text, or nothing when the back end stopped, was shared, or the root has no
// back-end record.
std::optional<std::string> stop_local_back_end(const CliLimits& limits, const std::filesystem::path& root);

}  // namespace zephlin::intelligence
