/*
 * Answers OAuth sign-in requests over real loopback HTTP, so a client under test goes through its
 * whole exchange. Each request passes through `answer`, which decodes and logs it, runs the
 * observer, waits out a hold and then takes a scripted reply or hands over to `authorize`,
 * `exchange_code` or `poll_device`. Those steps are linked by state: `authorize` stores the grant
 * that `exchange_code` consumes, and the device authorization stores the client id that
 * `poll_device` compares. `mutex_` guards that state, since handlers run on server threads while
 * the test calls the setters.
 */
#include "testing/fake_oauth_server.h"

#include "platform/crypto/crypto.h"
#include "testing/header_names.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zephlin::testing {

namespace {

// Decoded on its own rather than with the program's decoder, so a fault there cannot hide here.
std::string decode_component(std::string_view text) {
    // A percent sign without two hex digits after it is copied as it stands, so malformed input
    // never throws: "a%2Fb+c" gives "a/b c", and "100%" stays "100%".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at '&' and then at the first '=', keeping order and duplicates. "a=1&&b" gives (a, 1) and
// (b, empty), and "a=b=c" gives (a, b=c). Splitting comes before decoding, so an encoded '&' or
// '=' stays part of its value.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = 0;
    // `at` may equal the size after a trailing '&'; `substr` still accepts that position and the
    // empty pair is skipped.
    while (at <= text.size() && !text.empty()) {
        auto end = text.find('&', at);
        auto pair = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            fields.emplace_back(decode_component(pair.substr(0, equals)),
                                equals == std::string_view::npos ? std::string() : decode_component(pair.substr(equals + 1)));
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return fields;
}

std::string encode_component(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps the high nibble within 0 to 15 for bytes above 0x7F, so it can index
    // `digits`. A '/' (0x2F) becomes "%2F" and a space "%20".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

OAuthAnswer oauth_error(std::string_view error, std::string_view description) {
    return {400, nlohmann::json{{"error", error}, {"error_description", description}}.dump()};
}

}  // namespace

// The first match wins when a name is repeated. An absent field gives nullopt, which compares
// unequal to any string, so the checks below reject a missing field just like a wrong one.
std::optional<std::string> OAuthRequest::field(std::string_view name) const {
    for (const auto& [key, value] : form)
        if (key == name) return value;
    return std::nullopt;
}

std::vector<std::string> OAuthRequest::field_names() const {
    std::vector<std::string> names;
    for (const auto& entry : form) names.push_back(entry.first);
    return names;
}

std::optional<std::string> OAuthRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_header_name(key, name)) return value;
    return std::nullopt;
}

// Also the default reply of `poll_device`; "slow_down", for instance, gets the description "device
// flow: slow_down".
OAuthAnswer FakeOAuthServer::device_error(std::string_view error, int status) {
    return {status, nlohmann::json{{"error", error}, {"error_description", "device flow: " + std::string(error)}}.dump()};
}

OAuthAnswer FakeOAuthServer::device_tokens(std::string json) { return {200, std::move(json)}; }

FakeOAuthServer::FakeOAuthServer() : server_(std::make_unique<httplib::Server>()) {
    // Kept as text rather than as a JSON object, so that `set_token_answer` can put in a body that
    // does not parse.
    token_answer_ = nlohmann::json{{"access_token", access_token},
                                   {"expires_in", 3599},
                                   {"refresh_token", refresh_token},
                                   {"scope", "granted-scope"},
                                   {"token_type", "Bearer"}}
                        .dump();
    device_answer_ = {200, nlohmann::json{{"device_code", device_code},
                                          {"user_code", user_code},
                                          {"verification_uri", "https://" + std::string(accounts_host) + "/device"},
                                          {"verification_uri_complete", "https://" + std::string(accounts_host) +
                                                                            "/device?user_code=" + std::string(user_code)},
                                          {"expires_in", 600},
                                          {"interval", 5}}
                               .dump()};
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding comes before the thread starts, so `port_` is final and `url` works as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake OAuth server could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about five seconds for the loop to run, because a `stop` before that point would
    // not end it and the destructor's join could hang.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

FakeOAuthServer::~FakeOAuthServer() {
    // Must come first: a held handler would otherwise sleep until its limit and keep the join
    // waiting. The join then ensures that no handler uses the members while they are destroyed.
    release_answers();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeOAuthServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeOAuthServer::deny_authorization(std::string error) {
    std::lock_guard lock(mutex_);
    deny_error_ = std::move(error);
}

void FakeOAuthServer::set_token_answer(std::string json) {
    std::lock_guard lock(mutex_);
    token_answer_ = std::move(json);
}

void FakeOAuthServer::set_device_answer(OAuthAnswer answer) {
    std::lock_guard lock(mutex_);
    device_answer_ = std::move(answer);
}

// Appends to the polls still queued rather than replacing them, as `script` does for its path.
void FakeOAuthServer::script_device_polls(std::vector<OAuthAnswer> answers) {
    std::lock_guard lock(mutex_);
    device_polls_.insert(device_polls_.end(), answers.begin(), answers.end());
}

// Scripted answers are looked up by path alone, so they apply to GET and POST alike and also to
// paths that would otherwise get 404.
void FakeOAuthServer::script(std::string path, std::vector<OAuthAnswer> answers) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[std::move(path)];
    queue.insert(queue.end(), answers.begin(), answers.end());
}

void FakeOAuthServer::hold_answers(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    // A request takes the limit in force when it starts to wait. Running into the limit does not
    // end the hold, so later requests wait as well until `release_answers`.
    hold_limit_ = limit;
}

void FakeOAuthServer::release_answers() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Held handlers and `wait_for_requests` share this condition variable, so all waiters are
    // woken and each one tests its own predicate.
    changed_.notify_all();
}

void FakeOAuthServer::on_request(std::function<void(const OAuthRequest&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<OAuthRequest> FakeOAuthServer::requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<OAuthRequest> found;
    for (const auto& request : requests_)
        if (request.path == path) found.push_back(request);
    return found;
}

bool FakeOAuthServer::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The count covers the whole log since construction, so requests that came before the call
    // count too, and a `count` of 0 returns true at once.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& request : requests_) seen += request.path == path ? 1 : 0;
        return seen >= count;
    });
}

void FakeOAuthServer::answer(const httplib::Request& request, httplib::Response& response) {
    OAuthRequest logged{request.method, request.path, {}, request.body, {}};
    for (const auto& [key, value] : request.headers) logged.headers.emplace_back(key, value);
    if (request.method == "GET") {
        // The raw target is decoded here because `form` must keep the order sent, which httplib's
        // own sorted parameter map would lose.
        auto question = request.target.find('?');
        if (question != std::string::npos) logged.form = decode_form(std::string_view(request.target).substr(question + 1));
    } else {
        logged.form = decode_form(request.body);
    }

    std::function<void(const OAuthRequest&)> observer;
    {
        // Logging and notifying happen before the hold, so a test can wait for a request to arrive
        // while its answer is still held back.
        std::lock_guard lock(mutex_);
        requests_.push_back(logged);
        observer = observer_;
        changed_.notify_all();
    }
    // Called without the lock, so the observer may use this object's public methods without
    // deadlock. Answers it scripts here can already apply to this same request.
    if (observer) observer(logged);

    OAuthAnswer reply;
    std::string location;
    {
        std::unique_lock lock(mutex_);
        // The limit keeps a forgotten hold from outlasting the client's own time limit.
        changed_.wait_for(lock, hold_limit_, [&] { return !holding_; });
        // Noted before the script lookup, so a scripted device answer also ties later polls to
        // this client. A request without `client_id` stores an empty string, which turns the
        // client check in `poll_device` off.
        if (logged.path == device_code_path) device_client_id_ = logged.field("client_id").value_or("");
        auto script = scripts_.find(logged.path);
        if (script != scripts_.end() && !script->second.empty()) {
            reply = script->second.front();
            script->second.pop_front();
        } else if (logged.method == "GET" && logged.path == authorization_path) {
            reply = authorize(logged, location);
        } else if (logged.method == "POST" && logged.path == token_path) {
            reply = exchange_code(logged);
        } else if (logged.method == "POST" && logged.path == device_code_path) {
            reply = device_answer_;
        } else if (logged.method == "POST" && logged.path == device_token_path) {
            reply = poll_device(logged);
        } else {
            reply = {404, R"({"error":"not_found"})"};
        }
    }
    response.status = reply.status;
    // A redirect built by `authorize` takes precedence over the reply's own location. With a
    // location and no body the response ends there, without the JSON content type or
    // Cache-Control.
    if (location.empty()) location = reply.location;
    if (!location.empty() && reply.body.empty()) {
        response.set_header("Location", location);
        return;
    }
    if (!location.empty()) response.set_header("Location", location);
    response.set_header("Cache-Control", "no-store");
    response.set_content(reply.body, "application/json; charset=utf-8");
}

// Runs with `mutex_` held by `answer`, like `exchange_code` and `poll_device`, so none of the
// three may lock it again. Rejected requests leave `location` empty and go out as a JSON 400
// instead of a redirect.
OAuthAnswer FakeOAuthServer::authorize(const OAuthRequest& request, std::string& location) {
    auto redirect = request.field("redirect_uri");
    auto state = request.field("state");
    auto client = request.field("client_id");
    auto challenge = request.field("code_challenge");
    if (!redirect || !client || request.field("response_type") != "code") {
        return oauth_error("invalid_request", "missing redirect_uri, client_id or response_type");
    }
    if (!challenge || request.field("code_challenge_method") != "S256") {
        return oauth_error("invalid_request", "PKCE with S256 is required");
    }
    std::string query;
    // Tested after the parameter checks, so even a denied request must be well formed. The denial
    // stays in force for later authorizations.
    if (deny_error_) {
        query = "error=" + encode_component(*deny_error_);
    } else {
        std::string code = "fake-code-" + std::to_string(++next_code_);
        issued_codes_[code] = {*client, *redirect, *challenge};
        query = "code=" + encode_component(code);
    }
    if (state) query += "&state=" + encode_component(*state);
    // A redirect URI ending in "/cb" with state "a b" becomes "/cb?code=fake-code-1&state=a%20b";
    // one ending in "/cb?x=1" continues with "&code=".
    location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") + query;
    return {302, ""};
}

OAuthAnswer FakeOAuthServer::exchange_code(const OAuthRequest& request) {
    if (request.field("grant_type") != "authorization_code") {
        return oauth_error("unsupported_grant_type", "grant_type must be authorization_code");
    }
    auto code = request.field("code");
    auto issued = code ? issued_codes_.find(*code) : issued_codes_.end();
    if (issued == issued_codes_.end()) return oauth_error("invalid_grant", "Malformed auth code.");
    // A code is good for one exchange, as at a real server.
    IssuedCode grant = issued->second;
    // The grant is copied first because erasing invalidates `issued`. Erasing before the remaining
    // checks means that a wrong client, redirect URI or verifier also uses up the code, whereas a
    // wrong grant type above leaves it valid.
    issued_codes_.erase(issued);
    if (request.field("client_id") != grant.client_id) return oauth_error("invalid_client", "The OAuth client was not found.");
    if (request.field("redirect_uri") != grant.redirect_uri) return oauth_error("invalid_grant", "Bad Request");
    auto verifier = request.field("code_verifier").value_or("");
    auto digest = crypto::sha256(verifier);
    // PKCE's S256 rule: the base64url form of the verifier's SHA-256 must equal the challenge
    // stored by `authorize`. A missing verifier is hashed as an empty string.
    if (crypto::base64url_encode(crypto::ByteView(digest)) != grant.challenge) {
        return oauth_error("invalid_grant", "Invalid code verifier.");
    }
    return {200, token_answer_};
}

OAuthAnswer FakeOAuthServer::poll_device(const OAuthRequest& request) {
    if (request.field("grant_type") != "urn:ietf:params:oauth:grant-type:device_code") {
        return oauth_error("unsupported_grant_type", "unsupported grant type");
    }
    // Compared with the fixed constant, so an answer given to `set_device_answer` must carry the
    // same code for its polls to pass.
    if (request.field("device_code") != device_code) return oauth_error("invalid_grant", "unknown device code");
    if (!device_client_id_.empty() && request.field("client_id") != device_client_id_) return oauth_error("invalid_client", "unknown client");
    // Reached after the checks, so a rejected poll does not use up a scripted answer.
    if (device_polls_.empty()) return device_error("authorization_pending");
    auto reply = device_polls_.front();
    device_polls_.pop_front();
    return reply;
}

}  // namespace zephlin::testing
