/*
 * Drives the Google sign-in from begin to saved record against a fake OAuth server, with real
 * sockets on the loopback port. The fixture begins an attempt, reads the port and state back out
 * of the authorization address, and runs the finish on a second thread while the test thread plays
 * the browser. A test then sends its requests, takes the finish's result, and looks at what
 * reached the token endpoint and what was saved. Tests about time limits switch to a fake clock
 * before the attempt begins.
 */
#include "providers/google_sign_in.h"

#include <gtest/gtest.h>

#include <future>

#include "providers/sign_in_test_fixture.h"

namespace zephlin::providers {
namespace {

using namespace std::chrono_literals;
using test::callback_request;
using test::RawConnection;
using testing::FakeOAuthServer;

// The fields describe the latest attempt and are overwritten by the next begin_and_finish(), which
// is how some tests loop over cases. Take finished() before beginning again: assigning over a
// future from std::async blocks until its thread is done.
class GoogleSignInTest : public test::SignInTest {
protected:
    // Begins a Google sign-in and starts its finish on a thread of its own.
    void begin_and_finish() {
        // A gtest ASSERT returns from the function it stands in and needs that function to be
        // void, so results are handed over through the fields.
        auto begun = begin_model_oauth_attempt(root.path(), "google");
        ASSERT_TRUE(begun) << begun.error();
        start = *begun;
        port = test::listener_port(start.url);
        state = test::query_of(start.url)["state"];
        // The id is copied into the lambda, so the second thread never touches `start`.
        // std::launch::async matters too: a deferred task would never report ready to the timed
        // waits below.
        finish = std::async(std::launch::async, [id = start.attempt_id] { return finish_model_oauth_attempt(id); });
    }
    // Bounds the wait at 20 s of real time, so a stuck finish fails with a text. A future gives
    // its value once, so call this once per attempt after it succeeds.
    std::expected<void, std::string> finished() {
        if (finish.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("finish hung"));
        return finish.get();
    }
    // A request to the listener answered only once the wait step runs, so seeing its answer
    // shows that the finish is waiting for the browser.
    void wait_until_serving() {
        RawConnection probe(port);
        // Any path but the callback's gets the invalid page and leaves the sign-in waiting, so the
        // probe does not use up the attempt.
        probe.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(probe.read_all(), google_invalid_request_page);
    }
    // Reads the latest exchange; an empty string means either that no exchange was sent or that it
    // had no such field.
    std::string exchange_field(std::string_view name) {
        auto sent = server.requests(FakeOAuthServer::token_path);
        return sent.empty() ? std::string() : sent.back().field(name).value_or("");
    }

    OAuthStart start;
    int port = 0;
    std::string state;
    std::future<std::expected<void, std::string>> finish;
};

TEST_F(GoogleSignInTest, BrowserRedirectCompletesTheSignInAndSavesTheRecord) {
    auto before = std::chrono::system_clock::now();
    begin_and_finish();
    EXPECT_FALSE(start.user_code);
    EXPECT_TRUE(start.url.starts_with(server.url(FakeOAuthServer::authorization_path) + "?client_id=")) << start.url;
    auto query = test::query_of(start.url);
    EXPECT_EQ(query["redirect_uri"], "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
    EXPECT_EQ(query["scope"], test::google_scope);
    EXPECT_EQ(query["response_type"], "code");
    EXPECT_EQ(query["access_type"], "offline");
    EXPECT_EQ(query["prompt"], "consent");
    EXPECT_EQ(query["code_challenge_method"], "S256");
    // 43 characters is what 32 bytes take in unpadded base64url: 256 bits / 6 = 42.7, rounded up.
    // A SHA-256 challenge has exactly that length.
    EXPECT_EQ(query["state"].size(), 43u);
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    // Begin only builds the address; the first visit to the authorization endpoint is the
    // browser's, just below.
    ASSERT_EQ(server.requests(FakeOAuthServer::authorization_path).size(), 0u);

    auto page = test::browse(start.url);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "Return to Zephlin to finish signing in.");
    EXPECT_TRUE(page->effective_url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback?code="));
    auto result = finished();
    ASSERT_TRUE(result) << result.error();

    auto exchange = server.requests(FakeOAuthServer::token_path);
    ASSERT_EQ(exchange.size(), 1u);
    // The fake checked the verifier against the challenge, the code and the redirect.
    EXPECT_EQ(exchange[0].field_names(),
              (std::vector<std::string>{"client_id", "code", "code_verifier", "redirect_uri", "grant_type", "client_secret"}));
    EXPECT_EQ(exchange[0].header("User-Agent"), "Zephlin/desktop-provider-oauth");

    auto record = load_model_oauth(root.path(), "google");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->client_id, test::google_client);
    EXPECT_EQ(record->client_secret, test::google_secret);
    EXPECT_EQ(record->quota_project, test::quota_project);
    EXPECT_EQ(record->access_token, FakeOAuthServer::access_token);
    EXPECT_EQ(record->refresh_token, FakeOAuthServer::refresh_token);
    // The scope the server says it granted is saved, not the one asked for; the next test covers
    // an answer that names none.
    EXPECT_EQ(record->scope, "granted-scope");
    auto ms = [](auto t) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    // The expiry is an absolute time in milliseconds, set somewhere between the two clock
    // readings. With readings of 1,000,000 and 1,000,400, anything from 4,599,000 to 4,599,400
    // passes.
    EXPECT_GE(record->expires_at, ms(before) + 3'599'000);
    EXPECT_LE(record->expires_at, ms(std::chrono::system_clock::now()) + 3'599'000);
    // The listener is gone with the sign-in.
    EXPECT_FALSE(RawConnection(port).connected());
}

TEST_F(GoogleSignInTest, BlankClientSecretIsLeftOutOfExchangeAndRecord) {
    // A secret of nothing but white space counts as no secret, so neither the exchange nor the
    // saved file may carry the field, not even empty.
    testing::ScopedEnv blank("ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", "  \t");
    server.set_token_answer(R"({"access_token":"a","refresh_token":"r","expires_in":3599})");
    begin_and_finish();
    ASSERT_TRUE(test::browse(start.url));
    ASSERT_TRUE(finished());
    EXPECT_EQ(server.requests(FakeOAuthServer::token_path).at(0).field_names(),
              (std::vector<std::string>{"client_id", "code", "code_verifier", "redirect_uri", "grant_type"}));
    auto record = load_model_oauth(root.path(), "google");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->client_secret, std::nullopt);
    EXPECT_EQ(record->scope, test::google_scope);  // the answer named none
    EXPECT_EQ(testing::read_file(model_oauth_path(root.path())).find("clientSecret"), std::string::npos);
}

TEST_F(GoogleSignInTest, StrayConnectionsAreClosedAndTheSignInKeepsWaiting) {
    // Has to come before the attempt begins, so that the connection and sign-in limits are
    // measured on the clock this test moves.
    use_fake_clock();
    begin_and_finish();
    RawConnection silent(port);
    {
        RawConnection gives_up(port);
        // The request stops in the middle of its line: no line feed follows before the connection
        // goes out of scope.
        gives_up.send("GET /oauth/callback?state=");
    }
    RawConnection too_long(port);
    // 8192 bytes without a line feed use up the whole allowance for a request line, so the
    // listener gives up on this connection.
    too_long.send(std::string(8192, 'a'));
    EXPECT_TRUE(too_long.closed_within(10s));
    RawConnection no_url(port);
    no_url.send("GET :99999/oauth/callback HTTP/1.1\r\n\r\n");
    EXPECT_EQ(no_url.read_all(), "");
    wait_until_serving();

    // The silent one is closed once its 2 s are up; the sign-in goes on. The clock stops at 100 s, far
    // short of the sign-in's own limit, and the close may then take a busy machine's while.
    bool closed = false;
    // The first 100 rounds move the clock a second each; the other 1200 only wait, up to 50 ms
    // apiece, which allows about a minute more of real time.
    for (int step = 0; !closed && step < 1300; ++step) {
        if (step < 100) clock.advance(1s);
        closed = silent.closed_within(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(finish.wait_for(0s), std::future_status::timeout);

    auto page = test::browse(start.url);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "Return to Zephlin to finish signing in.");
    auto result = finished();
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(load_model_oauth(root.path(), "google"));
}

TEST_F(GoogleSignInTest, ASilentConnectionDoesNotHoldUpTheBrowser) {
    begin_and_finish();
    // Connects ahead of the browser and says nothing. Were connections read one after another, the
    // browser would be stuck behind it.
    RawConnection silent(port);
    auto page = test::browse(start.url);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "Return to Zephlin to finish signing in.");
    EXPECT_TRUE(finished());
    EXPECT_TRUE(silent.closed_within(10s));
}

TEST_F(GoogleSignInTest, WrongStateGetsTheInvalidPageAndTheRightOneStillCompletes) {
    begin_and_finish();
    // Covers a different state, one cut by a character, one longer by a character, none at all,
    // and an empty query: only an exact match may count.
    const std::vector<std::string> forgeries{"code=stolen&state=wrong", "code=stolen&state=" + state.substr(1),
                                             "code=stolen&state=" + state + "x", "code=stolen", ""};
    for (const auto& query : forgeries) {
        RawConnection forged(port);
        forged.send(callback_request(query));
        EXPECT_EQ(forged.read_all(), google_invalid_request_page) << query;
    }
    // Another path with the right state is no callback either.
    RawConnection elsewhere(port);
    elsewhere.send("GET /oauth/callback/x?code=c&state=" + state + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(elsewhere.read_all(), google_invalid_request_page);

    auto page = test::browse(start.url);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    auto result = finished();
    ASSERT_TRUE(result) << result.error();
    // A single exchange, with a code the fake issued, shows that none of the "stolen" codes was
    // sent on.
    EXPECT_EQ(server.requests(FakeOAuthServer::token_path).size(), 1u);
    EXPECT_TRUE(exchange_field("code").starts_with("fake-code-"));
}

TEST_F(GoogleSignInTest, CallbacksWithTheRightStateEndTheSignIn) {
    struct Case {
        std::string query;  // {S} stands for the state
        std::string method;
        std::string_view page;
        std::string_view failure;
    };
    // An empty `code` is treated like a missing one. In both cases the browser gets no bytes,
    // hence the empty page.
    const Case cases[] = {
        {"error=access_denied&state={S}", "GET", google_refusal_page, "Google sign-in was not approved: access_denied"},
        {"state={S}&code=", "GET", "", "Google did not return an authorization code."},
        {"state={S}", "GET", "", "Google did not return an authorization code."},
        // Any method will do; this code was never issued, so the exchange is refused.
        {"code=never-issued&state={S}", "POST", google_approval_page,
         "Provider sign-in failed (400): Malformed auth code."},
    };
    for (const auto& c : cases) {
        begin_and_finish();
        std::string query = c.query;
        // Each begin makes its own state, so the placeholder can only be filled in after
        // begin_and_finish().
        query.replace(query.find("{S}"), 3, state);
        RawConnection browser(port);
        browser.send(callback_request(query, c.method));
        EXPECT_EQ(browser.read_all(), c.page) << c.query;
        auto result = finished();
        ASSERT_FALSE(result) << c.query;
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_FALSE(saved_anything());
    }
}

TEST_F(GoogleSignInTest, ExchangeRefusalsSaveNothing) {
    struct Case {
        testing::OAuthAnswer answer;
        std::string_view failure;
    };
    // The description is preferred to the error code, as in the first case; "moved" shows the
    // fallback. The 302 is reported as a failure instead of being followed, and a body that is not
    // JSON gets its own text whatever the status.
    const Case cases[] = {
        {{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"}, "Provider sign-in failed (400): Bad Request"},
        {{302, R"({"error":"moved"})", "https://elsewhere.example.test/token"}, "Provider sign-in failed (302): moved"},
        {{502, "<html>Bad gateway</html>"}, "The provider returned an unreadable sign-in response."},
        {{200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})"}, "The provider did not return a token expiry."},
        {{200, R"({"access_token":"a","expires_in":3599})"}, "The provider omitted refresh_token from its sign-in response."},
    };
    for (const auto& c : cases) {
        server.script(std::string(FakeOAuthServer::token_path), {c.answer});
        begin_and_finish();
        RawConnection browser(port);
        browser.send(callback_request("code=c&state=" + state));
        // The browser is answered before the exchange starts, so it sees the approval page even in
        // these cases, where the exchange then fails.
        EXPECT_EQ(browser.read_all(), google_approval_page);
        auto result = finished();
        ASSERT_FALSE(result) << c.failure;
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_FALSE(saved_anything());
    }
}

TEST_F(GoogleSignInTest, ClientSettingsMustBeThere) {
    const std::string client_text =
        "Google sign-in needs this Zephlin build's registered desktop OAuth client. Use an API key until it is configured.";
    const std::string quota_text = "Google sign-in needs a Google Cloud quota project with the Gemini API enabled.";
    {
        testing::ScopedEnv unset("ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID", std::nullopt);
        EXPECT_EQ(begin_model_oauth_attempt(root.path(), "google").error(), client_text);
    }
    {
        testing::ScopedEnv blank("ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID", " ");
        EXPECT_EQ(begin_model_oauth_attempt(root.path(), "google").error(), client_text);
    }
    {
        testing::ScopedEnv blank("ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "   ");
        EXPECT_EQ(begin_model_oauth_attempt(root.path(), "google").error(), quota_text);
    }
    // Endpoints that are all empty stand for a build without any: begin refuses with the client
    // text although the client id is set.
    set_google_endpoints_for_testing(GoogleEndpoints{});
    EXPECT_EQ(begin_model_oauth_attempt(root.path(), "google").error(), client_text);
    EXPECT_TRUE(server.requests(FakeOAuthServer::token_path).empty());
}

TEST_F(GoogleSignInTest, TimesOutTenMinutesAfterTheFinishStarted) {
    use_fake_clock();
    begin_and_finish();
    // The finish must have taken its starting time before the clock moves; otherwise the 600 s
    // would be counted from the later reading.
    wait_until_serving();
    clock.advance(599s);
    // 599 s is one second short of the limit. The 300 ms of real time lets the waiting thread look
    // at the clock again before the last second is added.
    EXPECT_EQ(finish.wait_for(300ms), std::future_status::timeout);
    clock.advance(1s);
    auto result = finished();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Google sign-in timed out. Try signing in again.");
    EXPECT_FALSE(RawConnection(port).connected());
}

TEST_F(GoogleSignInTest, CancelWhileWaitingForTheBrowserEndsItAndClosesTheListener) {
    begin_and_finish();
    // Makes sure the cancel lands during the wait for the browser and not before the finish has
    // got that far.
    wait_until_serving();
    cancel_model_oauth_attempt(start.attempt_id);
    auto result = finished();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in was canceled.");
    EXPECT_FALSE(RawConnection(port).connected());
    EXPECT_FALSE(saved_anything());
}

TEST_F(GoogleSignInTest, CancelDuringTheCodeExchangeSavesNothing) {
    begin_and_finish();
    // Set before the callback is sent, so the exchange is certain to hang at the server while the
    // cancel comes in.
    server.hold_answers(20s);
    RawConnection browser(port);
    browser.send(callback_request("code=c&state=" + state));
    EXPECT_EQ(browser.read_all(), google_approval_page);
    ASSERT_TRUE(server.wait_for_requests(FakeOAuthServer::token_path, 1));
    cancel_model_oauth_attempt(start.attempt_id);
    auto result = finished();
    // Released only after the result is in, which shows that the cancel broke off the exchange
    // without waiting for its answer.
    server.release_answers();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Sign-in was canceled.");
    EXPECT_FALSE(saved_anything());
}

TEST_F(GoogleSignInTest, ANewBeginReleasesTheListener) {
    auto first = begin_model_oauth_attempt(root.path(), "google");
    ASSERT_TRUE(first) << first.error();
    int first_port = test::listener_port(first->url);
    // No finish has been started: the system's queue takes the connection as soon as begin has
    // bound the port.
    EXPECT_TRUE(RawConnection(first_port).connected());
    // Beginning with another provider also replaces the waiting attempt, which closes its listener
    // and retires its id.
    ASSERT_TRUE(begin_model_oauth_attempt(root.path(), "xai"));
    EXPECT_FALSE(RawConnection(first_port).connected());
    EXPECT_EQ(finish_model_oauth_attempt(first->attempt_id).error(), "That sign-in is no longer active.");
}

}  // namespace
}  // namespace zephlin::providers
