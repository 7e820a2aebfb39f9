/*
 * Signs a user in to Google through the browser, with a redirect to a listener on this machine.
 * Beginning opens the listener on a free loopback port, makes the verifier and the state, and
 * returns the address to open together with a pending object that holds what the second half
 * needs. Waiting consumes that object: it serves the listener in short slices until a matching
 * callback, a failure, a cancel or the time limit, then closes it and exchanges the code for
 * tokens. The wait is single-threaded, as its handlers run inside the slices. Endpoints come from
 * the build settings unless a test has overridden them under a mutex.
 */
#include "providers/google_sign_in.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "commands/build_settings.h"
#include "platform/crypto/crypto.h"
#include "providers/loopback_request.h"

// The provider's hosts; a build without them cannot offer this sign-in.

namespace zephlin::providers {

// The acceptor is built on io, so io must stay declared first: members are destroyed in reverse
// order, and the acceptor has to go before its context.
class LoopbackListener {
public:
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

// Defined here, after LoopbackListener, because destroying the owned listener needs its complete
// type.
LoopbackPending::LoopbackPending() = default;
LoopbackPending::LoopbackPending(LoopbackPending&&) noexcept = default;
LoopbackPending& LoopbackPending::operator=(LoopbackPending&&) noexcept = default;
LoopbackPending::~LoopbackPending() = default;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view missing_client_text =
    "Google sign-in needs this Zephlin build's registered desktop OAuth client. Use an API key until it is "
    "configured.";
constexpr std::string_view missing_quota_project_text =
    "Google sign-in needs a Google Cloud quota project with the Gemini API enabled.";
constexpr std::string_view callback_path = "/oauth/callback";

// The sign-in as a whole has ten minutes, and a single connection has two seconds to deliver its
// request line. The slice sets how often the deadline and the cancel flag are looked at, so a
// cancel is noticed after roughly 100 ms.
constexpr auto sign_in_time_limit = 600s;
constexpr auto request_line_time_limit = 2s;
constexpr std::size_t max_open_connections = 16;
constexpr auto poll_slice = 100ms;

std::mutex& endpoints_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and written with endpoints_mutex held. An empty value means the built-in endpoints apply.
std::optional<GoogleEndpoints>& endpoints_override() {
    static std::optional<GoogleEndpoints> endpoints;
    return endpoints;
}

std::string io_error_text(const asio::error_code& error) { return error.message(); }

// Held by shared_ptr, with a copy in each pending handler, so the socket and the chunk buffer
// outlive removal from the list while a read is still outstanding. Clearing open marks a
// connection for removal at the next slice.
struct CallbackConnection {
    explicit CallbackConnection(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::string received;
    std::array<char, 2048> chunk{};
    Clock::time_point deadline;
    bool open = true;
};

// Reads the browser's redirect from the listener. Every connection is read at once and on its
// own, so a silent one never holds up the real callback; what is not this sign-in's callback is
// closed (with the invalid-request page when it was a request at all) and the wait goes on.
class CallbackWait {
public:
    // Keeps references and a view, no copies: the listener, the state text and the clock must
    // outlive this object.
    CallbackWait(LoopbackListener& listener, std::string_view state, const SignInClock& clock)
        : listener_(listener), state_(state), clock_(clock) {}
    // Pending handlers capture this, so the object must stay where it is.
    CallbackWait(const CallbackWait&) = delete;
    CallbackWait& operator=(const CallbackWait&) = delete;
    ~CallbackWait() { shut_down(); }

    // The code, or the failure that ends the sign-in; none while the wait goes on.
    const std::optional<std::expected<std::string, std::string>>& outcome() const { return outcome_; }

    // Closes the connections that used up their time, then serves for at most one slice.
    void serve_for(Clock::duration slice) {
        auto now = clock_.now();
        for (auto& connection : connections_) {
            if (connection->open && now >= connection->deadline) close(*connection);
        }
        // Handlers mark connections closed without touching the list, so their places are freed
        // here. The accept that follows can then resume after the limit of 16 had paused it.
        std::erase_if(connections_, [](const auto& connection) { return !connection->open; });
        accept_next();
        if (outcome_) return;
        // A context that ran out of work or was stopped returns at once from a further run until
        // it is restarted.
        listener_.io.restart();
        listener_.io.run_for(slice);
    }

    // Closes everything and lets the aborted handlers run, so none is left pointing at this object.
    void shut_down() {
        if (stopped_) return;
        // Set before the handlers run below, so that each one sees it and returns without starting
        // new work.
        stopped_ = true;
        asio::error_code ignored;
        listener_.acceptor.close(ignored);
        for (auto& connection : connections_) close(*connection);
        connections_.clear();
        // end_with may have stopped the context, and poll would then run nothing. With the sockets
        // closed, poll delivers the aborted handlers without waiting for new events.
        listener_.io.restart();
        listener_.io.poll();
    }

private:
    void accept_next() {
        // At most one accept is outstanding. At 16 connections no new one is started, and further
        // browser connections wait in the system's queue until serve_for has made room.
        if (accepting_ || stopped_ || outcome_ || connections_.size() >= max_open_connections) return;
        accepting_ = true;
        auto connection = std::make_shared<CallbackConnection>(listener_.io);
        listener_.acceptor.async_accept(connection->socket, [this, connection](const asio::error_code& error) {
            accepting_ = false;
            if (stopped_ || outcome_) return;
            if (error) {
                // An aborted accept comes from closing the acceptor and is no failure; another
                // accept error ends the whole sign-in.
                if (error != asio::error::operation_aborted) end_with(std::unexpected(io_error_text(error)));
                return;
            }
            // Fixed once per connection and not extended by later reads, so sending the line byte
            // by byte gains no extra time.
            connection->deadline = clock_.now() + request_line_time_limit;
            connections_.push_back(connection);
            read_more(connection);
            accept_next();
        });
    }

    void read_more(const std::shared_ptr<CallbackConnection>& connection) {
        // Never reads past the line limit: with 100 bytes left the read asks for 100, not 2,048.
        // The room cannot reach zero, because a connection that fills the limit without a newline
        // is closed before another read.
        std::size_t room = std::min(connection->chunk.size(), max_request_line_bytes - connection->received.size());
        connection->socket.async_read_some(
            asio::buffer(connection->chunk.data(), room),
            [this, connection](const asio::error_code& error, std::size_t count) {
                // Closing a socket also completes its pending read, so this check comes before the
                // error and the data are looked at.
                if (stopped_ || outcome_ || !connection->open) return;
                // Ended early or broken: not a callback, and not a reason to end the sign-in.
                if (error) return close(*connection);
                connection->received.append(connection->chunk.data(), count);
                // Checked before the size limit, so a line that ends exactly at the limit is still
                // answered. Headers after the first line are ignored.
                if (auto line_end = connection->received.find('\n'); line_end != std::string::npos) {
                    return answer(*connection, std::string_view(connection->received).substr(0, line_end));
                }
                if (connection->received.size() >= max_request_line_bytes) return close(*connection);
                read_more(connection);
            });
    }

    void answer(CallbackConnection& connection, std::string_view raw_line) {
        auto request = parse_redirect_request_line(raw_line);
        if (!request) return close(connection);

        const auto callback = parse_callback_query(request->query);
        // The path and the state must both match before anything in the query counts. Other
        // requests, such as one for an icon or one with an old state, cannot end the sign-in, not
        // even by carrying an error.
        bool is_callback = request->path == callback_path && callback.state &&
                           crypto::constant_time_equal(*callback.state, state_);
        if (!is_callback) {
            write_page(connection, google_invalid_request_page);
            return close(connection);
        }
        if (callback.error) {
            write_page(connection, google_refusal_page);
            close(connection);
            return end_with(std::unexpected("Google sign-in was not approved: " + *callback.error));
        }
        if (!callback.code || callback.code->empty()) {
            close(connection);
            return end_with(std::unexpected(std::string("Google did not return an authorization code.")));
        }
        // The page goes out before the code is reported, since an outcome leads to the sockets
        // being closed. If the page cannot be written, the sign-in ends with that error and the
        // code is dropped.
        auto written = write_page(connection, google_approval_page);
        close(connection);
        if (!written) return end_with(std::unexpected(std::move(written.error())));
        end_with(std::move(*callback.code));
    }

    std::expected<void, std::string> write_page(CallbackConnection& connection, std::string_view page) {
        asio::error_code error;
        asio::write(connection.socket, asio::buffer(page.data(), page.size()), error);
        if (error) return std::unexpected(io_error_text(error));
        // Unread request bytes would make the close a reset that can cost the browser the page.
        connection.socket.shutdown(asio::socket_base::shutdown_send, error);
        // Takes what has already arrived and does not wait for more: 5,000 waiting bytes go in
        // reads of up to 4,096 until none are left. Errors from here on do not change the result,
        // as the page has been written.
        std::array<char, 4096> drain{};
        for (auto waiting = connection.socket.available(error); !error && waiting > 0;
             waiting = connection.socket.available(error)) {
            connection.socket.read_some(asio::buffer(drain.data(), std::min(waiting, drain.size())), error);
        }
        return {};
    }

    // Leaves the list alone, which lets serve_for and shut_down call it while looping over the
    // connections. A second call does nothing.
    void close(CallbackConnection& connection) {
        if (!connection.open) return;
        connection.open = false;
        asio::error_code ignored;
        connection.socket.close(ignored);
    }

    // The first outcome wins. Stopping the context makes the current slice return early, so the
    // result is picked up without waiting out the 100 ms.
    void end_with(std::expected<std::string, std::string> outcome) {
        if (outcome_) return;
        outcome_ = std::move(outcome);
        listener_.io.stop();
    }

    LoopbackListener& listener_;
    std::string_view state_;
    const SignInClock& clock_;
    std::vector<std::shared_ptr<CallbackConnection>> connections_;
    std::optional<std::expected<std::string, std::string>> outcome_;
    bool accepting_ = false;
    bool stopped_ = false;
};

std::expected<std::string, std::string> receive_callback(LoopbackListener& listener, std::string_view state,
                                                         const std::atomic<bool>& cancel) {
    auto clock = sign_in_clock();
    // Counted from the start of the finish: the user may take a while to come back to the window.
    auto deadline = clock.now() + sign_in_time_limit;
    if (auto live = check_not_canceled(cancel); !live) return std::unexpected(std::move(live.error()));
    CallbackWait wait(listener, state, clock);
    for (;;) {
        // Looked at before the deadline and the cancel flag, so a callback that came in during the
        // last slice still counts. The returned value is a copy, made before the wait object shuts
        // down.
        if (wait.outcome()) return *wait.outcome();
        if (clock.now() >= deadline) {
            return std::unexpected(std::string("Google sign-in timed out. Try signing in again."));
        }
        if (auto live = check_not_canceled(cancel); !live) return std::unexpected(std::move(live.error()));
        wait.serve_for(poll_slice);
    }
}

}  // namespace

GoogleEndpoints built_in_google_endpoints() {
    const auto& settings = commands::build_settings();
    std::string_view accounts = settings.google_accounts_host;
    std::string_view token = settings.google_token_host;
    std::string_view scope = settings.google_scope_host;
    // One missing host empties all three values, so callers see either a complete set or none.
    // begin_google_sign_in reports the empty set as a missing client.
    if (accounts.empty() || token.empty() || scope.empty()) return {};
    std::string scope_base = "https://" + std::string(scope);
    // The scope value is a single string with two scopes separated by a space, the form OAuth
    // expects.
    return {"https://" + std::string(accounts) + "/o/oauth2/v2/auth", "https://" + std::string(token) + "/token",
            scope_base + "/auth/cloud-platform " + scope_base + "/auth/generative-language.retriever"};
}

GoogleEndpoints google_endpoints() {
    std::lock_guard lock(endpoints_mutex());
    // Returns a copy made under the lock, so a later override does not affect a sign-in already
    // under way.
    if (endpoints_override()) return *endpoints_override();
    return built_in_google_endpoints();
}

void set_google_endpoints_for_testing(std::optional<GoogleEndpoints> endpoints) {
    std::lock_guard lock(endpoints_mutex());
    endpoints_override() = std::move(endpoints);
}

std::expected<GoogleBegin, std::string> begin_google_sign_in() {
    auto client_id = oauth_client_setting("ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID");
    if (!client_id) return std::unexpected(std::string(missing_client_text));
    auto quota_project = oauth_client_setting("ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT");
    if (!quota_project) return std::unexpected(std::string(missing_quota_project_text));
    // Optional, unlike the two settings above: without a secret the token request simply leaves
    // the field out.
    auto client_secret = oauth_client_setting("ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET");
    auto endpoints = google_endpoints();
    if (endpoints.authorization_url.empty() || endpoints.token_url.empty() || endpoints.scope.empty()) {
        return std::unexpected(std::string(missing_client_text));
    }

    GoogleBegin begun;
    auto& pending = begun.pending;
    pending.listener = std::make_unique<LoopbackListener>();
    auto& acceptor = pending.listener->acceptor;
    // Port 0 lets the system choose a free port, and the loopback address keeps the listener out
    // of reach of other machines.
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    asio::error_code error;
    // Each step runs only if the ones before it succeeded, so error holds the first failure and is
    // checked once at the end. Listening starts before the address is handed out, so an early
    // redirect queues until the wait begins.
    acceptor.open(loopback.protocol(), error);
    if (!error) acceptor.bind(loopback, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) acceptor.non_blocking(true, error);
    auto bound = error ? asio::ip::tcp::endpoint{} : acceptor.local_endpoint(error);
    if (error) return std::unexpected(io_error_text(error));

    pending.redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + std::string(callback_path);
    auto verifier = random_url_token();
    if (!verifier) return std::unexpected(std::move(verifier.error()));
    auto state = random_url_token();
    if (!state) return std::unexpected(std::move(state.error()));
    pending.code_verifier = std::move(*verifier);
    pending.state = std::move(*state);
    // Only the hash of the verifier goes into the address. The verifier itself stays in pending
    // until the exchange, where it proves that the code is redeemed by the side that asked for it.
    auto digest = crypto::sha256(pending.code_verifier);
    auto challenge = crypto::base64url_encode(crypto::ByteView(digest));

    begun.url = endpoints.authorization_url + "?" +
                form_encode({{"client_id", *client_id},
                             {"redirect_uri", pending.redirect_uri},
                             {"response_type", "code"},
                             {"scope", endpoints.scope},
                             {"access_type", "offline"},
                             {"prompt", "consent"},
                             {"state", pending.state},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "S256"}});
    // Moved only now, because the address above still reads the client id and the endpoints.
    pending.client_id = std::move(*client_id);
    pending.quota_project = std::move(*quota_project);
    pending.client_secret = std::move(client_secret);
    pending.endpoints = std::move(endpoints);
    return begun;
}

// Takes pending by value, so one begin serves one wait. A default-built or moved-from object has
// no listener and is answered as canceled.
std::expected<TokenAnswer, std::string> wait_google_sign_in(LoopbackPending pending, const std::atomic<bool>& cancel) {
    if (!pending.listener) return std::unexpected(std::string(sign_in_canceled_text));
    auto code = receive_callback(*pending.listener, pending.state, cancel);
    // Nothing more comes through the listener: close it before the exchange.
    pending.listener.reset();
    // Checked after the reset, so the port is released on failure as well.
    if (!code) return std::unexpected(std::move(code.error()));

    // The redirect address and the verifier must belong to the same begin as the code, which is
    // why they travel in pending and are not worked out again.
    FormFields form{{"client_id", pending.client_id},
                    {"code", *code},
                    {"code_verifier", pending.code_verifier},
                    {"redirect_uri", pending.redirect_uri},
                    {"grant_type", "authorization_code"}};
    if (pending.client_secret) form.emplace_back("client_secret", *pending.client_secret);
    auto response = oauth_post(pending.endpoints.token_url, form, &cancel);
    if (!response) return std::unexpected(std::move(response.error()));
    auto answer = read_oauth_answer(*response);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The client, secret, quota project and scope come from pending, so the answer records the
    // values this sign-in used even if the settings have changed since.
    return TokenAnswer{std::move(*answer), "google", pending.client_id, pending.client_secret,
                       pending.quota_project, pending.endpoints.scope};
}

}  // namespace zephlin::providers
