/*
 * Drives the device sign-in against the fake OAuth server on a fake clock, so waits of many
 * seconds cost no real time. Some tests call the begin and wait steps directly; others go through
 * the attempt functions, which also covers what gets saved. Table-driven tests script the server's
 * answer for a row, run the sign-in and compare the result or the exact failure text. Poll times
 * are collected by a request hook on the server and read back under a mutex.
 */
#include "providers/xai_sign_in.h"

#include <gtest/gtest.h>

#include <mutex>

#include "providers/sign_in_test_fixture.h"
#include "testing/fake_intake.h"

namespace zephlin::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeOAuthServer;
using testing::OAuthAnswer;

// Has no lifetime and no scope, so the saved record has to get both from elsewhere.
constexpr std::string_view tokens = R"({"access_token":"xai-access","refresh_token":"xai-refresh","token_type":"Bearer"})";

// Builds a valid device code answer with `changes` laid over it. A null removes the key, so this
// helper cannot send a literal JSON null; other values replace or add a field.
std::string device_answer(const nlohmann::json& changes) {
    nlohmann::json answer{{"device_code", FakeOAuthServer::device_code},
                          {"user_code", FakeOAuthServer::user_code},
                          {"verification_uri", "https://accounts.example.test/device"},
                          {"verification_uri_complete", "https://accounts.example.test/device?user_code=WDJB-MJHT"},
                          {"expires_in", 600},
                          {"interval", 5}};
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            answer.erase(key);
        } else {
            answer[key] = value;
        }
    }
    return answer.dump();
}

class XaiSignInTest : public test::SignInTest {
protected:
    // The base class points the endpoints at the fake server. The clock must be switched before a
    // begin step runs, because the deadline is taken from it; the base TearDown puts both back.
    void SetUp() override {
        test::SignInTest::SetUp();
        use_fake_clock();
    }
    // Notes when each poll arrives on the fake clock, counted from now.
    void time_polls() {
        // Fixed at the time of the call, so it belongs after the begin step and right before the
        // finish.
        auto origin = clock.now();
        server.on_request([this, origin](const testing::OAuthRequest& request) {
            // The hook also sees requests to other paths, and those would add false entries.
            if (request.path != FakeOAuthServer::device_token_path) return;
            std::lock_guard lock(mutex);
            polls.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - origin).count());
        });
    }
    std::vector<long long> poll_times() {
        std::lock_guard lock(mutex);
        return polls;
    }

    // Passed to the direct calls of the begin and wait steps; the tests here leave it false.
    std::atomic<bool> cancel{false};
    // Guards `polls`, which the server's request hook fills and the test body reads and clears.
    std::mutex mutex;
    std::vector<long long> polls;
};

TEST_F(XaiSignInTest, BeginAsksForADeviceCodeAndGivesTheAddressAndUserCode) {
    auto start = begin_model_oauth_attempt(root.path(), "xai");
    // The streamed message is evaluated only when the assertion fails, the one case in which
    // `error()` may be read.
    ASSERT_TRUE(start) << start.error();
    // The answer holds both addresses; the complete one, with the user code in it, is preferred.
    EXPECT_EQ(start->url, "https://accounts.example.test/device?user_code=WDJB-MJHT");
    EXPECT_EQ(start->user_code, "WDJB-MJHT");
    EXPECT_EQ(start->attempt_id.size(), 43u);
    auto sent = server.requests(FakeOAuthServer::device_code_path);
    ASSERT_EQ(sent.size(), 1u);
    // Compares the whole list, so an extra, missing or reordered form field fails the test.
    EXPECT_EQ(sent[0].form, (std::vector<std::pair<std::string, std::string>>{
                                {"client_id", std::string(test::xai_client)},
                                {"scope", "openid profile email offline_access grok-cli:access api:access"},
                                {"referrer", "zephlin"}}));
    EXPECT_EQ(sent[0].header("User-Agent"), "Zephlin/desktop-provider-oauth");
}

TEST_F(XaiSignInTest, BeginChecksTheAnswer) {
    struct Case {
        OAuthAnswer answer;
        // Decides the branch in the loop: with no address here, `failure` must match the error
        // exactly.
        std::optional<std::string_view> url;  // accepted with this address
        std::string_view failure = {};
    };
    // The rows hold views into this string, so it has to be declared before them and outlive them.
    const std::string unsupported = "xAI returned an unsupported sign-in URL.";
    // The first row falls back to the plain address because 5 is not a text; the second shows the
    // address being normalized. The refused addresses cover an empty text, a wrong port, plain
    // http, a foreign host, a host that only begins with the right name, a user name, a password
    // alone, and the right name placed before an @.
    const Case cases[] = {
        {{200, device_answer({{"verification_uri_complete", 5}})}, "https://accounts.example.test/device"},
        {{200, device_answer({{"verification_uri_complete", "HTTPS://Accounts.Example.Test:443/d?c=1"}})},
         "https://accounts.example.test/d?c=1"},
        {{200, device_answer({{"verification_uri_complete", ""}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://accounts.example.test:8443/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "http://accounts.example.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://evil.example.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://accounts.example.test.evil.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://user@accounts.example.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://:pw@accounts.example.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", "https://accounts.example.test@evil.test/d"}})}, std::nullopt, unsupported},
        {{200, device_answer({{"verification_uri_complete", nullptr}, {"verification_uri", nullptr}})}, std::nullopt,
         "The provider omitted verification_uri from its sign-in response."},
        {{200, device_answer({{"user_code", nullptr}})}, std::nullopt, "The provider omitted user_code from its sign-in response."},
        {{200, device_answer({{"device_code", ""}})}, std::nullopt, "The provider omitted device_code from its sign-in response."},
        {{200, "device code: 1234"}, std::nullopt, "The provider returned an unreadable sign-in response."},
        {{400, R"({"error":"invalid_client","error_description":"Client not found"})"}, std::nullopt,
         "Provider sign-in failed (400): Client not found"},
    };
    for (const auto& c : cases) {
        // One scripted answer for the one post that the begin step makes, so rows do not feed each
        // other.
        server.script(std::string(FakeOAuthServer::device_code_path), {c.answer});
        auto begun = begin_xai_sign_in(cancel);
        if (c.url) {
            ASSERT_TRUE(begun) << c.answer.body << ": " << begun.error();
            EXPECT_EQ(begun->url, *c.url);
        } else {
            ASSERT_FALSE(begun) << c.answer.body;
            EXPECT_EQ(begun.error(), c.failure) << c.answer.body;
        }
    }
}

TEST_F(XaiSignInTest, IntervalAndLifetimeFromTheAnswer) {
    struct Case {
        nlohmann::json changes;
        std::uint64_t interval;
        long long lifetime;
    };
    // An interval of 0 is raised to 1, while text, fractional, negative and absent values give 5.
    // A lifetime of 900 is kept, 7200 is cut to 1800, and negative or absent gives 600.
    const Case cases[] = {
        {nlohmann::json::object(), 5, 600},
        {{{"interval", 0}}, 1, 600},
        {{{"interval", 7}}, 7, 600},
        {{{"interval", "7"}}, 5, 600},
        {{{"interval", 2.5}}, 5, 600},
        {{{"interval", -1}}, 5, 600},
        {{{"interval", nullptr}}, 5, 600},
        {{{"expires_in", 900}}, 5, 900},
        {{{"expires_in", 7200}}, 5, 1800},
        {{{"expires_in", -5}}, 5, 600},
        {{{"expires_in", nullptr}}, 5, 600},
    };
    for (const auto& c : cases) {
        server.script(std::string(FakeOAuthServer::device_code_path), {{200, device_answer(c.changes)}});
        auto begun = begin_xai_sign_in(cancel);
        ASSERT_TRUE(begun) << begun.error();
        EXPECT_EQ(begun->pending.interval_seconds, c.interval) << c.changes.dump();
        // The deadline was computed from this same fake clock, so the difference is exactly the
        // lifetime with no tolerance needed.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(begun->pending.expiry - clock.now()).count(), c.lifetime)
            << c.changes.dump();
        EXPECT_EQ(begun->pending.device_code, FakeOAuthServer::device_code);
    }
}

TEST_F(XaiSignInTest, MissingClientOrEndpointsRefuseTheBegin) {
    const std::string text = "xAI sign-in needs this Zephlin build's registered OAuth client. Use an API key until it is configured.";
    // Empty fields look the same as a build without hosts. The fixture still sets the client id,
    // so the endpoints alone cause the refusal.
    set_xai_endpoints_for_testing(XaiEndpoints{});
    EXPECT_EQ(begin_model_oauth_attempt(root.path(), "xai").error(), text);
    // The refusal has to come before any request leaves.
    EXPECT_TRUE(server.requests(FakeOAuthServer::device_code_path).empty());
}

// The whole finish on the fake clock: each poll one interval after the last answer.
TEST_F(XaiSignInTest, PollsUntilTheUserDecides) {
    struct Case {
        std::string name;
        std::vector<OAuthAnswer> polls;
        std::vector<long long> times;
        std::optional<std::string_view> failure;  // none: signed in
        long long lifetime = 600;
    };
    // Times are seconds since the finish began. In the first row the slow down at 10 s lifts the
    // interval from 5 to 10, giving 20, and the pending answer keeps it, giving 30. Two slow downs
    // give 5, then 10 more, then 15 more: 5, 15, 30. The row with a 12 s lifetime scripts no polls
    // and relies on the server answering pending by itself; the poll at 15 s still goes out
    // because the deadline was last checked at 10 s.
    const Case cases[] = {
        {"pending then slow down",
         {FakeOAuthServer::device_error("authorization_pending"), FakeOAuthServer::device_error("slow_down"),
          FakeOAuthServer::device_error("authorization_pending"), FakeOAuthServer::device_tokens(std::string(tokens))},
         {5, 10, 20, 30},
         std::nullopt},
        {"two slow downs",
         {FakeOAuthServer::device_error("slow_down"), FakeOAuthServer::device_error("slow_down"),
          FakeOAuthServer::device_tokens(std::string(tokens))},
         {5, 15, 30},
         std::nullopt},
        {"expired token",
         {FakeOAuthServer::device_error("authorization_pending"), FakeOAuthServer::device_error("expired_token")},
         {5, 10},
         "xAI sign-in expired. Try signing in again."},
        {"lifetime used up", {}, {5, 10, 15}, "xAI sign-in expired. Try signing in again.", 12},
        {"refused", {FakeOAuthServer::device_error("access_denied")}, {5}, "xAI sign-in was not approved."},
        {"unknown error", {FakeOAuthServer::device_error("invalid_scope")}, {5}, "xAI sign-in failed (400). Try signing in again."},
        {"error not a text", {{403, R"({"error":5})"}}, {5}, "xAI sign-in failed (403). Try signing in again."},
        {"pending on a 200 is success", {{200, std::string(tokens)}}, {5}, std::nullopt},
        {"not JSON", {{500, "<html>oops</html>"}}, {5}, "xAI returned an unreadable sign-in response."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the attempt begins, since the begin step turns the lifetime into the
        // deadline.
        server.set_device_answer({200, device_answer({{"expires_in", c.lifetime}})});
        server.script_device_polls(c.polls);
        auto start = begin_model_oauth_attempt(root.path(), "xai");
        ASSERT_TRUE(start) << start.error();
        {
            // The fixture lives for the whole table, so times from the previous row would
            // otherwise remain.
            std::lock_guard lock(mutex);
            polls.clear();
        }
        time_polls();
        // The server keeps the requests of earlier rows. A larger count afterwards shows that the
        // last request belongs to this row.
        auto before = server.requests(FakeOAuthServer::device_token_path).size();
        auto result = finish_model_oauth_attempt(start->attempt_id);
        // Ends the recording for this row before its results are compared; the next row installs a
        // hook with a new origin.
        server.on_request(nullptr);
        EXPECT_EQ(poll_times(), c.times);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.failure);
            EXPECT_FALSE(saved_anything());
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        auto sent = server.requests(FakeOAuthServer::device_token_path);
        ASSERT_GT(sent.size(), before);
        // Checks the last poll, the one that was answered with the tokens.
        EXPECT_EQ(sent.back().form, (std::vector<std::pair<std::string, std::string>>{
                                        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"client_id", std::string(test::xai_client)},
                                        {"device_code", std::string(FakeOAuthServer::device_code)}}));
        auto record = load_model_oauth(root.path(), "xai");
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->access_token, "xai-access");
        EXPECT_EQ(record->refresh_token, "xai-refresh");
        EXPECT_EQ(record->client_id, test::xai_client);
        // Neither value takes part in this sign-in, although the fixture sets both for Google in
        // the environment.
        EXPECT_EQ(record->client_secret, std::nullopt);
        EXPECT_EQ(record->quota_project, std::nullopt);
        // The token answer names no scope, so the record carries the requested one.
        EXPECT_EQ(record->scope, xai_requested_scope);
        // No expiry in the answer: an hour from when the record was built.
        auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
        EXPECT_EQ(record->expires_at, static_cast<std::uint64_t>(wall) + 3'600'000);
        // Later rows expect a failure to leave nothing saved, and a record left by this row would
        // break that check.
        std::filesystem::remove(model_oauth_path(root.path()));
    }
}

TEST_F(XaiSignInTest, APollThatCannotBeSentEndsTheSignIn) {
    auto begun = begin_xai_sign_in(cancel);
    ASSERT_TRUE(begun) << begun.error();
    testing::ClosedLoopbackPort closed;
    // The wait step takes its URL from the pending value, so changing a copy redirects the poll
    // while the endpoints stay as they are.
    auto pending = begun->pending;
    pending.token_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/oauth2/token";
    auto waited = wait_xai_sign_in(pending, cancel);
    ASSERT_FALSE(waited);
    // The HTTP client's text comes through unchanged. Had the poll been retried, the wait would
    // have run to its deadline and reported an expired sign-in instead.
    EXPECT_EQ(waited.error(), "connection refused");
}

}  // namespace
}  // namespace zephlin::providers
