#pragma once
// Reading the back-end tool's JSON answers into the result records, field by field.
//
// Nothing of an answer reaches the rest of the program before it has passed every check here: the
// text is UTF-8 and one strict JSON value (a repeated key is refused), the envelope's `version` is
// the integer 1 and its `command` the one asked for, the status agrees with the exit code (0
// completed, 1 failed, 2 blocked), stack ids and release texts have their shapes, and every stack
// URL is a loopback http/ws address of the allowed form, returned exactly as the tool wrote it.
// Each refusal is one `LocalEvalError` kind; the tool's own texts never come along.
//
// Every reader is a pure function of the exit code and the output bytes, so the tables of tests
// feed them directly. The verbs (tool_verbs.h) run the tool and call these.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "intelligence/back_end_tool.h"
#include "intelligence/results.h"

namespace zephlin::intelligence {

// The answer size every reader accepts at most.
inline constexpr std::uint64_t max_answer_bytes = 1'048'576;

// 1 to 128 characters, the first an ASCII letter or digit, the others letters, digits, "_" or "-".
std::expected<std::string, LocalEvalError> check_stack_id(std::string_view id);
// 1 to 128 characters from letters, digits, "+", "-", "." and "_", not beginning with "-".
std::expected<std::string, LocalEvalError> check_eula_version(std::string_view version);

enum class StackUrlKind { api, dashboard, gateway };
// "http://" (api, dashboard) or "ws://" (gateway), a loopback host ("localhost", "[::1]", a
// 127.x.x.x address without leading zeros; the dashboard also "<label>.localhost"), ":" and a port
// from 1 to 65535, at most one "/" after it. Fails with unsafe-endpoint.
std::expected<std::string, LocalEvalError> check_stack_url(const nlohmann::json& value, StackUrlKind kind);

// RFC 3339 date and time with a real calendar day ("2024-02-30T00:00:00Z" is refused).
bool is_rfc3339_timestamp(std::string_view text);

// The tool's snake_case reason; any other text is `unrecognized`.
BlockedReason blocked_reason_from_tool(std::string_view text);

// One stack object of an answer.
std::expected<LocalStack, LocalEvalError> parse_local_stack(const nlohmann::json& value);

// The status answer of "local setup" and of the four actions ("local status", ...); `updateTo` is
// left empty.
std::expected<LocalEvalResult, LocalEvalError> read_status_answer(const CliOutput& answer, std::string_view command);
// "local list".
std::expected<LocalStackList, LocalEvalError> read_list_answer(const CliOutput& answer);
// "local connect".
std::expected<LocalConnectResult, LocalEvalError> read_connect_answer(const CliOutput& answer);

// "local login" for one stack.
struct StackSignIn {
    LocalEvalOutcome outcome = LocalEvalOutcome::completed;
    std::optional<BlockedReason> reason;

    bool operator==(const StackSignIn&) const = default;
};
std::expected<StackSignIn, LocalEvalError> read_stack_login_answer(const CliOutput& answer,
                                                                   std::string_view stack_id);

// "onboard local-terms" (no envelope).
std::expected<LocalEvalTerms, LocalEvalError> read_terms_answer(const CliOutput& answer);

// "login": JSON lines; the last "completed" or "failed" event decides. True: signed in.
std::expected<bool, LocalEvalError> read_sign_in_answer(const CliOutput& answer);

// "integrations composio provision".
struct AppConnectorProvision {
    std::string installation_id;
    std::string project_id;
    bool reused = false;

    bool operator==(const AppConnectorProvision&) const = default;
};
std::expected<AppConnectorProvision, LocalEvalError> read_provision_answer(const CliOutput& answer,
                                                                           std::string_view installation_id);

// The back-end release this build expects.
std::string_view expected_back_end_release();

// `target` when it is a newer semantic version than the stack's installed release of a completed
// result whose stack is not updating; none otherwise.
std::optional<std::string> pending_update_target(const LocalEvalResult& result, std::optional<std::string_view> target);

// Semantic Versioning 2.0.0 order of two version texts (leading "v"s and surrounding white space
// dropped); none when either does not parse. Build parts break ties after the pre-release.
std::optional<int> compare_release_versions(std::string_view a, std::string_view b);

}  // namespace zephlin::intelligence
