#pragma once
// The records the setup window and the product page receive from the local back end's commands,
// and the failure kinds of every back-end tool operation.
//
// Writing: every record is one compact JSON object, keys in the order of its fields below,
// camelCase keys, kebab-case enumeration values. Optional values are always written, `null` when
// absent; lists are arrays (empty ones `[]`). The one exception is `LocalEvalTerms`, which carries
// `accepted`, `version`, `url` and `organizationName` only with the status `required`.
//
// Failures: a back-end command that fails with a `LocalEvalError` answers the kind's code text as
// a bare JSON string ("timeout"), one that fails with a `Problem` answers the `Problem` record;
// `CommandFailure` holds either and is written as whichever it holds.
//
// `LocalEvalFailure` is what the runner and the verbs return: the kind the interface sees plus,
// for an unverified tool, which check refused it, so that each caller can say in its own words
// whether this build has no tool or the tool was changed. The extra detail never reaches the page.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/problem.h"
#include "platform/json/writer.h"

namespace zephlin::intelligence {

// How a back-end operation ended.
enum class LocalEvalOutcome { completed, blocked, failed };

// The readiness the back end reports for a stack.
enum class StackReadiness { ready, starting, stopped, degraded, unknown };

// Why the back end did not go on; `unrecognized` stands for a reason text the program does not know.
enum class BlockedReason {
    authentication_required,
    eula_acceptance_required,
    eula_unavailable,
    eula_declined,
    release_unavailable,
    feature_disabled,
    unsupported_platform,
    unsupported_engine,
    port_unavailable,
    docker_unavailable,
    update_recovery_required,
    incompatible_release,
    local_command_busy,
    local_command_failed,
    confirmation_required,
    dashboard_unavailable,
    browser_open_failed,
    unrecognized,
};

// The failure kinds of a back-end tool operation, in their fixed order.
enum class LocalEvalError {
    unavailable,
    unverified,
    invalid_stack,
    spawn,
    timeout,
    cancelled,
    output_limit,
    invalid_json,
    unsupported_version,
    unexpected_command,
    invalid_status,
    missing_stack,
    unsafe_endpoint,
    contract_mismatch,
    unexpected_exit,
    invalid_acceptance,
    rootless_podman,
};

std::string_view local_eval_outcome_name(LocalEvalOutcome outcome);
std::string_view stack_readiness_name(StackReadiness readiness);
// "authentication-required", ... "unrecognized".
std::string_view blocked_reason_code(BlockedReason reason);
// "unavailable", ... "rootless-podman".
std::string_view local_eval_error_code(LocalEvalError error);

// Which check refused the back end's tool (kind `unavailable` or `unverified`).
enum class ToolFileFault {
    no_program_folder,  // the running executable's folder is unknown (kind unavailable)
    no_digest,          // this build carries no usable digest for the file
    missing,            // nothing at the path
    not_a_file,         // a folder, a link or junction, or another non-regular file
    unreadable,         // present but it could not be read
    digest_mismatch,    // read whole, but its SHA-256 is not the built-in one
};

struct LocalEvalFailure {
    LocalEvalError kind = LocalEvalError::spawn;
    std::optional<ToolFileFault> tool_file;

    LocalEvalFailure() = default;
    // Most failures are only a kind.
    LocalEvalFailure(LocalEvalError error) : kind(error) {}  // NOLINT(google-explicit-constructor)
    LocalEvalFailure(LocalEvalError error, ToolFileFault fault) : kind(error), tool_file(fault) {}

    bool operator==(const LocalEvalFailure&) const = default;
    bool operator==(LocalEvalError error) const { return kind == error; }
};

struct StackUrls {
    std::string api;
    std::string dashboard;
    std::string gateway;

    bool operator==(const StackUrls&) const = default;
};

struct StackService {
    std::string name;
    std::string phase;
    bool ready = false;

    bool operator==(const StackService&) const = default;
};

struct ObservedStack {
    bool running = false;
    std::vector<StackService> services;

    bool operator==(const ObservedStack&) const = default;
};

struct LocalStack {
    std::string id;
    std::string installed_release;
    std::string step;
    StackUrls urls;
    bool has_failed_step = false;
    bool update_in_progress = false;
    std::optional<ObservedStack> observed;

    bool operator==(const LocalStack&) const = default;
};

// Setting up, one action on a stack, and the product page's `intelligence` command.
struct LocalEvalResult {
    LocalEvalOutcome outcome = LocalEvalOutcome::completed;
    std::optional<LocalStack> stack;
    std::optional<BlockedReason> reason;
    StackReadiness readiness = StackReadiness::unknown;
    std::optional<std::string> update_to;

    bool operator==(const LocalEvalResult&) const = default;
};

struct LocalConnectResult {
    LocalEvalOutcome outcome = LocalEvalOutcome::completed;
    std::optional<LocalStack> stack;
    std::optional<BlockedReason> reason;
    bool conflicted = false;

    bool operator==(const LocalConnectResult&) const = default;
};

struct LocalStackList {
    LocalEvalOutcome outcome = LocalEvalOutcome::completed;
    std::vector<LocalStack> stacks;
    std::optional<BlockedReason> reason;

    bool operator==(const LocalStackList&) const = default;
};

struct AccountSignInResult {
    bool signed_in = false;

    bool operator==(const AccountSignInResult&) const = default;
};

// The page of a pending maker-account sign-in; a query with nothing pending answers null.
struct SignInPage {
    std::string url;
    std::string user_code;

    bool operator==(const SignInPage&) const = default;
};

enum class LocalEvalTermsStatus { required, not_required, unavailable, signed_out, engine_not_ready };

std::string_view local_eval_terms_status_name(LocalEvalTermsStatus status);

// The agreement that must be accepted (status `required` only).
struct RequiredTerms {
    bool accepted = false;
    std::string version;
    std::string url;
    std::string organization_name;

    bool operator==(const RequiredTerms&) const = default;
};

struct LocalEvalTerms {
    LocalEvalTermsStatus status = LocalEvalTermsStatus::unavailable;
    // Present exactly when `status` is required.
    std::optional<RequiredTerms> required;

    bool operator==(const LocalEvalTerms&) const = default;
};

// A command failure of either form.
struct CommandFailure {
    std::variant<LocalEvalError, commands::Problem> value;

    CommandFailure(LocalEvalError error) : value(error) {}                  // NOLINT(google-explicit-constructor)
    CommandFailure(const LocalEvalFailure& failure) : value(failure.kind) {}  // NOLINT(google-explicit-constructor)
    CommandFailure(commands::Problem problem) : value(std::move(problem)) {}  // NOLINT(google-explicit-constructor)

    bool operator==(const CommandFailure&) const = default;
};

void write_json(json::JsonWriter& writer, LocalEvalOutcome outcome);
void write_json(json::JsonWriter& writer, StackReadiness readiness);
void write_json(json::JsonWriter& writer, BlockedReason reason);
// The code text as a bare JSON string.
void write_json(json::JsonWriter& writer, LocalEvalError error);
void write_json(json::JsonWriter& writer, const LocalEvalFailure& failure);
void write_json(json::JsonWriter& writer, LocalEvalTermsStatus status);
void write_json(json::JsonWriter& writer, const StackUrls& record);
void write_json(json::JsonWriter& writer, const StackService& record);
void write_json(json::JsonWriter& writer, const ObservedStack& record);
void write_json(json::JsonWriter& writer, const LocalStack& record);
void write_json(json::JsonWriter& writer, const LocalEvalResult& record);
void write_json(json::JsonWriter& writer, const LocalConnectResult& record);
void write_json(json::JsonWriter& writer, const LocalStackList& record);
void write_json(json::JsonWriter& writer, const AccountSignInResult& record);
void write_json(json::JsonWriter& writer, const SignInPage& record);
void write_json(json::JsonWriter& writer, const LocalEvalTerms& record);
void write_json(json::JsonWriter& writer, const CommandFailure& failure);
// The failure as a command answers it: the code text, or the `Problem`'s failure form.
nlohmann::json failure_value(const CommandFailure& failure);

}  // namespace zephlin::intelligence
