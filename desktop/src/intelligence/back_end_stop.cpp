/*
 * Stops the recorded local back end by running one stop command for the stack that the root's
 * record names. A missing record, a shared one or one without a usable stack id ends the call with
 * no text, just as a completed stop does. Other ends become one sentence with a short code in
 * brackets, or the fixed no-tool text. Running commands are cancelled first, even when no stop
 * follows.
 */
#include "intelligence/back_end_stop.h"

#include "intelligence/local_eval_record.h"
#include "intelligence/tool_verbs.h"
#include "platform/crypto/crypto.h"

#include <fmt/core.h>

#include <chrono>

namespace zephlin::intelligence {
namespace {

// The bracket stays open here; each text built on it adds its code and the closing bracket, as in
// "(timeout)".
constexpr std::string_view not_stopped_prefix = "the back end's command-line tool did not stop the back end (";

}  // namespace

std::string make_attempt_name(std::string_view prefix) {
    auto number = crypto::random_u64();
    // The generator never fails on a working system; a clock value still keeps names apart.
    const std::uint64_t value =
        number ? *number : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return fmt::format("{}{:016x}", prefix, value);
}

// A digest mismatch is also an unverified failure but answers false, so a changed tool is reported
// with its error code.
bool is_missing_tool(const LocalEvalFailure& failure) {
    if (failure.kind == LocalEvalError::unavailable) return true;
    if (failure.kind != LocalEvalError::unverified || !failure.tool_file) return false;
    return *failure.tool_file == ToolFileFault::missing || *failure.tool_file == ToolFileFault::no_digest ||
           *failure.tool_file == ToolFileFault::no_program_folder;
}

std::optional<std::string> stop_local_back_end(const CliLimits& limits, const std::filesystem::path& root) {
    const auto attempt = make_attempt_name("zephlin-shutdown-");
    cancel_all_local_eval();
    const auto recorded = read_local_eval_record(root);
    if (!recorded || recorded->ownership == LocalEvalOwnership::shared) return std::nullopt;
    const auto stack_id = recorded_stack_id(recorded->stack);
    if (!stack_id) return std::nullopt;
    auto stopped = stop_local_stack(attempt, *stack_id, limits);
    if (!stopped) {
        if (is_missing_tool(stopped.error())) return std::string(no_stop_tool_text);
        return fmt::format("{}{})", not_stopped_prefix, local_eval_error_code(stopped.error().kind));
    }
    if (stopped->outcome == LocalEvalOutcome::completed) return std::nullopt;
    if (stopped->reason) {
        return fmt::format("{}{}: {})", not_stopped_prefix, local_eval_outcome_name(stopped->outcome),
                           blocked_reason_code(*stopped->reason));
    }
    return fmt::format("{}{})", not_stopped_prefix, local_eval_outcome_name(stopped->outcome));
}

}  // namespace zephlin::intelligence
