#pragma once
// A fake OAuth provider for tests: an HTTP server on 127.0.0.1 (ephemeral port) that speaks the
// wire formats of a real one, plus a fake clock for the sign-ins' waits.
//
// Endpoints (all on one server):
// - GET  /o/oauth2/v2/auth     authorization with PKCE: remembers the client, redirect URI and
//                              S256 challenge and answers 302 to `redirect_uri` with `code` and
//                              `state` (or `error` and `state` once `deny_authorization` was called).
// - POST /token                the code exchange: checks grant type, client, code (once only),
//                              redirect URI and the verifier against the challenge; answers the
//                              token JSON of `set_token_answer`, or 400 with {"error","error_description"}
//                              (invalid_grant, invalid_client, unsupported_grant_type) as a real
//                              server does.
// - POST /oauth2/device/code   device authorization: the answer of `set_device_answer`.
// - POST /oauth2/token         device polls: checks grant type, device code and the client of the
//                              device authorization (when there was one), then
//                              answers the scripted polls in order; once they are used up,
//                              400 {"error":"authorization_pending"}.
// `script(path, answers)` overrides any endpoint for its next requests.
//
// Every request is logged with its form fields in the order sent. The server runs from
// construction to destruction; the destructor releases held answers, stops the server and joins
// its thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zephlin::testing {

struct OAuthRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The query (GET) or the form body (POST), decoded, in the order sent.
    std::vector<std::pair<std::string, std::string>> form;

    std::optional<std::string> field(std::string_view name) const;
    std::vector<std::string> field_names() const;
    std::optional<std::string> header(std::string_view name) const;
};

struct OAuthAnswer {
    int status = 200;
    std::string body;  // JSON text, or anything a test wants to see refused
    std::string location = {};  // sent as Location when not empty
};

class FakeOAuthServer {
public:
    static constexpr std::string_view authorization_path = "/o/oauth2/v2/auth";
    static constexpr std::string_view token_path = "/token";
    static constexpr std::string_view device_code_path = "/oauth2/device/code";
    static constexpr std::string_view device_token_path = "/oauth2/token";

    FakeOAuthServer();
    ~FakeOAuthServer();
    FakeOAuthServer(const FakeOAuthServer&) = delete;
    FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:PORT + path
    std::string url(std::string_view path) const;

    // The authorization redirects with `error` (e.g. "access_denied") instead of a code.
    void deny_authorization(std::string error);
    // The body of a successful code exchange (default: access and refresh token, 3599 s, a scope).
    void set_token_answer(std::string json);
    // The answer of the device authorization (default: codes, a verification address on
    // `accounts_host`, 600 s, interval 5).
    void set_device_answer(OAuthAnswer answer);
    // The answers to the next device polls that pass the checks, in order.
    void script_device_polls(std::vector<OAuthAnswer> answers);
    // The next answers of `path`, ahead of its own logic.
    void script(std::string path, std::vector<OAuthAnswer> answers);

    // While held, each request waits (logged, unanswered) until `release_answers` or `limit`.
    void hold_answers(std::chrono::milliseconds limit = std::chrono::seconds{10});
    void release_answers();

    // Called with each request as it arrives, before it is answered (on the server's thread).
    void on_request(std::function<void(const OAuthRequest&)> observer);

    std::vector<OAuthRequest> requests(std::string_view path) const;
    // Waits until `path` got at least `count` requests; false when `limit` passed first.
    bool wait_for_requests(std::string_view path, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

    // The device answer's codes and the host its verification address names.
    static constexpr std::string_view accounts_host = "accounts.example.test";
    static constexpr std::string_view device_code = "fake-device-code";
    static constexpr std::string_view user_code = "WDJB-MJHT";
    // The tokens the default answers carry.
    static constexpr std::string_view access_token = "fake-access-token";
    static constexpr std::string_view refresh_token = "fake-refresh-token";

    // Device poll answers as a real server words them.
    static OAuthAnswer device_error(std::string_view error, int status = 400);
    static OAuthAnswer device_tokens(std::string json);

private:
    void answer(const httplib::Request& request, httplib::Response& response);
    OAuthAnswer authorize(const OAuthRequest& request, std::string& location);
    OAuthAnswer exchange_code(const OAuthRequest& request);
    OAuthAnswer poll_device(const OAuthRequest& request);

    struct IssuedCode {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<OAuthRequest> requests_;
    std::map<std::string, std::deque<OAuthAnswer>, std::less<>> scripts_;
    std::optional<std::string> deny_error_;
    std::string token_answer_;
    OAuthAnswer device_answer_;
    std::deque<OAuthAnswer> device_polls_;
    std::map<std::string, IssuedCode> issued_codes_;
    std::string device_client_id_;
    int next_code_ = 0;
    bool holding_ = false;
    std::chrono::milliseconds hold_limit_{10'000};
    std::function<void(const OAuthRequest&)> observer_;
};

// A steady clock that moves only when told or slept on, and a fixed wall clock; for the
// sign-ins' `SignInClock`. Thread-safe.
class FakeClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_.load()));
    }
    // Sleeping advances the clock by the time asked for, at once.
    void sleep(std::chrono::steady_clock::duration duration) { advance(duration); }
    void advance(std::chrono::steady_clock::duration duration) {
        ticks_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    }
    // Time since the clock was made.
    std::chrono::steady_clock::duration elapsed() const { return now() - start_; }

    std::chrono::system_clock::time_point wall_now() const { return wall_; }
    void set_wall(std::chrono::system_clock::time_point wall) { wall_ = wall; }

private:
    // Far from zero, so deadlines before the start stay representable.
    std::atomic<std::int64_t> ticks_{std::int64_t{1} << 50};
    std::chrono::steady_clock::time_point start_ = now();
    std::chrono::system_clock::time_point wall_ =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
};

}  // namespace zephlin::testing
