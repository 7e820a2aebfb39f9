/*
 * Turns the back end's results and failures into JSON. Enumeration values become text through name
 * tables, and the record writers are overloads chosen by type that call each other for nested
 * values, as a result does for its outcome and a stack for its URLs. They append to the caller's
 * writer and keep no state, so the order of the calls is the order of the keys. A command failure
 * leaves either as text through a writer or as a JSON value through failure_value.
 */
#include "intelligence/results.h"

#include <array>

namespace zephlin::intelligence {
namespace {

// The enumeration value is the index, so StackReadiness::degraded, 3, gives "degraded". A value
// past the table gives an empty view instead of reading outside the array; a negative one does
// too, since the cast makes it very large.
template <class E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{};
}

constexpr std::array<std::string_view, 3> outcome_names = {"completed", "blocked", "failed"};
constexpr std::array<std::string_view, 5> readiness_names = {"ready", "starting", "stopped", "degraded", "unknown"};
// The order is that of BlockedReason. The size is fixed at 18, and a shorter list would still
// compile with empty names at its end, so a new reason needs both its text here and a larger size.
constexpr std::array<std::string_view, 18> reason_codes = {
    "authentication-required", "eula-acceptance-required", "eula-unavailable",   "eula-declined",
    "release-unavailable",     "feature-disabled",         "unsupported-platform", "unsupported-engine",
    "port-unavailable",        "docker-unavailable",       "update-recovery-required",
    "incompatible-release",    "local-command-busy",       "local-command-failed", "confirmation-required",
    "dashboard-unavailable",   "browser-open-failed",      "unrecognized"};
constexpr std::array<std::string_view, 17> error_codes = {
    "unavailable",       "unverified",          "invalid-stack",      "spawn",         "timeout",
    "cancelled",         "output-limit",        "invalid-json",       "unsupported-version",
    "unexpected-command", "invalid-status",     "missing-stack",      "unsafe-endpoint",
    "contract-mismatch", "unexpected-exit",     "invalid-acceptance", "rootless-podman"};
constexpr std::array<std::string_view, 5> terms_status_names = {"required", "not-required", "unavailable",
                                                                "signed-out", "engine-not-ready"};

}  // namespace

std::string_view local_eval_outcome_name(LocalEvalOutcome outcome) { return name_in(outcome_names, outcome); }
std::string_view stack_readiness_name(StackReadiness readiness) { return name_in(readiness_names, readiness); }
std::string_view blocked_reason_code(BlockedReason reason) { return name_in(reason_codes, reason); }
std::string_view local_eval_error_code(LocalEvalError error) { return name_in(error_codes, error); }
std::string_view local_eval_terms_status_name(LocalEvalTermsStatus status) {
    return name_in(terms_status_names, status);
}

void write_json(json::JsonWriter& writer, LocalEvalOutcome outcome) { writer.string(local_eval_outcome_name(outcome)); }
void write_json(json::JsonWriter& writer, StackReadiness readiness) { writer.string(stack_readiness_name(readiness)); }
void write_json(json::JsonWriter& writer, BlockedReason reason) { writer.string(blocked_reason_code(reason)); }
void write_json(json::JsonWriter& writer, LocalEvalError error) { writer.string(local_eval_error_code(error)); }
// tool_file is dropped here, so two failures of the same kind read alike whichever check refused
// the tool.
void write_json(json::JsonWriter& writer, const LocalEvalFailure& failure) { write_json(writer, failure.kind); }
void write_json(json::JsonWriter& writer, LocalEvalTermsStatus status) {
    writer.string(local_eval_terms_status_name(status));
}

void write_json(json::JsonWriter& writer, const StackUrls& record) {
    writer.begin_object();
    writer.field("api", record.api);
    writer.field("dashboard", record.dashboard);
    writer.field("gateway", record.gateway);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const StackService& record) {
    writer.begin_object();
    writer.field("name", record.name);
    writer.field("phase", record.phase);
    writer.field("ready", record.ready);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const ObservedStack& record) {
    writer.begin_object();
    writer.field("running", record.running);
    writer.key("services");
    writer.write_value(record.services);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const LocalStack& record) {
    writer.begin_object();
    writer.field("id", record.id);
    writer.field("installedRelease", record.installed_release);
    writer.field("step", record.step);
    writer.key("urls");
    write_json(writer, record.urls);
    writer.field("hasFailedStep", record.has_failed_step);
    writer.field("updateInProgress", record.update_in_progress);
    // null means that no state was observed, which differs from an object with running false and
    // an empty services list.
    writer.field_or_null("observed", record.observed);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const LocalEvalResult& record) {
    writer.begin_object();
    writer.key("outcome");
    write_json(writer, record.outcome);
    writer.field_or_null("stack", record.stack);
    writer.field_or_null("reason", record.reason);
    writer.key("readiness");
    write_json(writer, record.readiness);
    writer.field_or_null("updateTo", record.update_to);
    writer.end_object();
}

// Shares its first three keys with LocalEvalResult but ends with conflicted in place of readiness
// and updateTo.
void write_json(json::JsonWriter& writer, const LocalConnectResult& record) {
    writer.begin_object();
    writer.key("outcome");
    write_json(writer, record.outcome);
    writer.field_or_null("stack", record.stack);
    writer.field_or_null("reason", record.reason);
    writer.field("conflicted", record.conflicted);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const LocalStackList& record) {
    writer.begin_object();
    writer.key("outcome");
    write_json(writer, record.outcome);
    writer.key("stacks");
    // An empty vector still gives a value, [], so the key before it is not left without one.
    writer.write_value(record.stacks);
    writer.field_or_null("reason", record.reason);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const AccountSignInResult& record) {
    writer.begin_object();
    writer.field("signedIn", record.signed_in);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const SignInPage& record) {
    writer.begin_object();
    writer.field("url", record.url);
    writer.field("userCode", record.user_code);
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const LocalEvalTerms& record) {
    writer.begin_object();
    writer.key("status");
    write_json(writer, record.status);
    // Both tests are needed: the status alone does not prove that the optional holds terms, and
    // dereferencing an empty one is undefined. With status required and no terms, only the status
    // is written; with another status, terms that are held are ignored.
    if (record.status == LocalEvalTermsStatus::required && record.required) {
        writer.field("accepted", record.required->accepted);
        writer.field("version", record.required->version);
        writer.field("url", record.required->url);
        writer.field("organizationName", record.required->organization_name);
    }
    writer.end_object();
}

void write_json(json::JsonWriter& writer, const CommandFailure& failure) {
    // get_if gives null when the variant holds a Problem, so the std::get below does not meet the
    // wrong alternative and throw.
    if (const auto* error = std::get_if<LocalEvalError>(&failure.value)) {
        write_json(writer, *error);
    } else {
        commands::write_json(writer, std::get<commands::Problem>(failure.value));
    }
}

// Builds a value instead of text. The default nlohmann object sorts its keys, so a Problem has
// detail before said here, though the writer puts said first.
nlohmann::json failure_value(const CommandFailure& failure) {
    if (const auto* error = std::get_if<LocalEvalError>(&failure.value)) return std::string(local_eval_error_code(*error));
    return commands::failure_value(std::get<commands::Problem>(failure.value));
}

}  // namespace zephlin::intelligence
