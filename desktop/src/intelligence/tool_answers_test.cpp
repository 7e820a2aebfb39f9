/*
 * Feeds hand-made exit codes and output bytes to the readers and compares each result with a whole
 * expected record or one error kind, without running the tool. Small builders make a good answer,
 * `with` and `without` change one key of a copy, and `out` turns it into the bytes a reader takes.
 * Most tests walk a table whose rows differ from a good answer in one point, so a refusal can be
 * traced to that point. Rows with two faults pin the order of the checks. No test shares
 * changeable state with another, so they may run in any order.
 */
#include "intelligence/tool_answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_back_end_tool.h"

namespace zephlin::intelligence {

namespace {

using Json = nlohmann::json;
using E = LocalEvalError;

// A stack object with no `update`, `failedStep` or `observed`, so those stay at their defaults in
// the record. Its three addresses use different host forms: an IPv4 address, a labelled localhost
// with a closing slash, and a bracketed IPv6 address.
Json good_stack() {
    // The JSON library turns a braced list into an object only when every element is a pair
    // beginning with a string; otherwise it becomes an array. An extra or missing pair of braces
    // here therefore changes the type of the value.
    return {{"id", "stack-1"},
            {"installedRelease", "0.16.0"},
            {"step", "ready"},
            {"urls", {{"api", "http://127.0.0.1:8080"}, {"dashboard", "http://app.localhost:3000/"}, {"gateway", "ws://[::1]:9000"}}}};
}

// The record that `parse_local_stack` must give for `good_stack()`. The two are written out
// separately so the reader is checked against fixed values, and a change to one needs the same
// change in the other.
LocalStack good_stack_record() {
    LocalStack stack;
    stack.id = "stack-1";
    stack.installed_release = "0.16.0";
    stack.step = "ready";
    // Filled by position: api, dashboard, gateway. The dashboard keeps its closing slash because
    // addresses are handed on exactly as written.
    stack.urls = {"http://127.0.0.1:8080", "http://app.localhost:3000/", "ws://[::1]:9000"};
    return stack;
}

// Only the three keys shared by the enveloped commands. `version` is stored as an integer, which
// matters because 1.0 is refused.
Json envelope(std::string command, std::string status) {
    return {{"version", 1}, {"command", std::move(command)}, {"status", std::move(status)}};
}

// The readiness pair counts as ready only with both a known state and a valid time; the status
// table spoils each in turn.
Json completed_status() {
    Json body = envelope("local status", "completed");
    body["readiness"] = {{"state", "ready"}, {"checkedAt", "2024-05-01T10:00:00Z"}};
    body["stack"] = good_stack();
    return body;
}

// `body` is taken by value, so a shared constant such as `blocked` is never altered by a row built
// from it. The key is added when absent and replaced when present. Only top-level keys can be
// reached.
Json with(Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
}

// Works on a copy like `with`. Erasing a key that is not there does nothing, so a misspelt key
// leaves the answer whole.
Json without(Json body, const std::string& key) {
    body.erase(key);
    return body;
}

// `dump` throws on text that is not UTF-8, and a JSON object holds each key once. Cases about bad
// bytes, repeated keys or the spelling of a number must therefore write their output as raw text
// instead of using this helper.
CliOutput out(std::uint32_t exit_code, const Json& body) { return {exit_code, body.dump() + "\n"}; }

// ---- the envelope and the status answer ----------------------------------------------------------

TEST(ToolAnswers, StatusAnswersAreAcceptedOnlyInTheirExactShape) {
    // Positions are outcome, stack, reason, readiness and update target. The last is empty in
    // every expected record here because the reader does not fill it.
    LocalEvalResult ready{LocalEvalOutcome::completed, good_stack_record(), std::nullopt, StackReadiness::ready,
                          std::nullopt};
    // One record serves three spellings of "no reason given": `nextAction` missing, `nextAction`
    // null, and `reason` null.
    LocalEvalResult blocked_bare{LocalEvalOutcome::blocked, std::nullopt, std::nullopt, StackReadiness::unknown,
                                 std::nullopt};
    auto blocked_reason = blocked_bare;
    blocked_reason.reason = BlockedReason::eula_declined;
    // A reason text the program does not know is still an accepted answer. "disk_on_fire" becomes
    // `unrecognized`, whereas a reason that is not text at all, such as 7, refuses the whole
    // answer.
    LocalEvalResult failed_unknown{LocalEvalOutcome::failed, std::nullopt, BlockedReason::unrecognized,
                                   StackReadiness::unknown, std::nullopt};
    // Readiness is the one part whose faults do not refuse the answer. A wrong type, an unknown
    // state, a missing time or an impossible date lowers it to `unknown`, and the stack is still
    // returned.
    auto ready_unknown = ready;
    ready_unknown.readiness = StackReadiness::unknown;
    // Only a completed answer must carry a stack, but a blocked one that has it gets it read in
    // the same way.
    auto blocked_with_stack = blocked_bare;
    blocked_with_stack.stack = good_stack_record();

    const Json blocked = envelope("local status", "blocked");
    const Json failed = envelope("local status", "failed");
    // The refused rows also fix which check comes first. Exit 3 gives `unexpected_exit` even when
    // the output is garbage, so the exit code is judged before the text. An empty object gives
    // `unsupported_version`, so the version is judged before the missing command and status.
    const struct {
        const char* name;
        // The oversized row is valid JSON followed by 1'048'576 spaces. White space around a value
        // is otherwise accepted, so the size limit alone can refuse it. The 1e0 row is raw text
        // because the parser reads that spelling as a floating-point number, which is not the
        // integer 1 although the two are equal.
        CliOutput answer;
        // Holds either the full record or the error kind, so a row also fails when the reader
        // refuses for a different reason than the one named.
        std::expected<LocalEvalResult, E> expected;
    } cases[] = {
        {"completed and ready", out(0, completed_status()), ready},
        {"blocked without nextAction", out(2, blocked), blocked_bare},
        {"blocked with a known reason", out(2, with(blocked, "nextAction", {{"reason", "eula_declined"}})), blocked_reason},
        {"blocked with a null reason", out(2, with(blocked, "nextAction", {{"reason", nullptr}})), blocked_bare},
        {"blocked with a null nextAction", out(2, with(blocked, "nextAction", nullptr)), blocked_bare},
        {"failed with an unknown reason", out(1, with(failed, "nextAction", {{"reason", "disk_on_fire"}})), failed_unknown},
        {"blocked with a stack", out(2, with(blocked, "stack", good_stack())), blocked_with_stack},
        {"completed ignores its nextAction", out(0, with(completed_status(), "nextAction", "???")), ready},
        {"white space around the value", {0, "\n  " + completed_status().dump() + "  \r\n"}, ready},
        {"readiness on the 30th of February",
         out(0, with(completed_status(), "readiness", {{"state", "ready"}, {"checkedAt", "2024-02-30T10:00:00Z"}})),
         ready_unknown},
        {"readiness of another state",
         out(0, with(completed_status(), "readiness", {{"state", "asleep"}, {"checkedAt", "2024-05-01T10:00:00Z"}})),
         ready_unknown},
        {"readiness without checkedAt", out(0, with(completed_status(), "readiness", {{"state", "ready"}})), ready_unknown},
        {"readiness of another type", out(0, with(completed_status(), "readiness", "ready")), ready_unknown},

        {"exit 1 with completed", out(1, completed_status()), std::unexpected(E::contract_mismatch)},
        {"exit 0 with blocked", out(0, blocked), std::unexpected(E::contract_mismatch)},
        {"exit 2 with failed", out(2, failed), std::unexpected(E::contract_mismatch)},
        {"exit 3 whatever it says", out(3, completed_status()), std::unexpected(E::unexpected_exit)},
        {"exit 3 with garbage", {3, "not json"}, std::unexpected(E::unexpected_exit)},
        {"version 1.0", out(0, with(completed_status(), "version", 1.0)), std::unexpected(E::unsupported_version)},
        {"version as text", out(0, with(completed_status(), "version", "1")), std::unexpected(E::unsupported_version)},
        {"version 2", out(0, with(completed_status(), "version", 2)), std::unexpected(E::unsupported_version)},
        {"version 1e0", {0, R"({"version":1e0,"command":"local status","status":"completed"})"},
         std::unexpected(E::unsupported_version)},
        {"no version", out(0, without(completed_status(), "version")), std::unexpected(E::unsupported_version)},
        {"empty object", {0, "{}"}, std::unexpected(E::unsupported_version)},
        {"answer nested one level deeper", out(0, Json{{"result", completed_status()}}),
         std::unexpected(E::unsupported_version)},
        {"answer inside an array", out(0, Json::array({completed_status()})), std::unexpected(E::invalid_status)},
        {"another command", out(0, with(completed_status(), "command", "local start")),
         std::unexpected(E::unexpected_command)},
        {"command missing", out(0, without(completed_status(), "command")), std::unexpected(E::unexpected_command)},
        {"command of another type", out(0, with(completed_status(), "command", Json::array({"local", "status"}))),
         std::unexpected(E::unexpected_command)},
        {"unknown status", out(0, with(completed_status(), "status", "done")), std::unexpected(E::invalid_status)},
        {"status missing", out(0, without(completed_status(), "status")), std::unexpected(E::invalid_status)},
        {"not JSON", {0, "Setting up...\n"}, std::unexpected(E::invalid_json)},
        {"two JSON values", {0, completed_status().dump() + completed_status().dump()}, std::unexpected(E::invalid_json)},
        {"a repeated key", {0, R"({"version":1,"command":"local status","command":"local status","status":"blocked"})"},
         std::unexpected(E::invalid_json)},
        {"not UTF-8", {2, "{\"version\":1,\"command\":\"local status\",\"status\":\"blocked\",\"x\":\"\xff\"}"},
         std::unexpected(E::invalid_json)},
        {"empty output", {0, ""}, std::unexpected(E::invalid_json)},
        {"completed without stack", out(0, without(completed_status(), "stack")), std::unexpected(E::missing_stack)},
        {"completed with a null stack", out(0, with(completed_status(), "stack", nullptr)),
         std::unexpected(E::missing_stack)},
        {"stack nested in an array", out(0, with(completed_status(), "stack", Json::array({good_stack()}))),
         std::unexpected(E::invalid_status)},
        {"nextAction of another type", out(2, with(blocked, "nextAction", "retry")), std::unexpected(E::invalid_status)},
        {"reason of another type", out(2, with(blocked, "nextAction", {{"reason", 7}})),
         std::unexpected(E::invalid_status)},
        {"output above 1 MiB", {0, completed_status().dump() + std::string(1'048'576, ' ')},
         std::unexpected(E::output_limit)},
    };
    // Each row asks for "local status", which is why an otherwise good answer naming "local start"
    // is refused. A failed row does not stop the loop, and the name tells which one it was.
    for (const auto& c : cases) EXPECT_EQ(read_status_answer(c.answer, "local status"), c.expected) << c.name;
}

// Calls the stack reader without an envelope. A bad id gives `invalid_stack`, a bad or missing
// single address gives `unsafe_endpoint`, and the other faults give `invalid_status`, including a
// missing `urls` object. Two rows carry two faults each: an empty id is reported before missing
// `urls`, and a `step` of 5 is reported before an https address.
TEST(ToolAnswers, StackObjectsAreCheckedFieldByFieldInOrder) {
    const auto stack_with = [](const std::string& key, Json value) { return with(good_stack(), key, std::move(value)); };
    // Reaches one level deeper than `with` can. The other two addresses stay good, so a refusal
    // comes from the one replaced.
    const auto urls_with = [](const std::string& key, Json value) {
        Json stack = good_stack();
        stack["urls"][key] = std::move(value);
        return stack;
    };
    // The flag follows from the presence of an `update` object, even an empty one. Null counts as
    // absent, and `true` is refused because it is not an object.
    auto updating = good_stack_record();
    updating.update_in_progress = true;
    // Any non-empty text sets the flag and an empty one leaves it off. Only the fact of a failure
    // reaches the record, not the name "pull".
    auto failed_step = good_stack_record();
    failed_step.has_failed_step = true;
    auto observed = good_stack_record();
    // The outer flag is `running`; a service is name, phase and ready, in that order.
    observed.observed = ObservedStack{true, {{"api", "running", true}}};
    // An observed state with an empty list is kept as a present value. That differs from a null
    // `observed`, which leaves the field empty.
    auto no_services = good_stack_record();
    no_services.observed = ObservedStack{false, {}};
    // 1 + 127 = 128 characters, the longest id allowed; a later row refuses 129. It also shows
    // that "_" is fine anywhere but in first place.
    auto long_id = good_stack_record();
    long_id.id = "a" + std::string(127, '_');

    const struct {
        const char* name;
        // `Json(257, element)` builds an array of 257 copies of the element. Each service in that
        // row is well formed, so the count alone causes the refusal.
        Json value;
        std::expected<LocalStack, E> expected;
    } cases[] = {
        {"the plain stack", good_stack(), good_stack_record()},
        {"an update object", stack_with("update", Json::object()), updating},
        {"a null update", stack_with("update", nullptr), good_stack_record()},
        {"a failed step", stack_with("failedStep", "pull"), failed_step},
        {"an empty failed step", stack_with("failedStep", ""), good_stack_record()},
        {"an observed state", stack_with("observed", {{"running", true}, {"services", {{{"name", "api"}, {"phase", "running"}, {"ready", true}}}}}), observed},
        {"observed without services", stack_with("observed", {{"running", false}, {"services", Json::array()}}), no_services},
        {"a null observed state", stack_with("observed", nullptr), good_stack_record()},
        {"an id of 128 characters", stack_with("id", long_id.id), long_id},

        {"not an object", Json::array({good_stack()}), std::unexpected(E::invalid_status)},
        {"no id", without(good_stack(), "id"), std::unexpected(E::invalid_stack)},
        {"an id of 129 characters", stack_with("id", std::string(129, 'a')), std::unexpected(E::invalid_stack)},
        {"an id starting with -", stack_with("id", "-stack"), std::unexpected(E::invalid_stack)},
        {"an id starting with _", stack_with("id", "_stack"), std::unexpected(E::invalid_stack)},
        {"an id with a slash", stack_with("id", "stack/1"), std::unexpected(E::invalid_stack)},
        {"a numeric id", stack_with("id", 7), std::unexpected(E::invalid_stack)},
        {"a bad id wins over missing urls", without(stack_with("id", ""), "urls"), std::unexpected(E::invalid_stack)},
        {"no urls", without(good_stack(), "urls"), std::unexpected(E::invalid_status)},
        {"urls nested in an array", stack_with("urls", Json::array({good_stack()["urls"]})), std::unexpected(E::invalid_status)},
        {"a failed step of another type", stack_with("failedStep", true), std::unexpected(E::invalid_status)},
        {"an update of another type", stack_with("update", true), std::unexpected(E::invalid_status)},
        {"an empty release", stack_with("installedRelease", ""), std::unexpected(E::invalid_status)},
        {"a release with a space", stack_with("installedRelease", "0.16 beta"), std::unexpected(E::invalid_status)},
        {"no step", without(good_stack(), "step"), std::unexpected(E::invalid_status)},
        {"a bad release wins over a bad url", with(urls_with("api", "https://example.com"), "step", 5),
         std::unexpected(E::invalid_status)},
        {"an https api url", urls_with("api", "https://127.0.0.1:8080"), std::unexpected(E::unsafe_endpoint)},
        {"no gateway url", [] { Json s = good_stack(); s["urls"].erase("gateway"); return s; }(),
         std::unexpected(E::unsafe_endpoint)},
        {"a remote dashboard", urls_with("dashboard", "http://example.com:80"), std::unexpected(E::unsafe_endpoint)},
        {"observed without running", stack_with("observed", {{"services", Json::array()}}), std::unexpected(E::invalid_status)},
        {"observed as an array", stack_with("observed", Json::array()), std::unexpected(E::invalid_status)},
        {"257 services", stack_with("observed", {{"running", true}, {"services", Json(257, {{"name", "a"}, {"phase", "b"}, {"ready", true}})}}),
         std::unexpected(E::invalid_status)},
        {"a service name with a space", stack_with("observed", {{"running", true}, {"services", {{{"name", "a b"}, {"phase", "b"}, {"ready", true}}}}}),
         std::unexpected(E::invalid_status)},
        {"a service without ready", stack_with("observed", {{"running", true}, {"services", {{{"name", "a"}, {"phase", "b"}}}}}),
         std::unexpected(E::invalid_status)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_local_stack(c.value), c.expected) << c.name;
}

TEST(ToolAnswers, StackUrlsMustBeLoopbackAddressesOfTheAllowedForm) {
    using K = StackUrlKind;
    const struct {
        const char* url;
        K kind;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:8080/", K::api, true},
        {"http://127.0.0.1:8080", K::api, true},
        {"http://127.255.0.9:65535", K::api, true},
        {"http://localhost:1", K::api, true},
        {"http://[::1]:3000", K::dashboard, true},
        {"http://app.localhost:3000", K::dashboard, true},
        {"http://a-1.localhost:3000", K::dashboard, true},
        {"ws://localhost:9000/", K::gateway, true},
        {"http://127.0.0.1:8080/path", K::api, false},
        {"http://127.0.0.1:8080//", K::api, false},
        {"http://127.0.0.1:8080?x=1", K::api, false},
        {"http://127.00.0.1:8080", K::api, false},
        {"http://127.0.0.256:8080", K::api, false},
        {"http://127.0.1:8080", K::api, false},
        {"http://10.0.0.1:8080", K::api, false},
        {"https://127.0.0.1:8080", K::api, false},
        {"HTTP://127.0.0.1:8080", K::api, false},
        {"http://LOCALHOST:8080", K::api, false},
        {"http://127.0.0.1:0", K::api, false},
        {"http://127.0.0.1:65536", K::api, false},
        {"http://127.0.0.1:123456", K::api, false},
        {"http://127.0.0.1", K::api, false},
        {"http://user@localhost:8080", K::api, false},
        {"http://app.localhost:3000", K::api, false},
        {"http://-app.localhost:3000", K::dashboard, false},
        {"http://app-.localhost:3000", K::dashboard, false},
        {"http://a.b.localhost:3000", K::dashboard, false},
        {"http://App.localhost:3000", K::dashboard, false},
        {"http://localhost:9000", K::gateway, false},
        {"wss://localhost:9000", K::gateway, false},
        {"ws://localhost:9000", K::api, false},
    };
    for (const auto& c : cases) {
        const auto checked = check_stack_url(c.url, c.kind);
        EXPECT_EQ(checked.has_value(), c.ok) << c.url;
        // Checks that an accepted address comes back unchanged, including any closing slash. For a
        // refused one `value_or` yields the input itself, so the line holds trivially.
        EXPECT_EQ(checked.value_or(c.url), c.url);
        // Reading `error()` from a result that holds a value is undefined, so accepted rows
        // compare the expected kind with itself. Refused rows must all give `unsafe_endpoint`,
        // whatever part of the address was wrong.
        EXPECT_EQ(checked.has_value() ? E::unsafe_endpoint : checked.error(), E::unsafe_endpoint) << c.url;
    }
    // A JSON number is refused with the same kind as a bad address, so callers need no separate
    // type check.
    EXPECT_EQ(check_stack_url(8080, StackUrlKind::api), std::unexpected(E::unsafe_endpoint));
}

TEST(ToolAnswers, TimestampsFollowRfc3339AndTheCalendar) {
    // The leap-year rows cover all three rules: 2024 divides by 4, 1900 divides by 100 but not by
    // 400, and 2000 divides by 400. A fraction may have nine digits but not ten and not zero. An
    // offset needs its colon and ends at 23:59. Second 60 and lower-case "t" or "z" are refused,
    // as is a trailing space, because the whole text must match.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"2024-05-01T10:00:00Z", true},       {"2024-05-01T23:59:59.123456789Z", true},
        {"2024-05-01T10:00:00+05:30", true},  {"2024-05-01T10:00:00-23:59", true},
        {"2024-02-29T00:00:00Z", true},       {"2000-02-29T00:00:00Z", true},
        {"2023-02-29T00:00:00Z", false},      {"1900-02-29T00:00:00Z", false},
        {"2024-02-30T00:00:00Z", false},      {"2024-04-31T00:00:00Z", false},
        {"2024-13-01T00:00:00Z", false},      {"2024-00-01T00:00:00Z", false},
        {"2024-05-01T24:00:00Z", false},      {"2024-05-01T10:60:00Z", false},
        {"2024-05-01T10:00:60Z", false},      {"2024-05-01t10:00:00Z", false},
        {"2024-05-01T10:00:00z", false},      {"2024-05-01T10:00:00", false},
        {"2024-05-01T10:00:00Z ", false},     {"2024-05-01T10:00:00.Z", false},
        {"2024-05-01T10:00:00.1234567890Z", false}, {"2024-05-01T10:00:00+24:00", false},
        {"2024-05-01T10:00:00+0530", false},  {"2024-5-01T10:00:00Z", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rfc3339_timestamp(c.text), c.ok) << c.text;
}

// ---- list, connect and stack sign-in answers -----------------------------------------------------

TEST(ToolAnswers, ListAnswersReadStacksOnlyWhenCompleted) {
    // The same stack appears twice and both copies are expected back: the reader does not merge
    // equal ids.
    const Json completed = with(envelope("local list", "completed"), "stacks", Json::array({good_stack(), good_stack()}));
    // `stacks` is a text here, which would refuse a completed answer. The blocked one is accepted
    // all the same, because the list is not looked at unless the command completed.
    const Json blocked = with(with(envelope("local list", "blocked"), "stacks", "not read"), "nextAction",
                              {{"reason", "docker_unavailable"}});
    EXPECT_EQ(read_list_answer(out(0, completed)),
              (LocalStackList{LocalEvalOutcome::completed, {good_stack_record(), good_stack_record()}, std::nullopt}));
    EXPECT_EQ(read_list_answer(out(2, blocked)),
              (LocalStackList{LocalEvalOutcome::blocked, {}, BlockedReason::docker_unavailable}));
    // 64 is the largest list accepted. `value()` throws when the answer was refused, which fails
    // the test.
    EXPECT_EQ(read_list_answer(out(0, with(completed, "stacks", Json(64, good_stack())))).value().stacks.size(), 64u);

    // One stack too many refuses the whole answer; the list is not cut to 64.
    EXPECT_EQ(read_list_answer(out(0, with(completed, "stacks", Json(65, good_stack())))), std::unexpected(E::invalid_status));
    // A completed answer without `stacks` is an error and not an empty list, so a broken answer
    // cannot pass for "no stacks".
    EXPECT_EQ(read_list_answer(out(0, without(completed, "stacks"))), std::unexpected(E::invalid_status));
    EXPECT_EQ(read_list_answer(out(0, with(completed, "stacks", good_stack()))), std::unexpected(E::invalid_status));
    // One bad stack spoils the list even beside a good one, and its own error kind is passed on.
    // The address is on a private network, which is not loopback.
    Json bad_url = good_stack();
    bad_url["urls"]["api"] = "http://192.168.1.2:80";
    EXPECT_EQ(read_list_answer(out(0, with(completed, "stacks", Json::array({good_stack(), bad_url})))),
              std::unexpected(E::unsafe_endpoint));
    EXPECT_EQ(read_list_answer(out(0, with(completed, "command", "local status"))), std::unexpected(E::unexpected_command));
}

TEST(ToolAnswers, ConnectAnswersReportConflictsAndNeedAStackWhenCompleted) {
    const Json completed = with(envelope("local connect", "completed"), "stack", good_stack());
    const Json failed = envelope("local connect", "failed");
    EXPECT_EQ(read_connect_answer(out(0, completed)),
              (LocalConnectResult{LocalEvalOutcome::completed, good_stack_record(), std::nullopt, false}));
    // Only whether there are conflicts is kept, as a flag; the listed names do not reach the
    // result. A missing list and an empty one both mean no conflict.
    EXPECT_EQ(read_connect_answer(out(0, with(completed, "conflicts", Json::array({"INTELLIGENCE_API_URL"})))).value().conflicted,
              true);
    EXPECT_EQ(read_connect_answer(out(0, with(completed, "conflicts", Json::array()))).value().conflicted, false);
    // Conflicts are read for a failed command too, where no stack is needed.
    EXPECT_EQ(read_connect_answer(out(1, with(failed, "conflicts", Json::array({"x"})))),
              (LocalConnectResult{LocalEvalOutcome::failed, std::nullopt, std::nullopt, true}));

    EXPECT_EQ(read_connect_answer(out(0, with(completed, "conflicts", "x"))), std::unexpected(E::invalid_status));
    EXPECT_EQ(read_connect_answer(out(0, without(completed, "stack"))), std::unexpected(E::missing_stack));
    EXPECT_EQ(read_connect_answer(out(0, with(completed, "command", "local setup"))), std::unexpected(E::unexpected_command));
}

TEST(ToolAnswers, StackSignInMustConfirmTheBrowserAndTheStack) {
    // A completed sign-in must also say that the browser was opened and name the stack that was
    // asked for.
    const Json completed = with(with(envelope("local login", "completed"), "browserOpened", true), "stackId", "stack-1");
    EXPECT_EQ(read_stack_login_answer(out(0, completed), "stack-1"), (StackSignIn{LocalEvalOutcome::completed, std::nullopt}));
    // A blocked answer needs neither `browserOpened` nor `stackId`; only its reason is read.
    EXPECT_EQ(read_stack_login_answer(out(2, with(envelope("local login", "blocked"), "nextAction",
                                                  {{"reason", "browser_open_failed"}})),
                                      "stack-1"),
              (StackSignIn{LocalEvalOutcome::blocked, BlockedReason::browser_open_failed}));
    // The answer is sound in itself but names stack-1 while stack-2 was asked for. Accepting it
    // would report a sign-in for the wrong stack.
    EXPECT_EQ(read_stack_login_answer(out(0, completed), "stack-2"), std::unexpected(E::invalid_status));
    EXPECT_EQ(read_stack_login_answer(out(0, with(completed, "browserOpened", false)), "stack-1"),
              std::unexpected(E::invalid_status));
    EXPECT_EQ(read_stack_login_answer(out(0, without(completed, "stackId")), "stack-1"), std::unexpected(E::invalid_status));
}

// ---- answers without an envelope -----------------------------------------------------------------

TEST(ToolAnswers, TermsAnswersGiveTheStatusAndTheAgreementToAccept) {
    // This answer has no integer envelope version: `version` is the agreement's version text and
    // `command` is checked on its own. Every accepted answer here comes with exit code 0, even the
    // blocked one.
    const Json required = {{"command", "onboard local-terms"},
                           {"status", "required"},
                           {"url", "https://example.test/eula?v=3"},
                           {"organizationName", "Acme Labs"},
                           {"accepted", false},
                           {"version", "2024.05+r1"}};
    const auto terms = [](const Json& body, std::uint32_t exit_code = 0) { return read_terms_answer(out(exit_code, body)); };
    // Statuses other than `required` carry no agreement. The value is wrapped in `std::expected`
    // so it has the same type as the reader's result.
    const auto status_only = [](LocalEvalTermsStatus status) {
        return std::expected<LocalEvalTerms, E>(LocalEvalTerms{status, std::nullopt});
    };
    const auto named = [](const char* status) { return Json{{"command", "onboard local-terms"}, {"status", status}}; };

    // The record's order is accepted, version, address, organisation, which differs from the order
    // of the JSON keys above.
    EXPECT_EQ(terms(required), (LocalEvalTerms{LocalEvalTermsStatus::required,
                                               RequiredTerms{false, "2024.05+r1", "https://example.test/eula?v=3", "Acme Labs"}}));
    std::string two_hundred_characters;
    // The character takes two bytes in UTF-8, so 200 of them make 400 bytes. The limit of 200 must
    // therefore count characters, since a byte count would refuse this name.
    for (int i = 0; i < 200; ++i) two_hundred_characters += "\xC3\xA9";  // 400 bytes
    EXPECT_TRUE(terms(with(required, "organizationName", two_hundred_characters)).has_value());
    EXPECT_EQ(terms(named("not-required")), status_only(LocalEvalTermsStatus::not_required));
    EXPECT_EQ(terms(named("unavailable")), status_only(LocalEvalTermsStatus::unavailable));
    EXPECT_EQ(terms(named("signed-out")), status_only(LocalEvalTermsStatus::signed_out));
    // "blocked" alone is not enough: the preflight must report "fail". With "pass", or with no
    // preflight, the answer is refused below.
    EXPECT_EQ(terms(with(named("blocked"), "preflight", {{"status", "fail"}})),
              status_only(LocalEvalTermsStatus::engine_not_ready));

    const struct {
        const char* name;
        CliOutput answer;
        E error;
    } refused[] = {
        {"a version beginning with -", out(0, with(required, "version", "-1")), E::invalid_status},
        {"an http agreement", out(0, with(required, "url", "http://example.test/eula")), E::invalid_status},
        {"an agreement address of 2049 bytes", out(0, with(required, "url", "https://example.test/" + std::string(2028, 'a'))),
         E::invalid_status},
        {"an empty organisation", out(0, with(required, "organizationName", "")), E::invalid_status},
        {"an organisation of 201 characters", out(0, with(required, "organizationName", std::string(201, 'a'))),
         E::invalid_status},
        {"an organisation with a tab", out(0, with(required, "organizationName", "Acme\tLabs")), E::invalid_status},
        {"an organisation with U+0085", out(0, with(required, "organizationName", "Acme\xC2\x85Labs")), E::invalid_status},
        {"accepted missing", out(0, without(required, "accepted")), E::invalid_status},
        {"accepted as text", out(0, with(required, "accepted", "no")), E::invalid_status},
        {"blocked without a failed preflight", out(0, with(named("blocked"), "preflight", {{"status", "pass"}})),
         E::invalid_status},
        {"blocked without preflight", out(0, named("blocked")), E::invalid_status},
        {"another status", out(0, named("maybe")), E::invalid_status},
        {"not an object", out(0, Json::array({required})), E::invalid_status},
        {"another command", out(0, with(required, "command", "onboard")), E::unexpected_command},
        {"exit 1", out(1, named("unavailable")), E::unexpected_exit},
        {"a repeated key", {0, R"({"command":"onboard local-terms","status":"signed-out","status":"required"})"},
         E::invalid_json},
    };
    for (const auto& c : refused) EXPECT_EQ(read_terms_answer(c.answer), std::unexpected(c.error)) << c.name;
}

TEST(ToolAnswers, SignInAnswersAreDecidedByTheirLastOutcomeLine) {
    // An event that carries sign-in details but decides nothing. On its own it leaves the outcome
    // open, which is refused as `invalid_status`.
    const std::string url_line = R"({"type":"authentication_url","url":"https://example.test/device?user_code=AB-12","user_code":"AB-12"})";
    // Every non-blank line must be strict JSON, even one that decides nothing: a plain-text line
    // refuses the answer although "completed" follows it. Valid lines of other types, even the
    // array `[1]`, are passed over. Empty output has no bad line, so it gives `invalid_status`,
    // where the status reader gives `invalid_json`.
    const struct {
        const char* name;
        CliOutput answer;
        // `false` is a proper answer meaning that sign-in failed, and it needs exit code 1. It is
        // not the same as an error, which means the output could not be relied on.
        std::expected<bool, E> expected;
    } cases[] = {
        {"completed", {0, url_line + "\n{\"type\":\"completed\"}\n"}, true},
        {"blank lines and carriage returns", {0, "\r\n  \n{\"type\":\"progress\"}\r\n{\"type\":\"completed\"}\r\n\n"}, true},
        {"failed after completed", {1, "{\"type\":\"completed\"}\n{\"type\":\"failed\"}\n"}, false},
        {"later lines of other types do not decide", {1, "{\"type\":\"failed\"}\n{\"type\":\"log\"}\n[1]\n"}, false},
        {"failed with exit 0", {0, "{\"type\":\"failed\"}\n"}, std::unexpected(E::contract_mismatch)},
        {"completed with exit 1", {1, "{\"type\":\"completed\"}\n"}, std::unexpected(E::contract_mismatch)},
        {"no decisive line", {0, url_line + "\n"}, std::unexpected(E::invalid_status)},
        {"nothing at all", {0, ""}, std::unexpected(E::invalid_status)},
        {"a line that is not JSON", {0, "Opening your browser...\n{\"type\":\"completed\"}\n"}, std::unexpected(E::invalid_json)},
        {"not UTF-8", {0, "{\"type\":\"completed\",\"x\":\"\xc3\"}\n"}, std::unexpected(E::invalid_json)},
        {"a repeated key", {0, "{\"type\":\"failed\",\"type\":\"completed\"}\n"}, std::unexpected(E::invalid_json)},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sign_in_answer(c.answer), c.expected) << c.name;
}

TEST(ToolAnswers, ProvisionAnswersMustMatchTheRequest) {
    const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
    // The blanks around the project id are deliberate: they must survive into the record, while an
    // id made of blanks alone is refused.
    const Json good = {{"type", "completed"}, {"installation_id", id}, {"environment_file_written", true},
                       {"project_id", " proj_1 "}, {"reused", true}};
    EXPECT_EQ(read_provision_answer(out(0, good), id), (AppConnectorProvision{id, " proj_1 ", true}));
    // Once the output is a JSON object and the exit code is 0, any missing, wrong or unconfirmed
    // field gives `contract_mismatch`. Exit 1 is refused even with a perfect body.
    const struct {
        const char* name;
        CliOutput answer;
        E error;
    } refused[] = {
        {"another installation", out(0, with(good, "installation_id", "ffffffff-4567-89ef-0123-456789abcdef")),
         E::contract_mismatch},
        {"settings not written", out(0, with(good, "environment_file_written", false)), E::contract_mismatch},
        {"a blank project", out(0, with(good, "project_id", "  ")), E::contract_mismatch},
        {"a project of 257 bytes", out(0, with(good, "project_id", std::string(257, 'p'))), E::contract_mismatch},
        {"reused missing", out(0, without(good, "reused")), E::contract_mismatch},
        {"not completed", out(0, with(good, "type", "failed")), E::contract_mismatch},
        {"not an object", out(0, Json::array({good})), E::invalid_status},
        {"exit 1", out(1, good), E::unexpected_exit},
        {"not JSON", {0, "ok"}, E::invalid_json},
    };
    for (const auto& c : refused) EXPECT_EQ(read_provision_answer(c.answer, id), std::unexpected(c.error)) << c.name;
}

// ---- argument rules and the update target ----------------------------------------------------------

TEST(ToolAnswers, StackIdsAndAgreementVersionsHaveTheirRules) {
    EXPECT_EQ(check_stack_id("a"), "a");
    EXPECT_EQ(check_stack_id("9_stack-A"), "9_stack-A");
    // The last text is a letter outside ASCII, so a check that depends on the locale could wrongly
    // let it through.
    for (const char* bad : {"", "-a", "_a", "a b", "a.b", "a/b", "é"}) {
        EXPECT_EQ(check_stack_id(bad), std::unexpected(E::invalid_stack)) << bad;
    }
    EXPECT_EQ(check_stack_id(std::string(129, 'a')), std::unexpected(E::invalid_stack));

    // Uses every punctuation mark allowed, with "-" away from the start, where it is refused.
    EXPECT_EQ(check_eula_version("2024.05+r1_b-2"), "2024.05+r1_b-2");
    EXPECT_EQ(check_eula_version(std::string(128, '1')), std::string(128, '1'));
    // A bad version passed as an argument gives `invalid_acceptance`, whereas the same fault
    // inside a terms answer gives `invalid_status`.
    for (const char* bad : {"", "-1", "1 0", "1/0", "v1;"}) {
        EXPECT_EQ(check_eula_version(bad), std::unexpected(E::invalid_acceptance)) << bad;
    }
    EXPECT_EQ(check_eula_version(std::string(129, '1')), std::unexpected(E::invalid_acceptance));
}

TEST(ToolAnswers, UpdateTargetIsOfferedOnlyWhenItIsNewer) {
    // By default gives a completed result with no update running, the only state in which a target
    // can be offered. Rows then spoil one condition at a time.
    const auto result_with = [](std::string installed, bool updating = false,
                                LocalEvalOutcome outcome = LocalEvalOutcome::completed) {
        LocalEvalResult result;
        result.outcome = outcome;
        // The stack must be set before the two lines below, because reaching through an empty
        // optional is undefined.
        result.stack = good_stack_record();
        result.stack->installed_release = std::move(installed);
        result.stack->update_in_progress = updating;
        return result;
    };
    const auto expected = std::optional<std::string>(std::string(expected_back_end_release()));
    // The rows hold only while the expected release is above 0.16.0-rc.8 and not above
    // 0.16.0-rc.9, so they need new numbers when it moves. The rc.10 row catches comparison as
    // text, which would put "10" before "9" and offer a step backwards. The " v0.17.0 " row shows
    // that blanks and the "v" are dropped for comparing only; the target is returned as given.
    const struct {
        const char* name;
        LocalEvalResult result;
        std::optional<std::string_view> target;
        std::optional<std::string> update_to;
    } cases[] = {
        {"older release written with v", result_with("v0.15.2"), expected_back_end_release(), expected},
        {"the release above its pre-release", result_with("0.16.0"), expected_back_end_release(), std::nullopt},
        {"an older pre-release", result_with("0.16.0-rc.8"), expected_back_end_release(), expected},
        {"pre-release numbers compare as numbers", result_with("0.16.0-rc.10"), expected_back_end_release(), std::nullopt},
        {"the same release", result_with("0.16.0-rc.9"), expected_back_end_release(), std::nullopt},
        {"a build part ranks after none", result_with("0.16.0-rc.9"), "0.16.0-rc.9+b.2", "0.16.0-rc.9+b.2"},
        {"target returned unchanged", result_with("0.15.0"), " v0.17.0 ", " v0.17.0 "},
        {"an update already running", result_with("0.15.0", true), expected_back_end_release(), std::nullopt},
        {"a blocked result", result_with("0.15.0", false, LocalEvalOutcome::blocked), expected_back_end_release(), std::nullopt},
        {"no target", result_with("0.15.0"), std::nullopt, std::nullopt},
        {"an installed text that is no version", result_with("latest"), expected_back_end_release(), std::nullopt},
        {"a target that is no version", result_with("0.15.0"), "0.17", std::nullopt},
        {"leading zeros are no version", result_with("0.15.0"), "0.017.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pending_update_target(c.result, c.target), c.update_to) << c.name;
    // A default result has no stack and so no installed release to compare with; nothing is
    // offered.
    EXPECT_EQ(pending_update_target(LocalEvalResult{}, expected_back_end_release()), std::nullopt);
}

}  // namespace
}  // namespace zephlin::intelligence
