#pragma once
// The Google model sign-in: authorization code with PKCE (S256) and a loopback redirect.
//
// The begin step binds a listener on 127.0.0.1 (a port the system picks) and returns the
// authorization address. The wait step, run by the finish of the attempt, serves the browser's
// redirect to "http://127.0.0.1:PORT/oauth/callback", answers it with a short plain-text page and
// exchanges the code at the token endpoint.
//
// Contract and limits:
// - The listener accepts nothing between begin and finish; a browser that arrives early waits in
//   the system's queue. It is closed when the wait step ends or the attempt is dropped.
// - Up to 16 connections are read at once. Each gets 2 s and 8192 bytes to deliver its request
//   line; one that stays silent, stops early, sends too much or names no URL is closed without an
//   answer and the sign-in keeps waiting (a browser's spare pre-connection or any local program
//   must not end the user's sign-in). Any other path, or a callback whose `state` is not this
//   sign-in's, gets "Invalid sign-in callback." and the sign-in keeps waiting as well.
// - The callback with the right `state` ends the wait: with `error`, the refusal page and
//   "Google sign-in was not approved: ERROR"; without a code, no answer and "Google did not return
//   an authorization code."; otherwise the approval page, then the exchange.
// - The wait ends after 600 s from the start of the finish ("Google sign-in timed out. Try signing
//   in again.") and within about 100 ms of a cancel.
// - The verifier, the state and the listener live only in memory.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/sign_in_attempt.h"

namespace zephlin::providers {

// The provider's endpoints and the scope asked for. Built from the build settings
// ZEPHLIN_GOOGLE_MODEL_OAUTH_ACCOUNTS_HOST (authorization), ..._TOKEN_HOST and ..._SCOPE_HOST
// (the host of the scope URIs), always https; empty when the build has none.
struct GoogleEndpoints {
    std::string authorization_url;  // https://ACCOUNTS/o/oauth2/v2/auth
    std::string token_url;          // https://TOKEN/token
    std::string scope;              // the two scope URIs, space-separated
};
GoogleEndpoints built_in_google_endpoints();
// The endpoints in use: the build's unless a test replaced them.
GoogleEndpoints google_endpoints();
// None puts the build's back.
void set_google_endpoints_for_testing(std::optional<GoogleEndpoints> endpoints);

// The fixed answers to the browser, byte for byte.
inline constexpr std::string_view google_approval_page =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Return to Zephlin to finish signing in.";
inline constexpr std::string_view google_refusal_page =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nSign-in was not approved. Return to Zephlin.";
inline constexpr std::string_view google_invalid_request_page =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nInvalid sign-in callback.";

class LoopbackListener;

// The flow a begin leaves in the attempt. Move-only: it owns the listener.
struct LoopbackPending {
    std::string code_verifier;
    std::string state;
    std::string redirect_uri;  // http://127.0.0.1:PORT/oauth/callback
    std::string client_id;
    std::string quota_project;
    std::optional<std::string> client_secret;
    GoogleEndpoints endpoints;
    std::unique_ptr<LoopbackListener> listener;

    LoopbackPending();
    LoopbackPending(LoopbackPending&&) noexcept;
    LoopbackPending& operator=(LoopbackPending&&) noexcept;
    ~LoopbackPending();
};

struct GoogleBegin {
    std::string url;
    LoopbackPending pending;
};

// Failures: "Google sign-in needs this Zephlin build's registered desktop OAuth client. Use an API
// key until it is configured." (no client id, or a build without endpoints), "Google sign-in
// needs a Google Cloud quota project with the Gemini API enabled.", the listener's system error.
std::expected<GoogleBegin, std::string> begin_google_sign_in();

// Returns the token answer (provider "google") or the failure text; see the contract above.
std::expected<TokenAnswer, std::string> wait_google_sign_in(LoopbackPending pending,
                                                            const std::atomic<bool>& cancel);

}  // namespace zephlin::providers
