/*
 * Pins the exact JSON text of the back end's records, enumeration names and failures. One fixture
 * supplies a filled stack, and a table pairs the text a record produces with the text expected, so
 * a renamed key, a changed order or a dropped null fails. The enumeration loops walk the numeric
 * values in order, and the last test compares the two forms a failure takes.
 */
#include "intelligence/results.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace zephlin::intelligence {
namespace {

using json::to_json_text;

// Every field is given a value, and the two flags differ, as do the ready values of the two
// services, so a swap of either pair shows in the text.
LocalStack full_stack() {
    LocalStack stack;
    stack.id = "stack-1";
    stack.installed_release = "0.16.0";
    stack.step = "ready";
    stack.urls = {"http://127.0.0.1:8080", "http://app.localhost:3000/", "ws://localhost:9000"};
    stack.has_failed_step = true;
    stack.update_in_progress = false;
    stack.observed = ObservedStack{true, {{"api", "running", true}, {"gateway", "starting", false}}};
    return stack;
}

TEST(BackEndRecords, EveryKeyIsWrittenInOrderWithNullForAbsentValues) {
    LocalStack bare = full_stack();
    bare.observed.reset();
    // Holds an observed state with no services, to tell an empty list from an absent state; only
    // that part is written below.
    LocalStack empty_services = full_stack();
    empty_services.observed = ObservedStack{false, {}};

    // The texts are made while the table is built, before the first comparison. Default records
    // show that absent values still appear as null, filled ones that keys keep their order. The
    // terms that are not required must show a status and nothing else. The quotes in the
    // organization name check that strings are escaped.
    const struct {
        const char* name;
        std::string written;
        std::string expected;
    } cases[] = {
        {"result without stack or reason", to_json_text(LocalEvalResult{}),
         R"({"outcome":"completed","stack":null,"reason":null,"readiness":"unknown","updateTo":null})"},
        {"full result",
         to_json_text(LocalEvalResult{LocalEvalOutcome::blocked, full_stack(), BlockedReason::eula_declined,
                                      StackReadiness::degraded, "0.16.1"}),
         R"({"outcome":"blocked","stack":{"id":"stack-1","installedRelease":"0.16.0","step":"ready",)"
         R"("urls":{"api":"http://127.0.0.1:8080","dashboard":"http://app.localhost:3000/","gateway":"ws://localhost:9000"},)"
         R"("hasFailedStep":true,"updateInProgress":false,"observed":{"running":true,"services":[)"
         R"({"name":"api","phase":"running","ready":true},{"name":"gateway","phase":"starting","ready":false}]}},)"
         R"("reason":"eula-declined","readiness":"degraded","updateTo":"0.16.1"})"},
        {"stack without observed state", to_json_text(bare),
         R"({"id":"stack-1","installedRelease":"0.16.0","step":"ready","urls":{"api":"http://127.0.0.1:8080",)"
         R"("dashboard":"http://app.localhost:3000/","gateway":"ws://localhost:9000"},"hasFailedStep":true,)"
         R"("updateInProgress":false,"observed":null})"},
        {"observed without services", to_json_text(*empty_services.observed), R"({"running":false,"services":[]})"},
        {"connect result", to_json_text(LocalConnectResult{LocalEvalOutcome::failed, std::nullopt,
                                                           BlockedReason::unrecognized, true}),
         R"({"outcome":"failed","stack":null,"reason":"unrecognized","conflicted":true})"},
        {"empty list", to_json_text(LocalStackList{}), R"({"outcome":"completed","stacks":[],"reason":null})"},
        {"sign-in result", to_json_text(AccountSignInResult{true}), R"({"signedIn":true})"},
        {"sign-in page", to_json_text(SignInPage{"https://example.test/a?user_code=AB-12", "AB-12"}),
         R"({"url":"https://example.test/a?user_code=AB-12","userCode":"AB-12"})"},
        {"no sign-in page", to_json_text(std::optional<SignInPage>{}), "null"},
        {"terms signed out", to_json_text(LocalEvalTerms{LocalEvalTermsStatus::signed_out, std::nullopt}),
         R"({"status":"signed-out"})"},
        {"terms engine not ready", to_json_text(LocalEvalTerms{LocalEvalTermsStatus::engine_not_ready, std::nullopt}),
         R"({"status":"engine-not-ready"})"},
        {"terms required",
         to_json_text(LocalEvalTerms{LocalEvalTermsStatus::required,
                                     RequiredTerms{false, "2024.1", "https://example.test/eula", "Acme \"Labs\""}}),
         R"({"status":"required","accepted":false,"version":"2024.1","url":"https://example.test/eula",)"
         R"("organizationName":"Acme \"Labs\""})"},
    };
    // EXPECT_EQ does not stop the test, so one wrong case leaves the others checked; the name
    // tells which failed.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(BackEndRecords, EnumerationsKeepTheirOrderAndKebabNames) {
    std::string reasons;
    // Walks the values from 0 to unrecognized, so the joined text proves names and order together.
    // The bound is that enumerator by name: a reason added after it would not be visited.
    for (int i = 0; i <= static_cast<int>(BlockedReason::unrecognized); ++i) {
        // The space after each name stays in the expected text, even at its end; a missing name
        // would show as two spaces in a row.
        reasons += std::string(blocked_reason_code(static_cast<BlockedReason>(i))) + " ";
    }
    EXPECT_EQ(reasons,
              "authentication-required eula-acceptance-required eula-unavailable eula-declined release-unavailable "
              "feature-disabled unsupported-platform unsupported-engine port-unavailable docker-unavailable "
              "update-recovery-required incompatible-release local-command-busy local-command-failed "
              "confirmation-required dashboard-unavailable browser-open-failed unrecognized ");
    std::string errors;
    // rootless_podman is 16, so the loop takes 17 steps, one for each entry of the code table.
    for (int i = 0; i <= static_cast<int>(LocalEvalError::rootless_podman); ++i) {
        errors += std::string(local_eval_error_code(static_cast<LocalEvalError>(i))) + " ";
    }
    EXPECT_EQ(errors,
              "unavailable unverified invalid-stack spawn timeout cancelled output-limit invalid-json "
              "unsupported-version unexpected-command invalid-status missing-stack unsafe-endpoint contract-mismatch "
              "unexpected-exit invalid-acceptance rootless-podman ");
    EXPECT_EQ(stack_readiness_name(StackReadiness::degraded), "degraded");
    EXPECT_EQ(local_eval_outcome_name(LocalEvalOutcome::blocked), "blocked");
}

TEST(BackEndRecords, AFailureIsABareCodeStringOrTheProblemRecord) {
    EXPECT_EQ(to_json_text(CommandFailure(LocalEvalError::cancelled)), R"("cancelled")");
    // The tool-file detail stays inside the program.
    EXPECT_EQ(to_json_text(CommandFailure(LocalEvalFailure(LocalEvalError::unverified, ToolFileFault::digest_mismatch))),
              R"("unverified")");
    // The writer keeps said before detail, unlike the value form checked next, so the two expected
    // texts differ only in key order.
    EXPECT_EQ(to_json_text(CommandFailure(commands::make_problem_with_detail("Zephlin could not set up.", "disk full"))),
              R"({"said":"Zephlin could not set up.","detail":"disk full"})");
    // As a command's failure the Problem takes its value form, keys ascending.
    EXPECT_EQ(failure_value(CommandFailure(commands::make_problem_with_detail("Zephlin could not set up.", "disk full"))).dump(),
              R"({"detail":"disk full","said":"Zephlin could not set up."})");
    // dump puts the quotes around the code, so this equals the text form above.
    EXPECT_EQ(failure_value(CommandFailure(LocalEvalError::cancelled)).dump(), R"("cancelled")");
}

}  // namespace
}  // namespace zephlin::intelligence
