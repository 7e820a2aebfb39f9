/*
 * Exercises the browser sign-in from its smallest helpers up to whole attempts. The first groups
 * feed tables of inputs to the form, setting, answer and record functions and compare exact
 * results and failure texts. The timing tests swap in a fake clock through
 * `set_sign_in_clock_for_testing`, which is process-wide and so has to be put back before the
 * objects its callbacks refer to are gone. The request and attempt tests talk to a local
 * `FakeOAuthServer`, and those about interruption run the blocking call on a second thread and
 * wait for a signal from it before they interfere.
 */
#include "providers/sign_in_attempt.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>

#include "providers/sign_in_test_fixture.h"
#include "testing/gate.h"

namespace zephlin::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeOAuthServer;
using test::SignInTest;

// ---- form texts --------------------------------------------------------------------------------

TEST(FormEncodingTest, EncodesFieldsInOrderWithFormRules) {
    // Form rules differ from plain percent-encoding: a space becomes a plus and the tilde is
    // escaped, while star, dash, dot and underscore stay. Escaping works on bytes, so the one
    // letter of the last field, two bytes in UTF-8, gives two escapes.
    EXPECT_EQ(form_encode({{"scope", "a b"}, {"redirect_uri", "http://127.0.0.1:5/cb?x=1&y"}, {"keep", "*-._~"},
                           {"text", "\xC3\xBC"}}),
              "scope=a+b&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1%26y&keep=*-._%7E&text=%C3%BC");
    EXPECT_EQ(form_encode({}), "");
}

TEST(FormEncodingTest, DecodesWhatBrowsersSend) {
    struct Case {
        std::string_view text;
        FormFields fields;
    };
    // The edge cases in turn: an empty piece between two ampersands gives no field, while "b=" and
    // a bare "c" both give an empty value. Broken escapes such as %zz and a cut-off %4 stay as
    // written. Only the first equals sign splits, so "x=a=b" has the value "a=b". %FF decodes to a
    // byte that is not UTF-8 and becomes the replacement character, three bytes long.
    const Case cases[] = {
        {"code=4%2F0Ab&state=x+y", {{"code", "4/0Ab"}, {"state", "x y"}}},
        {"a=1&&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"bad=%zz%4&q=%41", {{"bad", "%zz%4"}, {"q", "A"}}},
        {"x=a=b", {{"x", "a=b"}}},
        {"broken=%FF", {{"broken", "\xEF\xBF\xBD"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.text), c.fields) << c.text;
    // The values hold a space and an ampersand, which would split or change the fields if encoding
    // and decoding disagreed.
    FormFields round{{"state", "A-_z09"}, {"error", "access denied & more"}};
    EXPECT_EQ(form_decode(form_encode(round)), round);
}

// ---- client settings ---------------------------------------------------------------------------

TEST(ClientSettingTest, VariableBeatsBuiltInAndBlanksMeanNone) {
    struct Case {
        std::optional<std::string_view> variable;
        std::string_view built_in;
        std::optional<std::string> expected;
    };
    // The variable has three states here: unset and not valid UTF-8 both fall back to the built-in
    // value, while a readable but blank one ends the search with none. Trimming applies to either
    // source.
    const Case cases[] = {
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "  built-in  ", "built-in"},
        {" from-env\t", "built-in", "from-env"},
        // Set to blanks: none, although the build has a value.
        {"   ", "built-in", std::nullopt},
        // Not valid text: as if unset.
        {"\xFF\xFE", "built-in", "built-in"},
        {"\xE3\x80\x80id\xE3\x80\x80", "", "id"},  // ideographic spaces are white space too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_oauth_client_setting(c.variable, c.built_in), c.expected)
            << (c.variable ? *c.variable : "(unset)");
    }
}

TEST(ClientSettingTest, ReadsTheEnvironmentAtEachCall) {
    // The xAI variable has no build setting behind it, so the blank case below gives none whatever
    // values the build carries.
    const char* name = "ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID";
    {
        testing::ScopedEnv set(name, "  client-a ");
        EXPECT_EQ(oauth_client_setting(name), "client-a");
    }
    // The block above has ended the first override by now, so the two never overlap, and this call
    // has to read the variable afresh to see the blank.
    testing::ScopedEnv blank(name, " ");
    EXPECT_EQ(oauth_client_setting(name), std::nullopt);
}

// ---- provider answers --------------------------------------------------------------------------

TEST(ProviderAnswerTest, ReadsStatusAndReason) {
    struct Case {
        long status;
        std::string_view body;
        std::optional<std::string_view> failure;  // none: accepted
    };
    // Parsing comes before the status, so a 502 with a plain text body reports an unreadable
    // answer and not the 502. The repeated key is refused too, although nlohmann's default parser
    // would accept it. An array passes with status 299: the shape of a successful answer isn't
    // checked here but when a key is asked for.
    const Case cases[] = {
        {200, R"({"access_token":"a"})", std::nullopt},
        {299, "[]", std::nullopt},
        {200, "<html>", "The provider returned an unreadable sign-in response."},
        {502, "Bad gateway", "The provider returned an unreadable sign-in response."},
        {200, R"({"a":1,"a":2})", "The provider returned an unreadable sign-in response."},
        {400, R"({"error":"invalid_grant","error_description":"Bad code"})", "Provider sign-in failed (400): Bad code"},
        {401, R"({"error":"invalid_client"})", "Provider sign-in failed (401): invalid_client"},
        // A description that is no text hides the error, too.
        {400, R"({"error":"invalid_grant","error_description":5})", "Provider sign-in failed (400): request refused"},
        {400, R"({"error":null})", "Provider sign-in failed (400): request refused"},
        {403, "{}", "Provider sign-in failed (403): request refused"},
        {500, "[1]", "Provider sign-in failed (500): request refused"},
        {302, R"({"error":"moved"})", "Provider sign-in failed (302): moved"},
    };
    for (const auto& c : cases) {
        http::Response response;
        response.status = c.status;
        response.body = std::string(c.body);
        auto answer = read_oauth_answer(response);
        if (c.failure) {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(answer.error(), *c.failure);
        } else {
            ASSERT_TRUE(answer) << c.body << ": " << answer.error();
            // A plain parse is good enough for the comparison because the body with the repeated
            // key is among the failures and never gets here.
            EXPECT_EQ(*answer, nlohmann::json::parse(c.body));
        }
    }
}

TEST(ProviderAnswerTest, RequiredTextMustBeANonEmptyString) {
    EXPECT_EQ(required_answer_text(nlohmann::json{{"user_code", "AB-CD"}}, "user_code"), "AB-CD");
    // Wrong type, null, empty and absent all give the same text. The last value is an array that
    // contains the key's name as an element, which must count as absent and must not throw.
    for (const auto& answer : {nlohmann::json{{"user_code", ""}}, nlohmann::json{{"user_code", 5}},
                               nlohmann::json{{"user_code", nullptr}}, nlohmann::json::object(),
                               nlohmann::json::array({"user_code"})}) {
        EXPECT_EQ(required_answer_text(answer, "user_code").error(),
                  "The provider omitted user_code from its sign-in response.")
            << answer.dump();
    }
}

TEST(RandomTokenTest, FortyThreeUrlSafeCharactersEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto token = random_url_token();
        ASSERT_TRUE(token);
        // 32 bytes are ten groups of three, giving 40 characters, and two bytes left over, giving
        // three more; padding would have made it 44.
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(*token);
    }
    // A set drops duplicates, so 20 entries mean that no token was repeated.
    EXPECT_EQ(seen.size(), 20u);
}

// ---- building the record -----------------------------------------------------------------------

class CredentialsFromAnswerTest : public ::testing::Test {
protected:
    // All three callbacks refer to the fixture's own clock, so a test can move time and the code
    // under test sees it at once.
    void SetUp() override {
        set_sign_in_clock_for_testing(SignInClock{[this] { return clock.now(); },
                                                  [this](std::chrono::steady_clock::duration d) { clock.sleep(d); },
                                                  [this] { return clock.wall_now(); }});
    }
    // The callbacks hold `this`, so they must be gone before the fixture is destroyed; otherwise a
    // later test would call into a dead object.
    void TearDown() override { set_sign_in_clock_for_testing(std::nullopt); }

    // The fake wall time in the unit of `expires_at`, milliseconds since 1970. The cast to
    // unsigned needs a wall time that is not before 1970.
    std::uint64_t wall_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
    }
    // A token answer as the given flow would hand it over. Only Google gets a client secret and a
    // quota project; for xAI both stay empty.
    static TokenAnswer answer(std::string_view provider, std::string_view json) {
        TokenAnswer a;
        a.value = nlohmann::json::parse(json);
        a.provider = std::string(provider);
        a.client_id = "client";
        if (provider == "google") {
            a.client_secret = "secret";
            a.quota_project = "project";
        }
        a.requested_scope = "requested scope";
        return a;
    }

    testing::FakeClock clock;
};

TEST_F(CredentialsFromAnswerTest, ExpiryAndScopeRules) {
    struct Case {
        std::string_view provider;
        std::string_view json;
        std::uint64_t lifetime_ms;
        std::string_view scope;
    };
    // Lifetimes arrive in seconds and count in milliseconds: 3599 becomes 3,599,000. For xAI, a
    // missing, zero, fractional, negative or quoted `expires_in` gives the default of 3600 s, so
    // "120" is not read as two minutes. An empty scope string is kept as an answer, while the
    // number 7 is not a string and gives way to the requested scope.
    const Case cases[] = {
        {"google", R"({"access_token":"a","refresh_token":"r","expires_in":3599,"scope":"granted"})", 3'599'000, "granted"},
        {"google", R"({"access_token":"a","refresh_token":"r","expires_in":3599,"scope":""})", 3'599'000, ""},
        {"xai", R"({"access_token":"a","refresh_token":"r"})", 3'600'000, "requested scope"},
        {"xai", R"({"access_token":"a","refresh_token":"r","expires_in":0,"scope":7})", 3'600'000, "requested scope"},
        {"xai", R"({"access_token":"a","refresh_token":"r","expires_in":3599.5})", 3'600'000, "requested scope"},
        {"xai", R"({"access_token":"a","refresh_token":"r","expires_in":-60})", 3'600'000, "requested scope"},
        {"xai", R"({"access_token":"a","refresh_token":"r","expires_in":"120"})", 3'600'000, "requested scope"},
    };
    for (const auto& c : cases) {
        auto record = credentials_from_token_answer(answer(c.provider, c.json));
        ASSERT_TRUE(record) << c.json << ": " << record.error();
        // Exact equality is possible because the fake clock stands still between building the
        // record and this reading.
        EXPECT_EQ(record->expires_at, wall_ms() + c.lifetime_ms) << c.json;
        EXPECT_EQ(record->scope, c.scope) << c.json;
        EXPECT_EQ(record->provider, c.provider);
    }
}

TEST_F(CredentialsFromAnswerTest, CarriesTheFlowAndFreshTokens) {
    auto record = credentials_from_token_answer(
        answer("google", R"({"access_token":"acc","refresh_token":"ref","expires_in":60,"id_token":"x"})"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->version, 1);
    EXPECT_EQ(record->access_token, "acc");
    EXPECT_EQ(record->refresh_token, "ref");
    EXPECT_EQ(record->client_id, "client");
    EXPECT_EQ(record->client_secret, "secret");
    EXPECT_EQ(record->quota_project, "project");
    EXPECT_EQ(record->session_id.size(), 43u);
    EXPECT_EQ(record->proxy_token.size(), 43u);
    // The two values have the same length and form, so only this comparison would notice one
    // random token being used for both.
    EXPECT_NE(record->session_id, record->proxy_token);
    auto again = credentials_from_token_answer(answer("google", R"({"access_token":"acc","refresh_token":"ref","expires_in":60})"));
    ASSERT_TRUE(again);
    EXPECT_NE(again->session_id, record->session_id);
}

// The two lifetimes overflow at different steps. The first, the largest 64-bit value, already
// overflows when seconds become milliseconds. The second times 1000 is 18,446,744,073,709,551,000,
// which still fits with 615 to spare, so it overflows only when the current time is added.
TEST_F(CredentialsFromAnswerTest, ExpirySaturatesInsteadOfWrapping) {
    auto record = credentials_from_token_answer(
        answer("google", R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->expires_at, std::numeric_limits<std::uint64_t>::max());
    record = credentials_from_token_answer(
        answer("google", R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551})"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->expires_at, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(CredentialsFromAnswerTest, Refusals) {
    struct Case {
        std::string_view provider;
        std::string_view json;
        std::string_view failure;
    };
    // The Google rows have both tokens, so only the expiry can fail; the same expiry values are
    // accepted from xAI. With both tokens empty the text names `access_token`, which fixes the
    // order of the checks.
    const Case cases[] = {
        {"google", R"({"access_token":"a","refresh_token":"r"})", "The provider did not return a token expiry."},
        {"google", R"({"access_token":"a","refresh_token":"r","expires_in":0})", "The provider did not return a token expiry."},
        {"google", R"({"access_token":"a","refresh_token":"r","expires_in":3599.5})", "The provider did not return a token expiry."},
        {"xai", R"({"access_token":"a"})", "The provider omitted refresh_token from its sign-in response."},
        {"xai", R"({"access_token":"","refresh_token":""})", "The provider omitted access_token from its sign-in response."},
        {"xai", R"({"access_token":"a","refresh_token":""})", "The provider omitted refresh_token from its sign-in response."},
    };
    for (const auto& c : cases) {
        auto record = credentials_from_token_answer(answer(c.provider, c.json));
        ASSERT_FALSE(record) << c.json;
        EXPECT_EQ(record.error(), c.failure) << c.json;
    }
}

TEST_F(CredentialsFromAnswerTest, AClockBefore1970IsAFailure) {
    // One hour before 1970 has a negative count, which an unsigned expiry can't hold. The answer
    // itself is complete for xAI, so the clock is the only possible cause of the failure.
    clock.set_wall(std::chrono::system_clock::time_point(-std::chrono::hours(1)));
    auto record = credentials_from_token_answer(answer("xai", R"({"access_token":"a","refresh_token":"r"})"));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "the system clock is set before 1970");
}

// ---- waiting -----------------------------------------------------------------------------------

TEST_F(CredentialsFromAnswerTest, WaitEndsAtItsDeadlineOrAtACancel) {
    std::atomic<bool> cancel{false};
    auto start = clock.now();
    EXPECT_TRUE(wait_unless_canceled(cancel, 5s));
    // The wait is made of short sleeps, and equality shows that they add up to the duration
    // without a last step running past the deadline.
    EXPECT_EQ(clock.now() - start, 5s);

    cancel = true;
    start = clock.now();
    EXPECT_EQ(wait_unless_canceled(cancel, 5s).error(), "Sign-in was canceled.");
    // The flag is looked at before the first sleep, so no time passes at all.
    EXPECT_EQ(clock.now(), start);
    // A zero wait is already at its deadline, yet the cancel still wins over success.
    EXPECT_EQ(wait_unless_canceled(cancel, 0s).error(), "Sign-in was canceled.");
    EXPECT_EQ(check_not_canceled(cancel).error(), "Sign-in was canceled.");
}

// Adding the largest duration to the current time would overflow, and a deadline wrapped into the
// past would end the wait at once with success.
TEST(WaitTest, AnEndlessWaitDoesNotWrapAndStillEndsOnCancel) {
    std::atomic<bool> cancel{false};
    testing::FakeClock clock;
    int sleeps = 0;
    set_sign_in_clock_for_testing(SignInClock{[&] { return clock.now(); },
                                              [&](std::chrono::steady_clock::duration d) {
                                                  EXPECT_LE(d, 100ms);
                                                  clock.sleep(d);
                                                  // The sleep callback sets the flag itself, so no
                                                  // second thread is needed and the count is exact:
                                                  // the 50th sleep is the last one.
                                                  if (++sleeps == 50) cancel = true;
                                              },
                                              [&] { return clock.wall_now(); }});
    auto waited = wait_unless_canceled(cancel, std::chrono::steady_clock::duration::max());
    // The callbacks refer to this test's locals, so the real clocks return before those go out of
    // scope.
    set_sign_in_clock_for_testing(std::nullopt);
    EXPECT_EQ(waited.error(), "Sign-in was canceled.");
    EXPECT_EQ(sleeps, 50);
}

// ---- requests ----------------------------------------------------------------------------------

TEST(OAuthPostTest, RefusesPlainHttpBeyondLoopbackBeforeSending) {
    // One way to fail each: a public host over http, a loopback address with another scheme, no
    // scheme at all, and a private network address, which is not loopback.
    for (std::string_view url : {"http://oauth.example.test/token", "ftp://127.0.0.1/token", "token", "http://10.0.0.1/t"}) {
        auto response = oauth_post(url, {{"code", "c"}}, nullptr);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error(), "Provider sign-in addresses must use https.") << url;
    }
}

TEST(OAuthPostTest, SendsAFormAndDoesNotFollowRedirects) {
    FakeOAuthServer server;
    // The target would answer with 200, so a followed redirect would show both in the status and
    // in the recorded requests.
    server.script("/elsewhere", {{200, R"({"followed":true})"}});
    server.script("/moved", {{302, "", server.url("/elsewhere")}});
    auto response = oauth_post(server.url("/moved"), {{"b", "2 3"}, {"a", "1"}}, nullptr);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 302);
    EXPECT_TRUE(server.requests("/elsewhere").empty());
    auto sent = server.requests("/moved");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // "b" comes before "a" as listed, so the fields are not sorted on the way.
    EXPECT_EQ(sent[0].body, "b=2+3&a=1");
    EXPECT_EQ(sent[0].header("User-Agent"), "Zephlin/desktop-provider-oauth");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(OAuthPostTest, ACancelAbandonsARequestInFlight) {
    FakeOAuthServer server;
    server.hold_answers(20s);
    std::atomic<bool> cancel{false};
    // The future is declared after the server and the flag, so it is destroyed first, and its
    // destructor waits for the task. The references stay valid even if an assertion leaves the
    // test early.
    auto sent = std::async(std::launch::async, [&] { return oauth_post(server.url("/token"), {}, &cancel); });
    // Without this the cancel could come before the request was sent, and the test would no longer
    // cover one in flight.
    ASSERT_TRUE(server.wait_for_requests("/token", 1));
    cancel = true;
    // The answer is held for 20 s, so being ready within 10 s can only come from the cancel.
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get().error(), "Sign-in was canceled.");
}

// ---- the attempt slot --------------------------------------------------------------------------

TEST(OAuthStartTest, WritesCamelCaseKeysAndNullWithoutUserCode) {
    // The missing user code is written as null and not left out, so the key is present for both
    // providers.
    EXPECT_EQ(json::to_json_text(OAuthStart{"id", "https://x/", std::nullopt}),
              R"({"attemptId":"id","url":"https://x/","userCode":null})");
    EXPECT_EQ(json::to_json_text(OAuthStart{"id", "u", "AB-CD"}), R"({"attemptId":"id","url":"u","userCode":"AB-CD"})");
}

class AttemptTest : public SignInTest {};

TEST_F(AttemptTest, UnknownIdsChangeNothing) {
    use_fake_clock();
    server.script_device_polls({FakeOAuthServer::device_tokens(R"({"access_token":"a","refresh_token":"r"})")});
    auto start = begin_model_oauth_attempt(root.path(), "xai");
    ASSERT_TRUE(start) << start.error();
    cancel_model_oauth_attempt("not-the-attempt");
    cancel_model_oauth_attempt("");
    EXPECT_EQ(finish_model_oauth_attempt("not-the-attempt").error(), "That sign-in is no longer active.");
    // Success here proves that the finish with the wrong id did not use up the pending flow and
    // that neither cancel reached it.
    EXPECT_TRUE(finish_model_oauth_attempt(start->attempt_id));
    EXPECT_TRUE(load_model_oauth(root.path(), "xai"));
}

TEST_F(AttemptTest, OneFinishPerAttempt) {
    use_fake_clock();
    auto start = begin_model_oauth_attempt(root.path(), "xai");
    ASSERT_TRUE(start) << start.error();
    // Held only after the begin, which makes a provider request of its own to get the user code.
    server.hold_answers(20s);
    server.script_device_polls({FakeOAuthServer::device_tokens(R"({"access_token":"a","refresh_token":"r"})")});
    auto first = std::async(std::launch::async, [&] { return finish_model_oauth_attempt(start->attempt_id); });
    // A poll at the server shows that the first finish has taken the pending flow. Before that
    // point the second call could win it and the roles would be swapped.
    ASSERT_TRUE(server.wait_for_requests(FakeOAuthServer::device_token_path, 1));

    EXPECT_EQ(finish_model_oauth_attempt(start->attempt_id).error(), "That sign-in is already being completed.");
    server.release_answers();
    auto result = first.get();
    EXPECT_TRUE(result) << result.error();
    // The refusal changes once the first finish is done: the attempt has left the slot, so its id
    // is unknown and no longer just taken.
    EXPECT_EQ(finish_model_oauth_attempt(start->attempt_id).error(), "That sign-in is no longer active.");
    EXPECT_TRUE(load_model_oauth(root.path(), "xai"));
}

TEST_F(AttemptTest, AnyNewBeginCancelsTheRunningSignIn) {
    use_fake_clock();
    auto start = begin_model_oauth_attempt(root.path(), "xai");
    ASSERT_TRUE(start) << start.error();
    server.hold_answers(20s);
    server.script_device_polls({FakeOAuthServer::device_tokens(R"({"access_token":"a","refresh_token":"r"})")});
    auto waiting = std::async(std::launch::async, [&] { return finish_model_oauth_attempt(start->attempt_id); });
    ASSERT_TRUE(server.wait_for_requests(FakeOAuthServer::device_token_path, 1));

    // Even a begin that fails at once replaces the attempt.
    EXPECT_EQ(begin_model_oauth_attempt(root.path(), "openai").error(), "That provider does not support this sign-in flow.");
    // The server still holds the poll's answer for up to 20 s, so the finish can end this early
    // only because the new begin set its cancel flag.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), "Sign-in was canceled.");
    server.release_answers();
    EXPECT_FALSE(saved_anything());
    // The failed begin left the old id without a slot, so its owner gets the same text as for an
    // unknown id.
    EXPECT_EQ(finish_model_oauth_attempt(start->attempt_id).error(), "That sign-in is no longer active.");
}

TEST_F(AttemptTest, CancelDuringTheIntervalWaitSavesNothing) {
    testing::Gate waiting;
    std::atomic<int> sleeps{0};
    // Real sleeps, so the wait really is under way when the cancel comes.
    set_sign_in_clock_for_testing(SignInClock{[] { return std::chrono::steady_clock::now(); },
                                              [&](std::chrono::steady_clock::duration d) {
                                                  // Opened only at the first sleep. The count is
                                                  // atomic because the callback runs on the finishing
                                                  // thread.
                                                  if (++sleeps == 1) waiting.open();
                                                  std::this_thread::sleep_for(d);
                                              },
                                              [] { return std::chrono::system_clock::now(); }});
    auto start = begin_model_oauth_attempt(root.path(), "xai");
    ASSERT_TRUE(start) << start.error();
    auto finish = std::async(std::launch::async, [&] { return finish_model_oauth_attempt(start->attempt_id); });
    // Cancelling before this could hit the finish before it had started to wait, which is a
    // different path.
    waiting.wait();
    cancel_model_oauth_attempt(start->attempt_id);
    ASSERT_EQ(finish.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finish.get().error(), "Sign-in was canceled.");
    // No poll was sent, so the flow waits out the interval before its first poll and the cancel
    // ended that wait.
    EXPECT_TRUE(server.requests(FakeOAuthServer::device_token_path).empty());
    EXPECT_FALSE(saved_anything());
}

}  // namespace
}  // namespace zephlin::providers
